// The built simulated chip as a device for end-to-end runs: lorva_sim started
// with options in a process of its own, its pty path taken from its first
// line, and stopped with SIGTERM (so that it saves its flash file). It always
// keeps a state file, in a folder of its own unless the options name one.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/temp_dir.h"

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

    // The chip's state as its state file shows it now.
    std::string state() const;

    // Waits until the state file holds this line (such as "transfer none");
    // false when it never did within timeout_ms (a hang guard, not a measure).
    bool wait_for_state(const std::string &line, int timeout_ms = 10000) const;

    // Ends the process with the signal and returns its exit status (-1 if it
    // had to be killed). Later calls return the same.
    int stop(int signal_number = SIGTERM);

  private:
    temp_dir files_;
    std::string state_file_;
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string path_;
};

// A value of the chip's state file (such as "xoffs_sent"), as a number; 0
// when the file has none.
uint64_t sim_state_number(const std::string &state, const std::string &key);
