/*
 * Runs the serial port calls against a scripted peer that plays the device at the other end of the
 * link. In the fixture tests the port is already open when the body starts; the body hands the
 * peer its steps with play(), makes the port calls, and finish() returns an empty string when the
 * script went as planned. Failing calls are judged by errno as well as by their result. A
 * descriptor of 0 marks a closed port throughout, and several tests hold the code to that.
 */
#include "programmer/line/serial.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"

namespace {

// A link opened on a scripted peer, patient enough for a loaded machine.
class serial_link : public testing::Test {
  protected:
    void SetUp() override {
        port.timeout_ms = 20000;
        ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0) << strerror(errno);
    }
    // Runs even when the open in SetUp failed, which is harmless because closing a port whose fd
    // is 0 changes nothing.
    void TearDown() override {
        serial_close(&port);
        EXPECT_EQ(peer.finish(), "");
    }

    scripted_peer peer;
    serial_port port = {};
    // Reads are given a limit of 128, and the NUL comes on top of it, hence 129.
    char buffer[129];
};

struct line_case {
    const char *name;
    std::string sent;
    // Counts the line feed but not the NUL.
    int result;
    std::string stored; // the buffer up to the NUL
};

TEST_F(serial_link, reads_one_line_per_call) {
    const line_case cases[] = {
        {"reply with CR LF", "OK\r\n", 4, "OK\r\n"},
        {"lone line feed", "\n", 1, "\n"},
        {"127 bytes", std::string(126, 'a') + "\n", 127, std::string(126, 'a') + "\n"},
        {"128 bytes ending in a line feed", std::string(127, 'b') + "\n", 128,
         std::string(127, 'b') + "\n"},
        {"raw bytes pass untouched", std::string("\0\x11\x13\xff\r\x7f\x03\n", 8), 8,
         std::string("\0\x11\x13\xff\r\x7f\x03\n", 8)},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.name);
        peer.play({send(c.sent)});
        // The filler keeps a NUL left by the previous case from passing for one that this call
        // wrote.
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(serial_read_line(&port, buffer, 128), c.result);
        // Compared by length, since one case has a NUL as its first byte and would look empty as a
        // C string.
        EXPECT_EQ(std::string(buffer, c.stored.size()), c.stored);
        EXPECT_EQ(buffer[c.stored.size()], '\0');
        EXPECT_EQ(peer.finish(), "");
    }
}

TEST_F(serial_link, leaves_what_follows_a_full_buffer_on_the_link) {
    // 132 bytes in all: the first read stops at 128 without a line feed, and the second gets the
    // remaining two x, CR and LF, so 4.
    peer.play({send(std::string(130, 'x') + "\r\n")});
    ASSERT_EQ(serial_read_line(&port, buffer, 128), 128);
    EXPECT_EQ(std::string(buffer), std::string(128, 'x'));
    ASSERT_EQ(serial_read_line(&port, buffer, 128), 4);
    EXPECT_EQ(std::string(buffer), "xx\r\n");
}

TEST_F(serial_link, gives_up_when_no_byte_comes) {
    port.timeout_ms = 300;
    peer.play({silent()});
    errno = 0;
    EXPECT_EQ(serial_read_line(&port, buffer, 128), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(serial_link, fails_when_the_device_hangs_up) {
    peer.play({send("AB"), hang_up()});
    // Waits for the script to end, so that the hang-up has happened before the read. "AB" has no
    // line feed, so the read cannot end as a full line.
    peer.finish();
    errno = 0;
    EXPECT_EQ(serial_read_line(&port, buffer, 128), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(serial_send(&port, "?", 1, 1), 0);
}

TEST_F(serial_link, sends_every_byte_value_unchanged) {
    std::string all;
    for (int value = 0; value < 256; ++value) {
        all += static_cast<char>(value);
    }
    peer.play({expect(all)});
    EXPECT_EQ(serial_send(&port, all.data(), all.size(), 1), 0);
    // An empty send succeeds and adds nothing: the peer still ends up with exactly the 256 bytes.
    EXPECT_EQ(serial_send(&port, "", 0, 1), 0);
    peer.finish();
    EXPECT_EQ(peer.received(), all);
}

TEST_F(serial_link, is_raw_8n1_at_the_chosen_rate_without_flow_control) {
    termios settings;
    ASSERT_EQ(tcgetattr(port.fd, &settings), 0);
    // The fixture left baud at 0, which opens at 115200.
    EXPECT_EQ(cfgetospeed(&settings), B115200);
    EXPECT_EQ(cfgetispeed(&settings), B115200);
    // CSIZE masks a field of several bits, so it is compared as a whole instead of tested for
    // being nonzero.
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(settings.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);

    // Closed first because the open is what applies the new baud.
    serial_close(&port);
    port.baud = 9600;
    ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0);
    ASSERT_EQ(tcgetattr(port.fd, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B9600);
}

// With XON/XOFF on, the kernel holds what the link sends from a DC3 on and
// keeps DC1 and DC3 out of the reads. A byte after the DC3 that is no DC1
// does not end the pause (a boot ROM echoes after its XOFF); a send that it
// holds for the time-out ends it and goes out. Switching flow control off
// lets held output go at once.
TEST_F(serial_link, with_xon_xoff_holds_the_output_after_a_dc3_and_reads_neither) {
    ASSERT_EQ(serial_set_xon_xoff(&port, true), 0);
    termios settings;
    ASSERT_EQ(tcgetattr(port.fd, &settings), 0);
    // IXANY would let any byte end the pause, and IXOFF would make the kernel send DC3 and DC1
    // itself.
    EXPECT_EQ(settings.c_iflag & (IXON | IXANY | IXOFF), static_cast<tcflag_t>(IXON));
    // Six bytes go out and four arrive: O, K, CR and LF.
    peer.play({send("O\x13K\x11\r\n")});
    EXPECT_EQ(serial_read_line(&port, buffer, 128), 4);
    EXPECT_STREQ(buffer, "OK\r\n");
    EXPECT_EQ(peer.finish(), "");

    // Once the byte after the DC3 has been read, the kernel has taken both.
    const auto pause_with = [&](const char *bytes) {
        peer.play({send(bytes)});
        char byte = 0;
        EXPECT_EQ(serial_read(&port, &byte, 1, 2000), 0);
        EXPECT_EQ(byte, 'z');
        EXPECT_EQ(peer.finish(), "");
    };
    port.timeout_ms = 50;
    pause_with("\x13z");
    // Written straight to the descriptor, because serial_send would wait out the pause and end it.
    // The refused x never goes out, so the peer expects y alone.
    EXPECT_EQ(write(port.fd, "x", 1), -1) << "the byte after the DC3 ended the pause";
    EXPECT_EQ(errno, EAGAIN);
    peer.play({expect("y")});
    EXPECT_EQ(serial_send(&port, "y", 1, 1), 0) << "the pause outlived the time-out";
    EXPECT_EQ(peer.finish(), "");

    // The send above ended the first pause, so a second one is needed here.
    pause_with("\x13z");
    ASSERT_EQ(serial_set_xon_xoff(&port, false), 0);
    EXPECT_EQ(write(port.fd, "w", 1), 1) << "off, output goes on";
    ASSERT_EQ(tcgetattr(port.fd, &settings), 0);
    EXPECT_EQ(settings.c_iflag & (IXON | IXANY), 0u);
}

TEST_F(serial_link, keeps_others_out_while_open) {
    serial_port other = {};
    errno = 0;
    EXPECT_EQ(serial_open(&other, peer.path().c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(other.fd, 0);

    serial_close(&port);
    EXPECT_EQ(port.fd, 0);
    serial_close(&port);
    EXPECT_EQ(port.fd, 0);
    ASSERT_EQ(serial_open(&other, peer.path().c_str()), 0);
    serial_close(&other);
}

// An open gets the lowest free descriptor, so closing 0 first would hand the port exactly that
// one. Standard input is put back before the assertions, since a failing ASSERT returns at once;
// the results are copied because the close resets port.fd.
TEST_F(serial_link, never_takes_descriptor_0_which_means_closed) {
    serial_close(&port);
    const int standard_input = dup(0);
    ASSERT_GE(standard_input, 0);
    close(0);
    const int opened = serial_open(&port, peer.path().c_str());
    const int fd = port.fd;
    serial_close(&port);
    dup2(standard_input, 0);
    close(standard_input);
    ASSERT_EQ(opened, 0);
    EXPECT_GT(fd, 0);
}

TEST_F(serial_link, discards_input_that_waited_before_the_open) {
    serial_close(&port);
    peer.play({send("stale\r\n")});
    // The stale line must be out before the port opens. Both lines are 7 bytes long, so only the
    // text tells them apart.
    peer.finish();
    ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0);
    peer.play({send("fresh\r\n")});
    ASSERT_EQ(serial_read_line(&port, buffer, 128), 7);
    EXPECT_STREQ(buffer, "fresh\r\n");
}

struct refused_path {
    const char *name;
    std::string path;
    int error;
};

TEST(serial_open, refuses_what_is_not_a_serial_device) {
    const temp_dir scratch;
    const std::string &directory = scratch.path();
    const std::string file = directory + "/plain.txt";
    scratch.write_file("plain.txt", "keep me\n");

    const refused_path cases[] = {
        {"missing", directory + "/missing", ENOENT},
        {"directory", directory, EISDIR},
        {"regular file", file, ENOTTY},
        {"memory device", "/dev/null", ENOTTY},
    };
    for (const refused_path &c : cases) {
        SCOPED_TRACE(c.name);
        serial_port port = {};
        errno = 0;
        EXPECT_EQ(serial_open(&port, c.path.c_str()), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(port.fd, 0);
    }
    // A refused open must not have truncated or written the file.
    EXPECT_EQ(read_file(file), "keep me\n");
}

TEST(serial_open, refuses_a_rate_it_cannot_set) {
    scripted_peer peer;
    serial_port port = {};
    port.baud = 12345;
    errno = 0;
    EXPECT_EQ(serial_open(&port, peer.path().c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(port.fd, 0);
    EXPECT_EQ(serial_baud_supported(230400), 1);
    // 0 is not a rate in itself, although a port whose baud is 0 does open.
    EXPECT_EQ(serial_baud_supported(0), 0);
}

TEST(serial_modem_lines, are_refused_by_a_device_without_them_and_by_a_closed_port) {
    scripted_peer peer;
    serial_port port = {};
    ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0);
    errno = 0;
    EXPECT_EQ(serial_set_dtr(&port, 1), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(serial_set_rts(&port, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    serial_close(&port);
    // With fd back at 0 the call must fail as closed, not act on standard input.
    EXPECT_EQ(serial_set_dtr(&port, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
