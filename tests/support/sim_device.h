// The built simulated chip as a device for end-to-end runs: lorva_sim started
// with options in a process of its own, its pty path taken from its first
// line, and stopped with SIGTERM (so that it saves its flash file).
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

// The built lorva_sim.
extern const std::string lorva_sim_path;

class sim_device {
  public:
    // Starts lorva_sim_path; throws when it gives no path.
    explicit sim_device(const std::vector<std::string> &options);
    ~sim_device();
    sim_device(const sim_device &) = delete;
    sim_device &operator=(const sim_device &) = delete;

    const std::string &path() const { return path_; }

    // Ends the process with the signal and returns its exit status (-1 if it
    // had to be killed). Later calls return the same.
    int stop(int signal_number = SIGTERM);

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string path_;
};
