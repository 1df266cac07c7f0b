// Reading the boot ROM's lines whatever ends them, against a scripted chip in
// memory.
#include "programmer/isp/reply_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/lpc_facts.h"
#include "programmer/isp/exchange.h"
#include "tests/support/open_link.h"

namespace {

// A link that has not seen the chip's line end yet.
class reply_line : public open_link {
  protected:
    reply_line() { line_end = 0; }

    // The lines read, as lpc_read_line stores them, until one fails.
    std::vector<std::string> lines_of(const std::string &bytes) {
        peer.play({send(bytes), silent()});
        std::vector<std::string> lines;
        for (;;) {
            char buffer[LPC_REPLY_BUFFER_SIZE] = {};
            const int count = lpc_read_line(&port, buffer, LPC_REPLY_CAPACITY);
            if (count < 0) {
                break;
            }
            lines.push_back(std::string(buffer, static_cast<size_t>(count)));
        }
        peer.finish();
        return lines;
    }
};

using lines = std::vector<std::string>;

// Each ROM line end gives the lines that a ROM sending CR LF gives, the
// number lines after a status included. The first line, the answer to "?"
// that nothing follows until the host answers, teaches it.
TEST_F(reply_line, gives_every_line_end_as_cr_lf) {
    const struct {
        const char *end;
        char learnt;
    } cases[] = {{"\r\n", '\n'}, {"\n", '\n'}, {"\r", '\r'}, {"\n\r", '\n'}};
    for (const auto &c : cases) {
        SCOPED_TRACE(printable(c.end));
        const std::string end = c.end;
        EXPECT_EQ(lines_of("Synchronized" + end), (lines{"Synchronized\r\n"}));
        EXPECT_EQ(port.isp_line_end, c.learnt);
        EXPECT_EQ(lines_of("0" + end + "624955435" + end + "OK" + end),
                  (lines{"0\r\n", "624955435\r\n", "OK\r\n"}));
        reopen();
    }
}

TEST_F(reply_line, keeps_xon_and_xoff_out_of_the_lines) {
    EXPECT_EQ(lines_of("\x13O\x11K\r\n\x13\x11RESEND\x13\r\x11\n"),
              (lines{"OK\r\n", "RESEND\r\n"}));
}

// Before the line end is known, empty lines carry nothing; after it, an
// empty line is a lone line feed, and a CR or LF inside the text stays as a
// CR LF ROM's line would hold it.
TEST_F(reply_line, passes_over_empty_lines_only_until_it_knows_the_line_end) {
    EXPECT_EQ(lines_of("\r\n\n\rOK\r\n\r\nA\rB\r\n"), (lines{"OK\r\n", "\n", "A\rB\r\n"}));
    reopen();
    // A ROM that ends its lines with CR: the LF that starts a line (the rest
    // of an echo's CR LF) belongs to the line end before it.
    EXPECT_EQ(lines_of("OK\r"), (lines{"OK\r\n"}));
    EXPECT_EQ(lines_of("Synchronized\r\nOK\r\rA\nB\r"),
              (lines{"Synchronized\r\n", "OK\r\n", "\n", "A\nB\r\n"}));
}

// As serial_read_line counts a line with its CR LF: one of 128 bytes or more
// is over-long. The buffer ends in a line feed when the line end has been
// read; otherwise the rest of the line is still on the link.
TEST_F(reply_line, reports_an_over_long_line_at_capacity) {
    line_end = '\n';
    reopen();
    const std::string text_125(125, 'x');
    const std::string text_126(126, 'x');
    const std::string text_127(127, 'x');
    EXPECT_EQ(lines_of(text_125 + "\r\n" + text_126 + "\r\n" + text_127 + "\r\n" +
                       std::string(130, 'y') + "\r\n"),
              (lines{text_125 + "\r\n", text_126 + "\r\n", text_127 + "\r", "\n",
                     std::string(128, 'y'), "yy\r\n"}));
    // A ROM whose lines end in LF alone gets there a byte later.
    EXPECT_EQ(lines_of(text_126 + "\n" + text_127 + "\n"),
              (lines{text_126 + "\r\n", text_127 + "\n"}));
}

// A first line that ends in CR: the next byte tells CR LF from CR alone,
// and none is lost to that, however soon the next line follows.
TEST_F(reply_line, learns_a_cr_line_end_from_the_byte_after_it) {
    EXPECT_EQ(lines_of("0\r624955435\r"), (lines{"0\r\n", "624955435\r\n"}));
    EXPECT_EQ(port.isp_line_end, '\r');
    reopen();
    EXPECT_EQ(lines_of("0\r\n624955435\r\n\r\n"), (lines{"0\r\n", "624955435\r\n", "\n"}));
    EXPECT_EQ(port.isp_line_end, '\n');
}

// While the boot ROM echoes, a CR or an LF ends a line and empty lines carry
// nothing, whatever line end was learnt: an echo ends in CR, CR LF or LF, an
// answer may follow it at once, and spare LFs may follow an answer.
TEST_F(reply_line, ends_a_line_at_cr_or_lf_while_the_chip_echoes) {
    for (const char learnt : {'\0', '\n', '\r'}) {
        SCOPED_TRACE(static_cast<int>(learnt));
        line_end = learnt;
        reopen();
        port.isp_echo = true;
        EXPECT_EQ(lines_of("Synchronized\rOK\r\n\n\n10000\nOK\r\n\r\nA 0\r\n0\n\r"),
                  (lines{"Synchronized\r\n", "OK\r\n", "10000\r\n", "OK\r\n", "A 0\r\n", "0\r\n"}));
        EXPECT_EQ(port.isp_line_end, learnt) << "an echo's line end is not the ROM's";
    }
}

// What the echo left after the answer that switched it off (its LF, a spare
// LF, or CR LF) is no line; an empty line after that is one again.
TEST_F(reply_line, passes_over_what_the_echo_left_before_the_first_line_after_it) {
    for (const char learnt : {'\0', '\n', '\r'}) {
        SCOPED_TRACE(static_cast<int>(learnt));
        line_end = learnt;
        reopen();
        port.isp_echo_leftover = true;
        const std::string end = learnt == '\r' ? "\r" : "\r\n";
        EXPECT_EQ(lines_of("\n\r\n\n0" + end + end), (lines{"0\r\n", "\n"}));
        EXPECT_FALSE(port.isp_echo_leftover);
    }
}

TEST_F(reply_line, takes_a_first_cr_alone_as_the_line_end) {
    peer.play({send("Synchronized\r"), silent()});
    char buffer[LPC_REPLY_BUFFER_SIZE] = {};
    EXPECT_EQ(lpc_read_line(&port, buffer, LPC_REPLY_CAPACITY), 14);
    EXPECT_STREQ(buffer, "Synchronized\r\n");
    EXPECT_EQ(port.isp_line_end, '\r');
    EXPECT_EQ(peer.finish(), "");
    serial_close(&port);
    EXPECT_EQ(port.isp_line_end, 0) << "a closed link forgets it";
}

// The exchange reads its status and data lines through it, once the
// handshake has learnt the line end.
TEST_F(reply_line, serves_the_command_exchange) {
    for (const char *end : {"\r\n", "\n", "\r", "\n\r"}) {
        SCOPED_TRACE(printable(end));
        const std::string e = end;
        port.isp_line_end = e == "\r" ? '\r' : '\n';
        int sent = -1;
        char number[LPC_REPLY_BUFFER_SIZE] = {};
        EXPECT_EQ(exchange({expect("J\r\n"), send("0" + e + "624955435" + e)},
                           [&] {
                               sent = lpc_send_command(&port, "J");
                               return lpc_read_reply(&port, number);
                           }),
                  "lpc_send_command command='J'\nbuffer='0'  CMD_SUCCESS (0)\n"
                  "buffer='624955435'\n");
        EXPECT_EQ(sent, 0);
        EXPECT_STREQ(number, "624955435");
        reopen();
    }
}

} // namespace
