// The command exchange against a scripted chip in memory.
#include "programmer/isp/exchange.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "programmer/isp/commands.h"
#include "programmer/isp/handshake.h"
#include "tests/support/isp_script.h"
#include "tests/support/open_link.h"
#include "tests/support/printed_text.h"

namespace {

// Two characters more than the 128 that one reply read takes, so the read stops before the line
// end.
const std::string long_line = std::string(130, 'x') + "\r\n";

using isp_exchange = open_link;

// One status line from the chip and what the command makes of it; the trace of the command itself
// is the same for each case and is added in the loop.
struct status_case {
    std::string reply; // sent after the command, before CR LF
    int result;
    std::string printed_after_command;
    std::string hint = ""; // on standard error
};

TEST_F(isp_exchange, command_decodes_its_status_reply) {
    // The name comes from the converted number, and 20 and -1 lie just outside the named codes 0
    // to 19. The last reply fills the 128 characters without a line end, so it is reported as a
    // read error and no status is decoded.
    const status_case cases[] = {
        {"0", 0, "buffer='0'  CMD_SUCCESS (0)\n"},
        {"19", -1,
         "buffer='19'  CODE_READ_PROTECTION_ENABLED (19)\n"
         "Error: lpc_send_command(J) error status='19' CODE_READ_PROTECTION_ENABLED (19).\n",
         isp_protected_hint},
        // Flash that the command cannot write: the user is told of -flash.
        {"8", -1,
         "buffer='8'  SECTOR_NOT_BLANK (8)\n"
         "Error: lpc_send_command(J) error status='8' SECTOR_NOT_BLANK (8).\n",
         "  Flash must be erased and its sectors prepared before a copy: -write does neither; "
         "-flash does both.\n"},
        {"20", -1,
         "buffer='20'  ??? (20)\nError: lpc_send_command(J) error status='20' ??? (20).\n"},
        {"-1", -1,
         "buffer='-1'  ??? (-1)\nError: lpc_send_command(J) error status='-1' ??? (-1).\n"},
        // Success is the text "0", not the number it converts to.
        {"abc", -1,
         "buffer='abc'  CMD_SUCCESS (0)\n"
         "Error: lpc_send_command(J) error status='abc' CMD_SUCCESS (0).\n"},
        {"00", -1,
         "buffer='00'  CMD_SUCCESS (0)\n"
         "Error: lpc_send_command(J) error status='00' CMD_SUCCESS (0).\n"},
        {"0 ", -1,
         "buffer='0 '  CMD_SUCCESS (0)\n"
         "Error: lpc_send_command(J) error status='0 ' CMD_SUCCESS (0).\n"},
        {"15", -1,
         "buffer='15'  CMD_LOCKED (15)\nError: lpc_send_command(J) error status='15' CMD_LOCKED "
         "(15).\n"},
        {std::string(130, 'x'), -1, "Error: read error (128)\n"},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.reply);
        const printed_text printed =
            exchange(isp_command("J", {c.reply}), [&] { return lpc_send_command(&port, "J"); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(printed, (printed_text{"lpc_send_command command='J'\n" + c.printed_after_command,
                                         c.hint}));
        // An empty failure text means that the chip's script was followed.
        EXPECT_EQ(peer.failure(), "");
        // Leftovers of the over-long reply must not reach the next case.
        reopen();
    }
}

// The refusal a caller knows what to do about is traced and returned, with
// no error; any other status fails as ever.
TEST_F(isp_exchange, refusable_command_returns_the_refusal_without_an_error) {
    // Each case starts with this same trace line; only what follows the reply differs.
    const std::string command = "lpc_send_command command='M 512 512 4'\n";
    const struct {
        const char *reply;
        int result;
        printed_text printed;
    } cases[] = {
        {"0", 0, {command + "buffer='0'  CMD_SUCCESS (0)\n", ""}},
        {"19", 19, {command + "buffer='19'  CODE_READ_PROTECTION_ENABLED (19)\n", ""}},
        {"10",
         -1,
         {command + "buffer='10'  COMPARE_ERROR (10)\n"
                    "Error: lpc_send_command(M 512 512 4) error status='10' COMPARE_ERROR (10).\n",
          ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        // The last argument, 19, is the one status the caller takes itself: it comes back as 19,
        // without the error and the hint that lpc_send_command prints for it. Status 10 was not
        // named, so it gives -1 and an error line.
        EXPECT_EQ(exchange(isp_command("M 512 512 4", {c.reply}),
                           [&] { return lpc_send_command_refusable(&port, "M 512 512 4", 19); }),
                  c.printed);
        EXPECT_EQ(result, c.result);
    }
}

// COMPARE_ERROR comes with the offset of the first difference on a line of
// its own: it is read, so that the next command gets its own answer.
TEST_F(isp_exchange, a_compare_that_finds_a_difference_takes_its_offset_line) {
    exchange(isp_command("M 512 268436736 3584", {"10", "3580"}) + isp_command("P 0 0", {"0"}),
             [&] {
                 // The compare still returns -1 after taking the offset line. Were "3580" left
                 // unread, the prepare command would take it for its own status and fail, although
                 // the chip answers it with "0".
                 const int compared = lpc_isp_compare(&port, 512, 268436736, 3584);
                 // Both outcomes are folded into one result: 0 only if the compare failed and the
                 // prepare then succeeded.
                 return compared == -1 && lpc_isp_prepare(&port, 0, 0) == 0 ? 0 : -1;
             });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(peer.failure(), "");
}

TEST_F(isp_exchange, command_with_a_missing_or_short_reply_fails_with_an_empty_text) {
    // An empty text converts to 0 and so carries the name CMD_SUCCESS, but it is not the text "0"
    // and the command fails.
    const std::string expected = "lpc_send_command command='J'\n"
                                 "buffer=''  CMD_SUCCESS (0)\n"
                                 "Error: lpc_send_command(J) error status='' CMD_SUCCESS (0).\n";
    // Silence and a hang-up print the same error but different hints, so that the user can tell a
    // mute chip from a lost device.
    EXPECT_EQ(exchange({expect("J\r\n"), silent()}, [&] { return lpc_send_command(&port, "J"); }),
              (printed_text{expected, isp_no_reply_hint}));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(exchange({expect("J\r\n"), send("\n")}, [&] { return lpc_send_command(&port, "J"); }),
              expected);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(
        exchange({expect("J\r\n"), hang_up()}, [&] { return lpc_send_command(&port, "J"); }),
        (printed_text{expected, "  No reply from the chip (the device hung up): check that it "
                                "is powered, connected and still in ISP mode.\n"}));
    EXPECT_EQ(result, -1);
}

TEST_F(isp_exchange, command_reports_a_link_that_cannot_send) {
    // The hang-up is played out before the command is sent, so it is the sending that fails and no
    // buffer line is printed. In the test above the peer takes the command first and only the
    // reply is missing.
    peer.play({hang_up()});
    peer.finish();
    // Starts at 0 so that the -1 checked below can only come from the call.
    int sent = 0;
    EXPECT_EQ(capture_printed([&] { sent = lpc_send_command(&port, "J"); }),
              (printed_text{"lpc_send_command command='J'\nError: serial port problem\n",
                            "  The adapter stopped taking data: check that it is still plugged "
                            "in.\n"}));
    EXPECT_EQ(sent, -1);
}

TEST_F(isp_exchange, command_leaves_data_lines_for_the_caller) {
    char buffer[LPC_REPLY_BUFFER_SIZE];
    const printed_text printed = exchange(isp_command("K", {"0", "7", "1"}), [&] {
        return lpc_send_command(&port, "K") + lpc_read_reply(&port, buffer) +
               lpc_read_reply(&port, buffer);
    });
    // A data line counts with its CR LF, so "7" and "1" give 3 each; the successful command adds
    // 0.
    EXPECT_EQ(result, 3 + 3);
    EXPECT_EQ(printed, "lpc_send_command command='K'\n"
                       "buffer='0'  CMD_SUCCESS (0)\n"
                       "buffer='7'\n"
                       "buffer='1'\n");
    EXPECT_STREQ(buffer, "1");
}

TEST_F(isp_exchange, reply_reading_cuts_the_line_end_or_reports_an_over_long_line) {
    char buffer[LPC_REPLY_BUFFER_SIZE];
    EXPECT_EQ(exchange({send("624955435\r\n")}, [&] { return lpc_read_reply(&port, buffer); }),
              "buffer='624955435'\n");
    // Nine digits and the CR LF: the count includes the line end that is cut from the text.
    EXPECT_EQ(result, 11);
    EXPECT_STREQ(buffer, "624955435");

    EXPECT_EQ(exchange({send(long_line)}, [&] { return lpc_read_reply(&port, buffer); }),
              "Error: read error(128)\n");
    // A count of 128 marks an over-long line; the text keeps all 128 characters, so the buffer
    // needs one more place for the terminator.
    EXPECT_EQ(result, 128);
    EXPECT_EQ(std::string(buffer), std::string(128, 'x'));
    // Two characters and the line end are still unread and would be taken for the next reply.
    reopen();

    // Filling the buffer shows that the empty text was written by the call and is no leftover.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(exchange({send("\n")}, [&] { return lpc_read_reply(&port, buffer); }), "buffer=''\n");
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(buffer, "");

    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(exchange({send("12"), silent()}, [&] { return lpc_read_reply(&port, buffer); }),
              "buffer=''\n");
    // Characters without a line end are no reply: the "12" is dropped and the caller finds an
    // empty text, never half a number.
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(buffer, "");
}

// A noisy line or a hostile device must not drive the user's terminal: every
// byte of the chip's outside printable ASCII shows as \xNN.
TEST_F(isp_exchange, shows_the_chips_bytes_outside_printable_ascii_as_escapes) {
    // Control sequences that a terminal would obey: the first clears the screen, the second sets
    // the window title.
    const std::string clear_screen = "\x1b[2J\x1b]0;title\x07";
    const std::string shown = "\\x1b[2J\\x1b]0;title\\x07";
    // The status text starts with an escape character, so it converts to 0 in spite of the 19 at
    // its end, and fails because it is not "0".
    EXPECT_EQ(exchange(isp_command("J", {clear_screen + "19"}),
                       [&] { return lpc_send_command(&port, "J"); }),
              "lpc_send_command command='J'\nbuffer='" + shown +
                  "19'  CMD_SUCCESS (0)\nError: lpc_send_command(J) error status='" + shown +
                  "19' CMD_SUCCESS (0).\n");

    char buffer[LPC_REPLY_BUFFER_SIZE];
    const struct {
        std::string line;
        std::string printed;
    } replies[] = {
        {clear_screen + "\r\n", "buffer='" + shown + "'\n"},
        // A NUL hides nothing that follows it, nor does a lone carriage return.
        {std::string("12\0"
                     "34\r56\r\n",
                     10),
         "buffer='12\\x0034\\x0d56'\n"},
        {"\x7f\x80\xff~ \r\n", "buffer='\\x7f\\x80\\xff~ '\n"},
    };
    for (const auto &reply : replies) {
        SCOPED_TRACE(printable(reply.line));
        EXPECT_EQ(exchange({send(reply.line)}, [&] { return lpc_read_reply(&port, buffer); }),
                  reply.printed);
    }
}

TEST_F(isp_exchange, quiet_port_prints_errors_but_no_trace) {
    port.quiet = true;
    char buffer[LPC_REPLY_BUFFER_SIZE];
    EXPECT_EQ(exchange(isp_handshake() + isp_command("J", {"0", "1234"}),
                       [&] {
                           return lpc_synchronize(&port) + lpc_send_command(&port, "J") +
                                  lpc_read_reply(&port, buffer);
                       }),
              "");
    // The handshake and the command give 0 each, and "1234" with its CR LF gives 6.
    EXPECT_EQ(result, 6);
    // The port is still quiet: the buffer line is gone, but the error line with the decoded status
    // stays.
    EXPECT_EQ(exchange(isp_command("U 1", {"16"}), [&] { return lpc_send_command(&port, "U 1"); }),
              "Error: lpc_send_command(U 1) error status='16' INVALID_CODE (16).\n");
}

TEST(lpc_status_names, name_every_code_and_nothing_else) {
    EXPECT_STREQ(lpc_status_name(0), "CMD_SUCCESS");
    EXPECT_STREQ(lpc_status_name(9), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(lpc_status_name(19), "CODE_READ_PROTECTION_ENABLED");
    // One past the last code and one below the first must not index the table.
    EXPECT_STREQ(lpc_status_name(20), "???");
    EXPECT_STREQ(lpc_status_name(-1), "???");
    // The table can also be read directly, with the status code as its index.
    EXPECT_STREQ(lpc_status_names[16], "INVALID_CODE");
}

} // namespace
