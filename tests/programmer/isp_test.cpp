/*
 * Checks the host's side of the ISP protocol, from opening a port through the handshake to single
 * commands, against a peer that follows a script. A test hands exchange a script and a call; it
 * plays the one while running the other, returns what was printed and leaves the call's value in
 * result. Text and value are checked apart, since a call may fail and print nothing. Port and peer
 * last for a whole test, so bytes left unread would reach the next exchange; the loops over cases
 * therefore close and reopen the port after each one.
 */
#include "programmer/isp_exchange.h"
#include "programmer/isp_handshake.h"
#include "programmer/isp_link.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/isp_script.h"
#include "tests/support/open_link.h"
#include "tests/support/printed_text.h"
#include "tests/support/scripted_peer.h"

namespace {

// 132 bytes with the CR LF, against a limit of 128 for a reply: enough to be cut, with "xx" and
// the line end left over.
const std::string long_line = std::string(130, 'x') + "\r\n";

using isp_exchange = open_link;

// The trace line that names the command is the same for each case, so the loop adds it and
// printed_after_command starts with the reply.
struct status_case {
    std::string reply; // sent after the command, before CR LF
    int result;
    std::string printed_after_command;
    std::string hint = ""; // on standard error
};

TEST_F(isp_exchange, command_decodes_its_status_reply) {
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
        EXPECT_EQ(peer.failure(), "");
        // Leftovers of the over-long reply must not reach the next case.
        serial_close(&port);
        // An assertion that ends the test, because the remaining cases would run on a closed port.
        ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0);
    }
}

TEST_F(isp_exchange, command_with_a_missing_or_short_reply_fails_with_an_empty_text) {
    // Silence, a lone line feed and a hang-up all give this text: an empty status converts to 0
    // and so gets the name of code 0, but it is not the text "0". Just the hint tells them apart.
    const std::string expected = "lpc_send_command command='J'\n"
                                 "buffer=''  CMD_SUCCESS (0)\n"
                                 "Error: lpc_send_command(J) error status='' CMD_SUCCESS (0).\n";
    EXPECT_EQ(exchange({expect("J\r\n"), silent()}, [&] { return lpc_send_command(&port, "J"); }),
              (printed_text{expected, isp_no_reply_hint}));
    EXPECT_EQ(result, -1);
    // A line did arrive here, so no hint about a missing reply is expected. Its single byte is
    // shorter than a CR LF, and the text left after the cut is empty.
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
    // The peer hangs up and is finished before the command goes out, so the sending fails, not the
    // reading. The command is still traced first.
    peer.play({hang_up()});
    peer.finish();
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
    // Each data line counts with its CR LF, so "7" and "1" give 3 apiece, and the successful
    // command adds 0.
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
    // Nine digits and the CR LF make 11, though the text in the buffer has lost its line end: the
    // count is not the length of the string.
    EXPECT_EQ(result, 11);
    EXPECT_STREQ(buffer, "624955435");

    EXPECT_EQ(exchange({send(long_line)}, [&] { return lpc_read_reply(&port, buffer); }),
              "Error: read error(128)\n");
    // The count stops at the limit and the buffer holds 128 characters with a terminator after
    // them, so it has to be larger than 128 bytes.
    EXPECT_EQ(result, 128);
    EXPECT_EQ(std::string(buffer), std::string(128, 'x'));
    // The rest of the long line, "xx" and its CR LF, is still unread and would be taken for the
    // next reply.
    serial_close(&port);
    ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0);

    // The filler shows that the call itself writes the empty string; otherwise text from an
    // earlier read could pass or fail the check by chance.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(exchange({send("\n")}, [&] { return lpc_read_reply(&port, buffer); }), "buffer=''\n");
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(buffer, "");

    memset(buffer, '#', sizeof buffer);
    // A line that never ends counts as no line: the "12" that did arrive is dropped from both the
    // trace and the buffer.
    EXPECT_EQ(exchange({send("12"), silent()}, [&] { return lpc_read_reply(&port, buffer); }),
              "buffer=''\n");
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(buffer, "");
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
    // The handshake and the command each give 0, and "1234" with its CR LF gives 6.
    EXPECT_EQ(result, 6);
    // The same quiet port still reports a refused command, but without the lines that trace the
    // command and its reply.
    EXPECT_EQ(exchange(isp_command("U 1", {"16"}), [&] { return lpc_send_command(&port, "U 1"); }),
              "Error: lpc_send_command(U 1) error status='16' INVALID_CODE (16).\n");
}

TEST_F(isp_exchange, handshake_runs_four_steps_and_traces_their_replies) {
    EXPECT_EQ(exchange(isp_handshake(), [&] { return lpc_synchronize(&port); }),
              isp_handshake_trace());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(peer.failure(), "");
    // "?" goes out without a line end, so "Synchronized" follows it directly; the peer's record
    // shows this where the trace cannot.
    EXPECT_EQ(peer.received(), "?Synchronized\r\n10000\r\nA 0\r\n");
}

TEST_F(isp_exchange, handshake_passes_over_lines_an_earlier_run_left_unread) {
    // The last words of a unique ID, still on their way when that run closed.
    peer.play({send("3735928559\r\n42\r\n7\r\n")});
    // The old lines have to be on the link before the handshake starts, or the test would not show
    // that they are passed over.
    ASSERT_EQ(peer.finish(), "");
    EXPECT_EQ(exchange(isp_handshake(), [&] { return lpc_synchronize(&port); }),
              isp_handshake_trace());
    EXPECT_EQ(result, 0);
}

struct handshake_failure {
    const char *name;
    peer_script script;
    std::string printed;
};

TEST_F(isp_exchange, handshake_fails_at_the_step_that_gets_a_wrong_reply) {
    // Traces and scripts are both built up step by step, so a case adds only the exchange that
    // goes wrong and its last lines. to_step2 belongs with sync_ok, to_step3 with freq_ok and
    // to_step4 with echo_ok.
    const std::string sync_ok = "buffer='Synchronized'\n";
    const std::string freq_ok = sync_ok + "buffer='OK'\n";
    const std::string echo_ok = freq_ok + "buffer='OK'\n";
    const peer_script to_step2 = {expect("?"), send("Synchronized\r\n")};
    const peer_script to_step3 =
        to_step2 + peer_script{expect("Synchronized\r\n"), send("Synchronized\r\nOK\r\n")};
    const peer_script to_step4 =
        to_step3 + peer_script{expect("10000\r\n"), send("10000\r\nOK\r\n")};
    const std::string step1 = "Error: Cannot synchronize.  Try resetting chip.\n";
    const std::string step2 = "Error: Cannot synchronize (No sync OK).  Try resetting chip.\n";
    const std::string step3 = "Error: Cannot synchronize (No freq OK).  Try resetting chip.\n";
    const std::string step4 = "Error: Cannot synchronize (No echo OK).  Try resetting chip.\n";

    // The comparisons are exact: a small first letter or a space after "OK" fails the step. For
    // the bare line feed the numbers are 13 bytes read, 2 cut as if for CR LF, and 11 left, which
    // is "Synchronize". An over-long reply prints a read error in place of its buffer line,
    // followed by the error of its step.
    const handshake_failure cases[] = {
        {"step 1 wrong text",
         {expect("?"), send("synchronized\r\n")},
         "buffer='synchronized'\n" + step1},
        // Without the carriage return the cut takes the last letter.
        {"step 1 bare line feed",
         {expect("?"), send("Synchronized\n")},
         "buffer='Synchronize'\n" + step1},
        {"step 1 silence", {expect("?"), silent()}, "buffer=''\n" + step1},
        {"step 1 over-long", {expect("?"), send(long_line)}, "Error: read error(128)\n" + step1},
        {"step 2",
         to_step2 + peer_script{expect("Synchronized\r\n"), send("Synchronized\r\nNO\r\n")},
         sync_ok + "buffer='NO'\n" + step2},
        {"step 2 over-long",
         to_step2 + peer_script{expect("Synchronized\r\n"), send("Synchronized\r\n" + long_line)},
         sync_ok + "Error: read error(128)\n" + step2},
        {"step 3", to_step3 + peer_script{expect("10000\r\n"), send("10000\r\nOK \r\n")},
         freq_ok + "buffer='OK '\n" + step3},
        {"step 4", to_step4 + peer_script{expect("A 0\r\n"), send("A 0\r\n1\r\n")},
         echo_ok + "buffer='1'\n" + step4},
    };
    for (const handshake_failure &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.script, [&] { return lpc_synchronize(&port); }), c.printed);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(peer.failure(), "");
        serial_close(&port);
        ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0);
    }
}

struct handshake_recovery {
    const char *name;
    peer_script script;
    printed_text printed;
    int result;
    std::string received;
};

TEST_F(isp_exchange, handshake_carries_on_with_a_chip_left_in_command_mode) {
    const std::string resumed = "The chip was still in ISP command mode; carrying on without a "
                                "reset.\n";
    const std::string step1 = "Error: Cannot synchronize.  Try resetting chip.\n";
    const std::string step4 = "Error: Cannot synchronize (No echo OK).  Try resetting chip.\n";
    const std::string rest_of_handshake = "Synchronized\r\n10000\r\nA 0\r\n";
    const peer_script handshake = isp_handshake();
    const peer_script after_first_step(handshake.begin() + 1, handshake.end());
    const handshake_recovery cases[] = {
        {"echo off: silence, then INVALID_COMMAND for the line of ?",
         {expect("???\r\n"), send("1\r\n"), expect("A 0\r\n"), send("0\r\n")},
         {"buffer='1'\nbuffer='0'\n", resumed},
         0,
         "???\r\nA 0\r\n"},
        {"echo on, character by character: the probe follows the first echo",
         {expect("?"), send("?"), expect("\r\n"), send("\r\n1\r\n"), expect("A 0\r\n"),
          send("A 0\r\n0\r\n")},
         {"buffer='1'\nbuffer='0'\n", resumed},
         0,
         "?\r\nA 0\r\n"},
        {"echo on, whole line at its end",
         {expect("???\r\n"), send("???\r\n1\r\n"), expect("A 0\r\n"), send("A 0\r\n0\r\n")},
         {"buffer='1'\nbuffer='0'\n", resumed},
         0,
         "???\r\nA 0\r\n"},
        {"part of a command line left behind",
         {expect("???\r\n"), send("12\r\n"), expect("A 0\r\n"), send("0\r\n")},
         {"buffer='12'\nbuffer='0'\n", resumed},
         0,
         "???\r\nA 0\r\n"},
        {"autobaud missed the first ?",
         peer_script{expect("??")} + after_first_step,
         {isp_handshake_trace(), ""},
         0,
         "??" + rest_of_handshake},
        {"the line of ? gets other text",
         {expect("???\r\n"), send("Hello\r\n")},
         {"buffer='Hello'\n" + step1, ""},
         -1,
         "???\r\n"},
        {"the line of ? gets only its echo",
         {expect("???\r\n"), send("???\r\n\r\n??\r\n")},
         {"buffer='?"
          "?'\n" +
              step1,
          ""},
         -1,
         "???\r\n"},
        {"echo cannot be switched off",
         {expect("???\r\n"), send("1\r\n"), expect("A 0\r\n"), send("15\r\n")},
         {"buffer='1'\nbuffer='15'\n" + step4, resumed},
         -1,
         "???\r\nA 0\r\n"},
        {"part of a line that is no echo: no probe",
         {expect("?"), send("Sync")},
         {"buffer=''\n" + step1, ""},
         -1,
         "?"},
    };
    for (const handshake_recovery &c : cases) {
        SCOPED_TRACE(c.name);
        // The peer's record runs on through all the cases, so only what comes after this size
        // belongs to the current one.
        const size_t before = peer.received().size();
        EXPECT_EQ(exchange(c.script, [&] { return lpc_synchronize(&port); }), c.printed);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(peer.failure(), "");
        EXPECT_EQ(printable(peer.received().substr(before)), printable(c.received));
        serial_close(&port);
        ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0);
    }
}

TEST_F(isp_exchange, quiet_handshake_recovery_prints_nothing) {
    // Without quiet this script prints two buffer lines and the note about carrying on; all three
    // must be gone while the result stays 0.
    port.quiet = true;
    EXPECT_EQ(exchange({expect("???\r\n"), send("1\r\n"), expect("A 0\r\n"), send("0\r\n")},
                       [&] { return lpc_synchronize(&port); }),
              "");
    EXPECT_EQ(result, 0);
}

TEST_F(isp_exchange, handshake_ends_quietly_when_it_cannot_send) {
    // With the peer gone beforehand, the handshake has nothing to send to. It returns -1 without a
    // word, unlike lpc_send_command, which reports the serial port problem itself.
    peer.play({hang_up()});
    peer.finish();
    int synchronized = 0;
    EXPECT_EQ(capture_printed([&] { synchronized = lpc_synchronize(&port); }), "");
    EXPECT_EQ(synchronized, -1);
}

// 19 is the highest code with a name, so 20 and -1 probe both sides of the range. The direct
// look-up at 16 shows that the table is indexed by the code itself.
TEST(lpc_status_names, name_every_code_and_nothing_else) {
    EXPECT_STREQ(lpc_status_name(0), "CMD_SUCCESS");
    EXPECT_STREQ(lpc_status_name(9), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(lpc_status_name(19), "CODE_READ_PROTECTION_ENABLED");
    EXPECT_STREQ(lpc_status_name(20), "???");
    EXPECT_STREQ(lpc_status_name(-1), "???");
    EXPECT_STREQ(lpc_status_names[16], "INVALID_CODE");
}

TEST(lpc_open, says_why_the_port_cannot_be_opened) {
    serial_port port = {};
    const lpc_target target = {.path = "/nonexistent/ttyUSB9"};
    // Starts at 0, the value of a success, so that the -1 checked below can only come from
    // lpc_open.
    int opened = 0;
    EXPECT_EQ(capture_printed([&] { opened = lpc_open(&port, &target); }),
              (printed_text{"Error: Cannot open serial port /nonexistent/ttyUSB9\n",
                            "  No such file or directory: check that the serial adapter is "
                            "plugged in, or name its device with -port\n"}));
    EXPECT_EQ(opened, -1);
    // A failed open must leave the descriptor at 0, as it was in the zeroed port.
    EXPECT_EQ(port.fd, 0);
}

TEST(lpc_open, names_a_busy_device) {
    scripted_peer peer;
    serial_port holder = {};
    // The first port has to hold the device while the second one tries it, so it is closed only at
    // the end. If this open failed, the busy message could not be expected, hence the assertion
    // that ends the test.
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
