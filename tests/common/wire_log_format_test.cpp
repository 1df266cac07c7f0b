// The text of a wire log: bytes escaped so that every byte comes back, event
// lines that read back as they were written, and a clear message naming the
// line for anything else.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/wire_log_format.h"

namespace {

TEST(wire_log_format, escapes_controls_backslash_and_a_last_space_and_every_byte_comes_back) {
    // Each pair holds the raw bytes and their escaped text; in the source a doubled backslash is
    // one backslash of that text. The space inside "A 0" stays as it is, since only a space at the
    // end becomes \x20. The last case gives its length, 4, because its first byte is a NUL, which
    // would otherwise end the string at once.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Synchronized\r\n", "Synchronized\\r\\n"},
        {"A 0\r\n", "A 0\\r\\n"},
        {"a ", "a\\x20"},
        {" ", "\\x20"},
        {"\\x41", "\\\\x41"},
        {std::string("\0\xff\t\x7f", 4), "\\x00\\xff\\t\\x7f"},
    };
    for (const auto &[bytes, text] : cases) {
        EXPECT_EQ(wire_log_escape(bytes), text);
        std::string back;
        EXPECT_EQ(wire_log_unescape(text, &back), 0);
        EXPECT_EQ(back, bytes);
    }
    std::string every;
    // The counter is an int because a byte-sized one would wrap before it reached 256.
    for (int byte = 0; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    std::string back;
    // The added space puts the last-space rule to work behind all 256 values.
    ASSERT_EQ(wire_log_unescape(wire_log_escape(every + " "), &back), 0);
    EXPECT_EQ(back, every + " ");
    // A log holds one event a line, so a raw newline in escaped bytes would split the event in
    // two.
    EXPECT_EQ(wire_log_escape(every).find('\n'), std::string::npos);
    // In turn: a backslash with nothing after it, an unknown escape letter, one hex digit where
    // two are due, and a character that is no hex digit.
    for (const std::string bad : {"\\", "a\\q", "\\x4", "\\xg0"}) {
        EXPECT_EQ(wire_log_unescape(bad, &back), -1) << bad;
    }
}

TEST(wire_log_format, every_kind_of_line_reads_back_as_it_was_written) {
    const std::string log = std::string(WIRE_LOG_HEADER) + "\n"
                                                           "# lorva_prog: -lpc -info\n"
                                                           "\n"
                                                           "0 open 115200 /dev/tty\\x20USB0\n"
                                                           "12 dtr 0\n"
                                                           "15 rts 1\n"
                                                           "20 error rts ENOTTY\n"
                                                           "47 xonxoff on\n"
                                                           "20137 timeout 20\n"
                                                           "20147 > ?\n"
                                                           "21497 < Synchronized\\r\\n\n"
                                                           "30000 baud 230400\n"
                                                           "30001 flush\n"
                                                           "30002 xonxoff off\n"
                                                           "33667 close\r\n";
    std::vector<wire_event> events;
    std::string error;
    ASSERT_EQ(wire_log_parse(log, &events, &error), 0) << error;
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(events[0].kind, WIRE_OPEN);
    EXPECT_EQ(events[0].value, 115200);
    EXPECT_EQ(events[0].bytes, "/dev/tty USB0");
    EXPECT_EQ(events[0].line, 4);
    // An error event keeps the operation and the error's name together in one text.
    EXPECT_EQ(events[3].text, "rts ENOTTY");
    EXPECT_EQ(events[7].bytes, "Synchronized\r\n");
    EXPECT_EQ(events[7].us, 21497);
    EXPECT_EQ(events[11].kind, WIRE_CLOSE);
    std::string written = std::string(WIRE_LOG_HEADER) + "\n";
    for (const wire_event &event : events) {
        // The rewritten log has neither comment nor blank line, so its events get other line
        // numbers (open moves from 4 to 2). The comparison below is therefore on the written text,
        // not on the events' fields.
        written += wire_log_line(&event) + "\n";
    }
    std::vector<wire_event> again;
    ASSERT_EQ(wire_log_parse(written, &again, &error), 0) << error;
    // This must stop the test on a mismatch, as the loop indexes both lists by the first one's
    // size.
    ASSERT_EQ(again.size(), events.size());
    for (size_t index = 0; index < events.size(); ++index) {
        EXPECT_EQ(wire_log_line(&again[index]), wire_log_line(&events[index]));
    }
}

TEST(wire_log_format, a_line_that_is_no_event_is_named_with_what_is_wrong) {
    const std::string header = std::string(WIRE_LOG_HEADER) + "\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "the log is empty"},
        {"lorva-wire-log 2\n0 close\n", "line 1: not a wire log of this version"},
        {header + "x close\n", "line 2: no time (microseconds) at the start"},
        {header + "5\n", "line 2: no event after the time"},
        {header + "5 hello\n", "line 2: unknown event \"hello\""},
        {header + "5 dtr 2\n", "line 2: dtr takes 0 or 1"},
        {header + "5 xonxoff yes\n", "line 2: xonxoff takes on or off"},
        {header + "5 >\n", "line 2: a burst without bytes"},
        {header + "5 < \\q\n", "line 2: a bad escape in the bytes"},
        {header + "5 open 115200\n", "line 2: open takes a rate and a path"},
        {header + "5 baud fast\n", "line 2: baud takes a number"},
        {header + "5 flush now\n", "line 2: flush takes nothing"},
        {header + "5 error\n", "line 2: error takes the operation and the error"},
    };
    for (const auto &[log, message] : cases) {
        std::vector<wire_event> events;
        std::string error;
        EXPECT_EQ(wire_log_parse(log, &events, &error), -1) << log;
        // Only the start of the message is fixed; more detail may follow it.
        EXPECT_THAT(error, testing::StartsWith(message)) << log;
    }
}

} // namespace
