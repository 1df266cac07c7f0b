// Opening the link on a device, against real device paths and a pty.
#include "programmer/isp_link.h"

#include <string>

#include <gtest/gtest.h>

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

} // namespace
