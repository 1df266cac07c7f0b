// The wire log at the byte-stream seam: over a link in memory and a recording
// modem it passes every call on and writes one line per burst and per change
// of the line, each one in the file as soon as it happened.
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/wire_log_format.h"
#include "programmer/line/serial_device.h"
#include "programmer/line/wire_log.h"
#include "tests/support/memory_stream.h"
#include "tests/support/modem_recorder.h"
#include "tests/support/temp_dir.h"

namespace {

// The events of the log as far as its file shows them now, as their lines
// without the times.
std::vector<std::string> logged(const std::string &path) {
    std::vector<wire_event> events;
    std::string error;
    EXPECT_EQ(wire_log_parse(read_file(path), &events, &error), 0) << error;
    std::vector<std::string> lines;
    for (wire_event &event : events) {
        event.us = 0;
        lines.push_back(wire_log_line(&event).substr(2));
    }
    return lines;
}

class wire_log_over_memory : public testing::Test {
  protected:
    void SetUp() override {
        path_ = scratch_.file("wire.log");
        ASSERT_EQ(wire_log_open(&log_, path_.c_str(), chip_.stream(), modem_.modem()), 0);
        port_.stream = &log_.stream;
        port_.modem = &log_.modem;
        ASSERT_EQ(serial_open(&port_, "chip"), 0);
    }
    void TearDown() override {
        serial_close(&port_);
        EXPECT_EQ(wire_log_close(&log_), 0);
    }

    temp_dir scratch_;
    std::string path_;
    std::vector<std::string> seen_while_waiting_;
    memory_stream chip_{[this](const std::string &bytes) {
                            if (bytes == "?") {
                                chip_.answer("Synchronized\r\n");
                            }
                        },
                        [this](int timeout_ms) {
                            if (timeout_ms > 0) {
                                seen_while_waiting_ = logged(path_);
                            }
                        }};
    modem_recorder modem_;
    wire_log log_;
    serial_port port_ = {};
};

TEST_F(wire_log_over_memory, a_line_read_byte_by_byte_is_one_burst_written_before_the_link_waits) {
    ASSERT_EQ(serial_send(&port_, "?", 1, 1), 0);
    char line[64];
    ASSERT_EQ(serial_read_line(&port_, line, 63), 14);
    EXPECT_EQ(logged(path_), (std::vector<std::string>{"open 115200 chip", "> ?"}));
    char more[4];
    ASSERT_EQ(serial_read(&port_, more, 1, 50), -1);
    EXPECT_EQ(seen_while_waiting_,
              (std::vector<std::string>{"open 115200 chip", "> ?", "< Synchronized\\r\\n"}));
    EXPECT_EQ(logged(path_).back(), "timeout 50");
}

TEST_F(wire_log_over_memory, every_change_of_the_line_and_every_failure_has_its_line) {
    ASSERT_EQ(serial_set_xon_xoff(&port_, true), 0);
    ASSERT_EQ(serial_set_baud(&port_, 230400), 0);
    ASSERT_EQ(serial_discard_input(&port_), 0);
    ASSERT_EQ(serial_set_dtr(&port_, 1), 0);
    ASSERT_EQ(serial_set_rts(&port_, 0), 0);
    modem_.fail_with(ENOTTY);
    errno = 0;
    ASSERT_EQ(serial_set_dtr(&port_, 0), -1);
    EXPECT_EQ(errno, ENOTTY); // for the caller's message, after the log's line
    ASSERT_EQ(serial_send(&port_, "A 0 ", 4, 0), 0);
    serial_close(&port_);
    EXPECT_EQ(logged(path_), (std::vector<std::string>{
                                 "open 115200 chip", "xonxoff on", "baud 230400", "flush", "dtr 1",
                                 "rts 0", "dtr 0", "error dtr ENOTTY", "> A 0\\x20", "close"}));
    EXPECT_EQ(port_.baud, 230400);
}

TEST(wire_log, opens_no_file_that_exists_and_opens_the_stream_that_the_path_names) {
    temp_dir scratch;
    const std::string taken = scratch.write_file("taken.log", "kept\n");
    wire_log log;
    errno = 0;
    EXPECT_EQ(wire_log_open(&log, taken.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(taken), "kept\n");

    const std::string path = scratch.file("new.log");
    ASSERT_EQ(wire_log_open(&log, path.c_str(), nullptr, nullptr), 0);
    wire_log_comment(&log, "lorva_prog -info\n-port x");
    EXPECT_EQ(read_file(path), std::string(WIRE_LOG_HEADER) + "\n# lorva_prog -info\\n-port x\n");
    // Without a stream of its own the log opens what the path names: here a
    // device that is not there.
    serial_port port = {};
    port.stream = &log.stream;
    port.modem = &log.modem;
    const std::string device = scratch.file("ttyNONE");
    EXPECT_EQ(serial_open(&port, device.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(log.inner_stream, serial_stream_for_path(device.c_str()));
    EXPECT_EQ(log.inner_modem, &serial_device_modem);
    EXPECT_EQ(wire_log_close(&log), 0);
    EXPECT_EQ(logged(path),
              (std::vector<std::string>{"open 115200 " + device, "error open ENOENT"}));
}

// The far end's lines, as a network port's stream drives them.
std::vector<std::string> far_lines;

int far_set_line(void *, const serial_port *, serial_line line, int asserted) {
    far_lines.push_back(std::string(line == SERIAL_DTR ? "dtr " : "rts ") +
                        std::to_string(asserted));
    return 0;
}

// Without a modem record the stream's own lines carry DTR and RTS (a network
// port's, at the far end), as they do for a port without a log; a look at
// what has come, without a wait, is no time-out.
TEST(wire_log, drives_the_lines_of_a_stream_that_has_them_without_a_modem_record) {
    temp_dir scratch;
    memory_stream chip{[](const std::string &) {}};
    serial_stream with_lines = *chip.stream();
    with_lines.set_line = far_set_line;
    far_lines.clear();
    wire_log log;
    const std::string path = scratch.file("wire.log");
    ASSERT_EQ(wire_log_open(&log, path.c_str(), &with_lines, nullptr), 0);
    serial_port port = {};
    port.stream = &log.stream;
    port.modem = &log.modem;
    ASSERT_EQ(serial_open(&port, "rfc2217://board:2217"), 0);
    ASSERT_EQ(serial_set_dtr(&port, 1), 0);
    ASSERT_EQ(serial_set_rts(&port, 0), 0);
    char byte = 0;
    EXPECT_EQ(serial_read_some(&port, &byte, 1, 0), -1);
    serial_close(&port);
    EXPECT_EQ(far_lines, (std::vector<std::string>{"dtr 1", "rts 0"}));
    EXPECT_EQ(wire_log_close(&log), 0);
    EXPECT_EQ(logged(path), (std::vector<std::string>{"open 115200 rfc2217://board:2217", "dtr 1",
                                                      "rts 0", "close"}));
}

} // namespace
