// The built simulated chip as a device for end-to-end runs: lorva_sim started
// with options in a process of its own, its pty path taken from its first
// line, and stopped with SIGTERM (so that it saves its flash file).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class sim_device {
  public:
    // Starts LORVA_BINARY_DIR/sim/lorva_sim; throws when it gives no path.
    explicit sim_device(const std::vector<std::string> &options);
    ~sim_device();
    sim_device(const sim_device &) = delete;
    sim_device &operator=(const sim_device &) = delete;

    const std::string &path() const { return path_; }

    // Ends the process and returns its exit status (-1 if it had to be
    // killed). Later calls return the same.
    int stop();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string path_;
};
