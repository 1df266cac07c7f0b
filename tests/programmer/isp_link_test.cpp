// The link's life on a device: opening it, against real device paths and a
// pty, and giving up on a device that stays silent, with the target's waits.
#include "programmer/isp/link.h"

#include <string>

#include <gtest/gtest.h>

#include "programmer/isp/handshake.h"
#include "tests/support/isp_script.h"
#include "tests/support/printed_text.h"
#include "tests/support/scripted_peer.h"

namespace {

TEST(lpc_open, says_why_the_port_cannot_be_opened) {
    serial_port port = {};
    const lpc_target target = {.path = "/nonexistent/ttyUSB9"};
    int opened = 0;
    EXPECT_EQ(capture_printed([&] { opened = lpc_open(&port, &target); }),
              (printed_text{"Error: Cannot open serial port /nonexistent/ttyUSB9\n",
                            "  No such file or directory: check that the serial adapter is "
                            "plugged in, or name its device with -port\n"}));
    EXPECT_EQ(opened, -1);
    EXPECT_EQ(port.fd, 0);
}

TEST(lpc_open, names_a_busy_device) {
    scripted_peer peer;
    serial_port holder = {};
    ASSERT_EQ(serial_open(&holder, peer.path().c_str()), 0);
    serial_port port = {};
    const lpc_target target = {.path = peer.path().c_str()};
    int opened = 0;
    EXPECT_EQ(capture_printed([&] { opened = lpc_open(&port, &target); }),
              (printed_text{"Error: Cannot open serial port " + peer.path() + "\n",
                            "  Device busy: another program has it open\n"}));
    EXPECT_EQ(opened, -1);
    serial_close(&holder);
}

// A device with nothing on the other end: the handshake tries "?", ends the
// line as for a chip in command mode, tries "?" twice more, ends the line
// again, pushes a block's worth
// of filler lines as for a chip left in the middle of a "W", tries "?" three
// times again as for a chip that was waiting for its clock frequency, then
// gives up, says what to try and closes the link. The target's waits keep it
// short.
TEST(lpc_connect, gives_up_on_a_silent_device_and_closes_the_link) {
    scripted_peer peer;
    peer.play({silent()});
    const lpc_handshake_waits waits = {.first_answer_ms = 5,
                                       .answer_ms = {20, 10, 10},
                                       .garbled_retries = 3,
                                       .garbled_pause_ms = 10,
                                       .probe_ms = 20,
                                       .stale_quiet_ms = 5,
                                       .stale_limit_ms = 20,
                                       .filler_answer_ms = 10};
    const lpc_target target = {
        .path = peer.path().c_str(), .timeout_ms = 50, .handshake_waits = &waits};
    serial_port port = {};
    int connected = 0;
    EXPECT_EQ(capture_printed([&] { connected = lpc_connect(&port, &target); }),
              (printed_text{"buffer=''\nError: Cannot synchronize.  Try resetting chip.\n",
                            isp_handshake_hints}));
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(port.fd, 0);
    EXPECT_EQ(peer.finish(), "");
    // The lines of "?", as many lines of filler as a block holds, in case an
    // earlier run left the chip in the middle of a "W", and "?" again.
    std::string probe;
    for (int line = 0; line <= 20; ++line) {
        probe += "!  \r\n";
    }
    EXPECT_EQ(peer.received(), "?\r\n??\r\n" + probe + "???");
}

} // namespace
