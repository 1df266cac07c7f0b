/*
 * Adds a control connection to a simulated chip: the chip is started with a socket path, the
 * constructor connects to it, and each command is one line sent and one line read back. Wiring a
 * recorder turns its modem line changes into such commands. The functions at the end prepare flash
 * contents and options for starting a chip.
 */
#include "tests/support/sim_program.h"

#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/device_peer.h"
#include "tests/support/end_to_end.h"

namespace {

std::vector<std::string> with_control(const std::string &socket_path,
                                      const std::vector<std::string> &arguments) {
    std::vector<std::string> options = {"--control", socket_path};
    options.insert(options.end(), arguments.begin(), arguments.end());
    return options;
}

} // namespace

sim_program::sim_program(const std::vector<std::string> &arguments)
    : device_(with_control(files_.file("control"), arguments)) {
    // The device has already named its path by now. files_ is declared before device_, so it is
    // there when the chip starts and is destroyed after it.
    control_ = peer_connect(files_.file("control"));
    EXPECT_GE(control_, 0) << "cannot connect to " << files_.file("control");
}

sim_program::~sim_program() {
    if (control_ >= 0) {
        close(control_);
    }
}

std::string sim_program::control(const std::string &line) {
    if (control_ < 0) {
        return "";
    }
    const std::string sent = line + "\n";
    // MSG_NOSIGNAL turns a chip that has gone into a failed send instead of a SIGPIPE that would
    // end the test. A partly sent line counts as no answer too.
    if (send(control_, sent.data(), sent.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sent.size())) {
        return "";
    }
    // A hang guard only: a live chip answers at once.
    const std::string answer = peer_line(control_, 30000);
    return answer.substr(0, answer.empty() ? 0 : answer.size() - 1);
}

void sim_program::wire(modem_recorder *recorder, board_wiring wiring) {
    // The callback keeps this, so the object must outlive the changes the recorder reports; wiring
    // is copied. A RESET pin pulled low sends "reset low", and a pin with another name is sent as
    // "isp".
    recorder->on_change([this, wiring](const serial_port *, const modem_event &event) {
        const pin_event pin = pin_of(event, wiring);
        const std::string line =
            (pin.pin == "RESET" ? "reset " : "isp ") + std::string(pin.low ? "low" : "high");
        EXPECT_EQ(control(line), "ok") << line;
    });
}

const std::string fixture_greeting = "lorva firmware fixture running\r\n";

std::string valid_flash() {
    return flash_after(read_file(LORVA_SOURCE_DIR "/tests/fixtures/firmware/firmware.bin"));
}

std::string write_valid_flash(const temp_dir &dir) {
    return dir.write_file("flash.bin", valid_flash());
}

std::vector<std::string> sim_board_options(const std::string &flash, const std::string &state,
                                           bool paced) {
    std::vector<std::string> options = {"--flash", flash, "--state", state};
    if (!paced) {
        options.insert(options.begin(), "--fast");
    }
    return options;
}
