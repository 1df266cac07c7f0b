// A scripted peer on a pseudo-terminal: the code under test opens path() like
// a serial device, and a thread on the master side plays a script of steps
// while it records every byte it receives.
#pragma once

#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "tests/support/peer_script.h"

// hang_up() closes the master side.

class scripted_peer {
  public:
    scripted_peer();
    ~scripted_peer();
    scripted_peer(const scripted_peer &) = delete;
    scripted_peer &operator=(const scripted_peer &) = delete;

    const std::string &path() const { return path_; }

    // The line settings the device has now (the last opener's, on a pty).
    termios line_settings() const;

    // Starts playing a script; after finish() another one may follow.
    void play(std::vector<peer_step> script);

    // Stops the thread once it has taken in the bytes already written to the
    // device (and, for an expectation still open, those that follow soon).
    // Returns the same as failure().
    std::string finish();

    // What the code under test wrote, in order. Valid after finish().
    const std::string &received() const { return received_; }
    // Empty when the whole script ran and every expectation matched;
    // otherwise which step failed and how. Valid after finish().
    const std::string &failure() const { return failure_; }

  private:
    void run();
    // Reads what the master side has into received_; false once it stops.
    bool take_input(bool expecting);

    int master_ = -1;
    int slave_ = -1; // held open so that the pty lives between openers
    int stop_pipe_[2] = {-1, -1};
    bool stop_requested_ = false;
    std::string path_;
    std::vector<peer_step> script_;
    std::string received_;
    std::string failure_;
    std::thread thread_;
};
