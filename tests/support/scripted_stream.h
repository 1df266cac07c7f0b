// A scripted peer in memory: the same scripts as scripted_peer's, played on a
// memory_stream. An expectation is checked as soon as the bytes it waits for
// have been written, and what a step sends is there to read at once; where
// the script waits for more or has fallen silent, a read times out at once.
#pragma once

#include <string>
#include <vector>

#include "programmer/isp/target.h"
#include "tests/support/memory_stream.h"
#include "tests/support/peer_script.h"

class scripted_stream {
  public:
    scripted_stream();
    scripted_stream(const scripted_stream &) = delete;
    scripted_stream &operator=(const scripted_stream &) = delete;

    const serial_stream *stream() const { return link_.stream(); }
    // The name a target gives it, for the messages that name the device.
    const std::string &path() const { return path_; }
    // A target whose link this is.
    lpc_target target() const { return {.path = path_.c_str(), .stream = stream()}; }

    // Starts playing a script; after finish() another one may follow. What
    // was written before it does not count for its expectations.
    void play(std::vector<peer_step> script);

    // Ends the script: an expectation still waiting fails with what came.
    // Returns the same as failure().
    std::string finish();

    // What the code under test wrote, in order.
    const std::string &received() const { return link_.received(); }
    // Empty while every expectation so far matched; otherwise which step
    // failed and how.
    const std::string &failure() const { return failure_; }

  private:
    // Runs the steps that can run with what has been written so far.
    void advance();

    memory_stream link_;
    std::string path_ = "scripted-chip";
    std::vector<peer_step> script_;
    size_t next_ = 0;    // the step to run next
    size_t matched_ = 0; // bytes of received() that expectations have taken
    bool stopped_ = false;
    std::string failure_;
};
