// The built simulated chip with its control socket, for end-to-end tests:
// the device it serves, its control lines, and a bridge from a
// modem_recorder to its RESET and ISP pins.
#pragma once

#include <string>
#include <vector>

#include "tests/support/modem_recorder.h"
#include "tests/support/sim_device.h"
#include "tests/support/temp_dir.h"

class sim_program {
  public:
    // Starts lorva_sim with these arguments and --control on a socket of its
    // own; the test fails when it cannot connect to the socket.
    explicit sim_program(const std::vector<std::string> &arguments);
    ~sim_program();
    sim_program(const sim_program &) = delete;
    sim_program &operator=(const sim_program &) = delete;

    const std::string &device() const { return device_.path(); }
    // The lorva_sim process, for a witness (sim_witness.h).
    const sim_device &process() const { return device_; }

    // The control socket, for other clients such as lorva_sim --tell.
    std::string socket_path() const { return files_.file("control"); }

    // Sends one line to the control socket; returns the answer without its
    // line end, or "" when none came.
    std::string control(const std::string &line);

    // From now on every line change that recorder notes reaches the chip's
    // pins, as on a board with this wiring: a pin pulled low or released.
    void wire(modem_recorder *recorder, board_wiring wiring);

  private:
    temp_dir files_; // the socket
    sim_device device_;
    int control_ = -1; // connected to the socket
};

// The firmware fixture's first words: it greets on UART0 at 115200 baud, then
// echoes what it receives and blinks PIO0_7.
extern const std::string fixture_greeting;

// The firmware fixture as flash holds it after -flash: its vector table
// checksum filled in, so that a reset with ISP high runs it. Its bytes, and a
// file of them inside dir (its path).
std::string valid_flash();
std::string write_valid_flash(const temp_dir &dir);

// lorva_sim's options for a board whose flash and state are in files:
// paced, the chip takes the line's time for every byte (so that something
// can strike in the middle of a run); otherwise --fast.
std::vector<std::string> sim_board_options(const std::string &flash, const std::string &state,
                                           bool paced);
