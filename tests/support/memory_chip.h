// The simulated chip's protocol engine in memory, behind a memory_stream: a
// faithful boot ROM for the unit tests of the exchange, the transfers and the
// chip operations, without a pty, a host process or a real wait (the chip's
// busy times are not waited out, and silence times out at once).
#pragma once

#include <string>

#include "programmer/lpc_target.h"
#include "sim/sim_chip.h"
#include "tests/support/memory_stream.h"
#include "tests/support/modem_recorder.h"

class memory_chip {
  public:
    // Powered on with this configuration and flash (what is not given is
    // erased); without driven pins it starts in ISP mode.
    explicit memory_chip(const sim_chip_config &config = {}, const std::string &flash = "");
    memory_chip(const memory_chip &) = delete;
    memory_chip &operator=(const memory_chip &) = delete;

    const serial_stream *stream() const { return link_.stream(); }
    // The name a target gives it, for the messages that name the device.
    const std::string &path() const { return path_; }
    // A target whose link this chip is.
    lpc_target target() const { return {.path = path_.c_str(), .stream = stream()}; }

    sim_chip &chip() { return chip_; }
    // What the programmer sent the chip, in order.
    const std::string &received() const { return link_.received(); }

    // From now on every line change that recorder notes reaches the chip's
    // RESET and ISP pins, as on a board with this wiring. The chip's pins
    // are then driven from outside, as configured with pins_driven.
    void wire(modem_recorder *recorder, board_wiring wiring);

  private:
    void take(const sim_output &output);

    memory_stream link_;
    std::string path_ = "memory-chip";
    sim_chip chip_;
};
