// The simulated chip's engine in memory, behind a memory_stream: a faithful
// boot ROM (and the code it starts) for the unit tests of the exchange, the
// transfers and the chip operations, without a pty, a host process or a real
// wait. The chip's busy times are not waited out; its code runs on a clock
// of its own, which a read that finds nothing moves on by the time the read
// would wait.
#pragma once

#include <cstdint>
#include <string>

#include "programmer/isp/target.h"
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
    // What the chip recorded of the things a real boot ROM would punish, as
    // its state shows them; "" when it recorded none.
    std::string anomalies() const;

    // From now on every line change that recorder notes reaches the chip's
    // RESET and ISP pins, as on a board with this wiring. The chip's pins
    // are then driven from outside, as configured with pins_driven.
    void wire(modem_recorder *recorder, board_wiring wiring);

  private:
    void take(const sim_output &output);
    // Hands the chip what it takes of the bytes written (running code takes
    // what the line to its UART holds).
    void feed();
    // Lets the chip's code run for up to timeout_ms, until it sends something.
    void idle(int timeout_ms);

    memory_stream link_;
    std::string path_ = "memory-chip";
    sim_chip chip_;
    std::string pending_; // written, not yet taken by the chip
    int64_t now_us_ = 0;  // the chip's clock
};
