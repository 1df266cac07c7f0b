// lorva_sim --replay as a device for end-to-end runs: the chip's side of a
// wire log played on a pseudo-terminal, in a process of its own, stopped
// with SIGTERM once the host is done; what it reported is kept.
#pragma once

#include <string>
#include <sys/types.h>

#include "tests/support/temp_dir.h"

class replay_device {
  public:
    // Starts lorva_sim --replay log; throws when it gives no path.
    explicit replay_device(const std::string &log);
    ~replay_device();
    replay_device(const replay_device &) = delete;
    replay_device &operator=(const replay_device &) = delete;

    const std::string &path() const { return path_; }

    // Ends the replay with SIGTERM unless it ended by itself (at a
    // divergence) and returns its exit status; later calls return the same.
    int stop();
    // What it reported, on standard output after the path and on standard
    // error, once stopped.
    const std::string &report() const { return report_; }

  private:
    temp_dir files_;
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string path_;
    std::string report_;
};
