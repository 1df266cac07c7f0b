// Reset and ISP entry by the modem-control lines, driven against a recording
// double of the adapter's lines while a scripted chip answers in memory.
#include "programmer/isp/control.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "programmer/isp/link.h"
#include "programmer/operations/info_run.h"
#include "tests/support/isp_script.h"
#include "tests/support/modem_recorder.h"
#include "tests/support/printed_text.h"
#include "tests/support/scripted_stream.h"

namespace {

const peer_script identity = isp_command("J", {"0", "624955435"}) +
                             isp_command("K", {"0", "1", "7"}) +
                             isp_command("N", {"0", "1", "2", "3", "4"});

// Both pins released, ISP first, as soon as the device is open.
const std::string idle = "@0 ISP high; @0 RESET high; ";
const std::string enter_isp = "@0 ISP low; @0 RESET low; @100 RESET high; @200 ISP high; ";
const std::string start_program = "@0 ISP high; @0 RESET low; @100 RESET high; ";

struct wiring_case {
    board_wiring wiring;
    const char *reset_line;
    const char *isp_line;
    const char *lines_at_enter; // the raw changes: line, + asserted / - cleared
};

const wiring_case wirings[] = {
    {{.inverted = false, .swapped = false}, "DTR", "RTS", "RTS- DTR- RTS+ DTR+ DTR- RTS-"},
    {{.inverted = true, .swapped = false}, "DTR", "RTS", "RTS+ DTR+ RTS- DTR- DTR+ RTS+"},
    {{.inverted = false, .swapped = true}, "RTS", "DTR", "DTR- RTS- DTR+ RTS+ RTS- DTR-"},
    {{.inverted = true, .swapped = true}, "RTS", "DTR", "DTR+ RTS+ DTR- RTS- RTS+ DTR+"},
};

std::string raw_lines(const std::vector<modem_event> &events) {
    std::string text;
    for (const modem_event &event : events) {
        text += text.empty() ? "" : " ";
        text += event.line == SERIAL_DTR ? "DTR" : "RTS";
        text += event.asserted ? "+" : "-";
    }
    return text;
}

std::string wiring_name(board_wiring wiring) {
    return std::string(wiring.inverted ? "inverted" : "plain") +
           (wiring.swapped ? ", swapped" : "");
}

class controlled_chip : public testing::Test {
  protected:
    void wire(board_wiring wiring, bool control) {
        target.control = control;
        target.control_invert = wiring.inverted;
        target.control_swap = wiring.swapped;
        lines.clear();
    }

    // Runs call while the chip plays script; returns what was printed.
    template <typename call_type> printed_text run(peer_script script, call_type call) {
        if (!script.empty()) {
            peer.play(std::move(script));
        }
        const printed_text printed = capture_printed([&] { result = call(); });
        EXPECT_EQ(peer.finish(), "");
        return printed;
    }
    printed_text info(peer_script script) {
        return run(std::move(script), [this] { return lpc_info(&target, nullptr); });
    }

    scripted_stream peer;
    modem_recorder lines;
    lpc_target target = {
        .path = peer.path().c_str(), .modem = lines.modem(), .stream = peer.stream()};
    int result = 0;
};

TEST_F(controlled_chip, resets_into_isp_before_the_handshake_on_every_wiring) {
    for (const wiring_case &c : wirings) {
        SCOPED_TRACE(wiring_name(c.wiring));
        wire(c.wiring, true);
        const printed_text printed = info(isp_handshake() + identity);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(describe(lines.pins(c.wiring)), idle + enter_isp);
        EXPECT_EQ(raw_lines(lines.events()), c.lines_at_enter);
        // A note, so that the command's own output stays as it is.
        EXPECT_EQ(printed.err, std::string("Resetting the chip into ISP mode (RESET on ") +
                                   c.reset_line + ", ISP on " + c.isp_line + ")\n");
        EXPECT_EQ(printed.out.rfind(isp_handshake_trace(), 0), 0u) << printed.out;
        // (The peer keeps what every case sent.)
        EXPECT_TRUE(peer.received().ends_with("?Synchronized\r\n10000\r\nA 0\r\nJ\r\nK\r\nN\r\n"));
    }
}

TEST_F(controlled_chip, only_releases_both_pins_at_open_without_control) {
    for (const wiring_case &c : wirings) {
        SCOPED_TRACE(wiring_name(c.wiring));
        wire(c.wiring, false);
        const printed_text printed = info(isp_handshake() + identity);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(describe(lines.pins(c.wiring)), idle);
        EXPECT_EQ(printed.out.rfind(isp_handshake_trace(), 0), 0u) << printed.out;
        EXPECT_EQ(printed.err, "");
    }
    // A plain adapter idles with both lines cleared, an inverted one with
    // both asserted; opening the device has asserted them, so the first must
    // change them at once.
    wire(wirings[0].wiring, false);
    info(isp_handshake() + identity);
    EXPECT_EQ(raw_lines(lines.events()), "RTS- DTR-");
    wire(wirings[1].wiring, false);
    info(isp_handshake() + identity);
    EXPECT_EQ(raw_lines(lines.events()), "RTS+ DTR+");
}

TEST_F(controlled_chip, starts_the_program_with_isp_released) {
    for (const wiring_case &c : wirings) {
        SCOPED_TRACE(wiring_name(c.wiring));
        wire(c.wiring, true);
        serial_port port = {};
        const printed_text printed = run({}, [&] {
            if (lpc_open(&port, &target) != 0) {
                return -1;
            }
            lines.clear();
            return lpc_start_program(&port, &target);
        });
        serial_close(&port);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(describe(lines.pins(c.wiring)), start_program);
        EXPECT_EQ(printed, (printed_text{"", std::string("Resetting the chip to start its program "
                                                         "(RESET on ") +
                                                 c.reset_line + ", ISP on " + c.isp_line + ")\n"}));
    }
}

// The note that says what the lines do goes with a concise report too.
TEST_F(controlled_chip, start_step_does_nothing_without_control_and_speaks_even_when_quiet) {
    for (const bool control : {false, true}) {
        SCOPED_TRACE(control);
        wire(wirings[0].wiring, control);
        serial_port port = {};
        port.quiet = true;
        const printed_text printed = run({}, [&] {
            lpc_open(&port, &target);
            lines.clear();
            return lpc_start_program(&port, &target);
        });
        serial_close(&port);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(printed,
                  (printed_text{"", control ? "Resetting the chip to start its program (RESET on "
                                              "DTR, ISP on RTS)\n"
                                            : ""}));
        EXPECT_EQ(describe(lines.pins(wirings[0].wiring)), control ? start_program : "");
    }
}

// A chip that ran its program until the reset has sent words that are not
// the boot ROM's; they must not be taken as the answer to "?".
TEST_F(controlled_chip, drops_what_the_program_sent_before_the_reset) {
    wire(wirings[0].wiring, true);
    lines.on_change([this](const serial_port *, const modem_event &event) {
        const pin_event pin = pin_of(event, wirings[0].wiring);
        if (pin.pin != "ISP" || !pin.low) {
            return;
        }
        peer.play(peer_script{send("Hello from the program\r\n")} + isp_handshake() + identity);
    });
    const printed_text printed = run({}, [this] { return lpc_info(&target, nullptr); });
    EXPECT_EQ(result, 0) << printed.out;
    EXPECT_EQ(printed.out.find("Hello"), std::string::npos);
}

TEST_F(controlled_chip, stops_before_the_handshake_when_the_lines_cannot_be_set) {
    lines.fail_with(ENOTTY);
    wire(wirings[0].wiring, true);
    EXPECT_EQ(info({silent()}), (printed_text{"", isp_no_modem_lines(peer.path())}));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(peer.received(), "");

    // Without control a device without the lines is fine.
    wire(wirings[0].wiring, false);
    info(isp_handshake() + identity);
    EXPECT_EQ(result, 0);
}

TEST_F(controlled_chip, says_what_to_check_when_the_reset_chip_does_not_answer) {
    wire(wirings[0].wiring, true);
    const printed_text printed = info({expect("?"), send("?\r\n")});
    EXPECT_EQ(result, -1);
    const std::string last = "Error: Cannot synchronize.  Try resetting chip.\n";
    ASSERT_GE(printed.out.size(), last.size());
    EXPECT_EQ(printed.out.substr(printed.out.size() - last.size()), last);
    EXPECT_EQ(printed.err, "Resetting the chip into ISP mode (RESET on DTR, ISP on RTS)\n" +
                               isp_asked_again + isp_control_handshake_hints);
}

} // namespace
