// The handshake against a scripted chip in memory.
#include "programmer/isp/handshake.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "programmer/isp/exchange.h"
#include "tests/support/isp_script.h"
#include "tests/support/memory_stream.h"
#include "tests/support/open_link.h"
#include "tests/support/printed_text.h"

namespace {

// With its CR LF this line is 132 bytes, over the limit of 128, so a read stops there with an
// error and leaves "xx" and the line end on the link.
const std::string long_line = std::string(130, 'x') + "\r\n";

// A link that has not seen the chip's line end yet.
class handshake : public open_link {
  protected:
    handshake() { line_end = 0; }
};

// exchange plays the script while the call runs, hands back what was printed and leaves the call's
// value in result. The received bytes pin the framing: "?" goes out bare, the three lines after it
// end in CR LF.
TEST_F(handshake, runs_four_steps_and_traces_their_replies) {
    EXPECT_EQ(exchange(isp_handshake(), [&] { return lpc_synchronize(&port); }),
              isp_handshake_trace());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(peer.failure(), "");
    EXPECT_EQ(peer.received(), "?Synchronized\r\n10000\r\nA 0\r\n");
}

TEST_F(handshake, passes_over_lines_an_earlier_run_left_unread) {
    // The last words of a unique ID, still on their way when that run closed.
    peer.play({send("3735928559\r\n42\r\n7\r\n")});
    // finish comes before the handshake, so the three lines are sent by the time it starts. They
    // must be neither taken as the answer to "?" nor printed.
    ASSERT_EQ(peer.finish(), "");
    EXPECT_EQ(exchange(isp_handshake(), [&] { return lpc_synchronize(&port); }),
              isp_handshake_trace());
    EXPECT_EQ(result, 0);
}

struct handshake_failure {
    const char *name;
    peer_script script;
    printed_text printed;
};

TEST_F(handshake, fails_at_the_step_that_gets_a_wrong_reply) {
    // Each prefix adds the trace line of one more passed step, so a step 4 failure expects three
    // good lines, then the wrong reply and its error.
    const std::string sync_ok = "buffer='Synchronized'\n";
    const std::string freq_ok = sync_ok + "buffer='OK'\n";
    const std::string echo_ok = freq_ok + "buffer='OK'\n";
    // The scripts grow in the same way, and each must be paired with the matching trace: to_step3
    // goes with freq_ok, as two steps have passed by then.
    const peer_script to_step2 = {expect("?"), send("Synchronized\r\n")};
    const peer_script to_step3 =
        to_step2 + peer_script{expect("Synchronized\r\n"), send("Synchronized\r\nOK\r\n")};
    const peer_script to_step4 =
        to_step3 + peer_script{expect("10000\r\n"), send("10000\r\nOK\r\n")};
    const std::string step1 = "Error: Cannot synchronize.  Try resetting chip.\n";
    const std::string step2 = "Error: Cannot synchronize (No sync OK).  Try resetting chip.\n";
    const std::string step3 = "Error: Cannot synchronize (No freq OK).  Try resetting chip.\n";
    const std::string step4 = "Error: Cannot synchronize (No echo OK).  Try resetting chip.\n";

    // A garbled answer is asked again; the last one is the one reported.
    const std::string &garbled = isp_asked_again;
    // Only a wrong answer to "?" is asked again, so the later steps expect nothing on standard
    // error. Four wrong answers give three notes, since the fourth is final. After one wrong
    // answer and then silence, the wrong text is still the one reported. Control bytes are printed
    // as escapes such as \x1b, so a reply cannot act on the terminal.
    const handshake_failure cases[] = {
        {"step 1 wrong text",
         {expect("?"), send("synchronized\r\n")},
         {"buffer='synchronized'\n" + step1, garbled}},
        {"step 1 wrong text every time",
         {expect("?"), send("synchronized\r\n"), expect("?"), send("Synchronised\r\n"), expect("?"),
          send("Synchronize\r\n"), expect("?"), send("synchronised\r\n")},
         {"buffer='synchronised'\n" + step1, garbled + garbled + garbled}},
        {"step 1 silence", {expect("?"), silent()}, {"buffer=''\n" + step1, ""}},
        {"step 1 over-long",
         {expect("?"), send(long_line)},
         {"Error: read error(128)\n" + step1, garbled}},
        {"step 1 terminal controls",
         {expect("?"), send("\x1b[2JSynchronized\x07\r\n")},
         {"buffer='\\x1b[2JSynchronized\\x07'\n" + step1, garbled}},
        {"step 2",
         to_step2 + peer_script{expect("Synchronized\r\n"), send("Synchronized\r\nNO\r\n")},
         {sync_ok + "buffer='NO'\n" + step2, ""}},
        {"step 2 over-long",
         to_step2 + peer_script{expect("Synchronized\r\n"), send("Synchronized\r\n" + long_line)},
         {sync_ok + "Error: read error(128)\n" + step2, ""}},
        {"step 2, an echo without its line break and a wrong answer",
         to_step2 + peer_script{expect("Synchronized\r\n"), send("SynchronizedNO\r\n")},
         {sync_ok + "buffer='NO'\n" + step2, ""}},
        {"step 3",
         to_step3 + peer_script{expect("10000\r\n"), send("10000\r\nOK \r\n")},
         {freq_ok + "buffer='OK '\n" + step3, ""}},
        {"step 4",
         to_step4 + peer_script{expect("A 0\r\n"), send("A 0\r\n1\r\n")},
         {echo_ok + "buffer='1'\n" + step4, ""}},
    };
    for (const handshake_failure &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.script, [&] { return lpc_synchronize(&port); }), c.printed);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(peer.failure(), "");
        reopen();
    }
}

// A garbled answer (noise while the board resets, a first byte lost to the
// autobaud) is asked again after a pause; the handshake then goes on as ever.
TEST_F(handshake, asks_again_after_a_garbled_answer) {
    const peer_script whole = isp_handshake();
    const std::string &garbled = isp_asked_again;
    // One note goes with each garbled answer, not with each "?". The last case takes three "?" in
    // all (answered wrongly, left unanswered, answered well) yet expects a single note.
    const struct {
        const char *name;
        peer_script first; // the answers before the good one
        std::string noted;
    } cases[] = {
        {"noise bytes and the answer without its first letter",
         {expect("?"), send("\x8a\xf3ynchronized\r\n")},
         garbled},
        {"noise without a line end", {expect("?"), send("\xfe\x80")}, garbled},
        {"two wrong answers",
         {expect("?"), send("Synchronised\r\n"), expect("?"), send("ynchronized\r\n")},
         garbled + garbled},
        {"a wrong answer, then none", {expect("?"), send("Synch\r\n"), expect("?")}, garbled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.first + whole, [&] { return lpc_synchronize(&port); }),
                  (printed_text{isp_handshake_trace(), c.noted}));
        EXPECT_EQ(result, 0);
        reopen();
    }
    // Quiet must hold back the notes about asking again as well as the trace, while the retry
    // itself still succeeds.
    port.quiet = true;
    EXPECT_EQ(exchange(peer_script{expect("?"), send("Synch\r\n")} + whole,
                       [&] { return lpc_synchronize(&port); }),
              "");
    EXPECT_EQ(result, 0);
}

// How a boot ROM with echo on sends back a line that the host ended with
// CR LF, and answers it: the whole line, then the answer (A); the CR, the
// answer at once, the LF never (B) or after the answer (C), which some ROMs
// send as CR LF or LF LF; or no line end at all (the bare echo).
struct echo_form {
    const char *name;
    const char *after_text;   // what follows the echoed text before the answer
    const char *after_answer; // what follows the answer's own line end
};

const echo_form echo_forms[] = {
    {"A", "\r\n", ""},
    {"B", "\r", ""},
    {"C", "\r", "\n"},
    {"C, lone LF as CR LF", "\r", "\r\n"},
    {"C, lone LF as LF LF", "\r", "\n\n"},
    {"bare", "", ""},
};

// Every echo form with every line end the boot ROM may send its own lines
// with: the same four trace lines as for CR LF; what the echo of "A 0" left
// does not disturb the first command after it, whose lines teach the line end.
TEST_F(handshake, takes_every_echo_form_with_every_line_end) {
    for (const char *end : {"\r\n", "\n", "\r", "\n\r"}) {
        for (const echo_form &form : echo_forms) {
            SCOPED_TRACE(printable(end) + " form " + form.name);
            const auto echoed = [&](const std::string &line, const std::string &answer) {
                return line + form.after_text + answer + end + form.after_answer;
            };
            const std::string e = end;
            const peer_script script = {
                expect("?"),
                send("Synchronized" + e),
                expect("Synchronized\r\n"),
                send(echoed("Synchronized", "OK")),
                expect("10000\r\n"),
                send(echoed("10000", "OK")),
                expect("A 0\r\n"),
                send(echoed("A 0", "0")),
                expect("J\r\n"),
                send("0" + e + "624955435" + e),
            };
            char number[LPC_REPLY_BUFFER_SIZE] = {};
            int identified = -1;
            EXPECT_EQ(exchange(script,
                               [&] {
                                   const int synchronized = lpc_synchronize(&port);
                                   identified = lpc_send_command(&port, "J");
                                   lpc_read_reply(&port, number);
                                   return synchronized;
                               }),
                      isp_handshake_trace() + isp_command_trace("J") + "buffer='624955435'\n");
            EXPECT_EQ(result, 0);
            EXPECT_EQ(identified, 0);
            EXPECT_EQ(port.isp_line_end, e == "\r" ? '\r' : '\n');
            reopen();
        }
    }
}

// XON and XOFF, the boot ROM's flow control, are no part of any answer.
TEST_F(handshake, passes_over_xon_and_xoff_in_the_answers) {
    // The control bytes stand inside a word, before a reply, between CR and LF, and after the last
    // line end. A hex escape takes in every hex digit that follows it, so the text after one must
    // not start with 0 to 9 or a to f.
    const peer_script script = {
        expect("?"),
        send("\x13Synchro\x11nized\r\n"),
        expect("Synchronized\r\n"),
        send("Synchronized\r\n\x13\x11OK\r\n"),
        expect("10000\r\n"),
        send("10000\r\nOK\r\x13\n"),
        expect("A 0\r\n"),
        send("A 0\r\n0\r\n\x11"),
    };
    EXPECT_EQ(exchange(script, [&] { return lpc_synchronize(&port); }), isp_handshake_trace());
    EXPECT_EQ(result, 0);
}

struct handshake_recovery {
    const char *name;
    peer_script script;
    printed_text printed;
    int result;
    std::string received;
};

TEST_F(handshake, carries_on_with_a_chip_left_in_command_mode) {
    const std::string resumed = "The chip was still in ISP command mode; carrying on without a "
                                "reset.\n";
    const std::string step1 = "Error: Cannot synchronize.  Try resetting chip.\n";
    const std::string step4 = "Error: Cannot synchronize (No echo OK).  Try resetting chip.\n";
    const std::string rest_of_handshake = "Synchronized\r\n10000\r\nA 0\r\n";
    const peer_script whole = isp_handshake();
    const peer_script after_first_step(whole.begin() + 1, whole.end());
    const handshake_recovery cases[] = {
        {"echo off: silence, then INVALID_COMMAND for the line of ?",
         {expect("?\r\n"), send("1\r\n"), expect("A 0\r\n"), send("0\r\n")},
         {"buffer='1'\nbuffer='0'\n", resumed},
         0,
         "?\r\nA 0\r\n"},
        {"echo on, character by character: the probe follows the first echo",
         {expect("?"), send("?"), expect("\r\n"), send("\r\n1\r\n"), expect("A 0\r\n"),
          send("A 0\r\n0\r\n")},
         {"buffer='1'\nbuffer='0'\n", resumed},
         0,
         "?\r\nA 0\r\n"},
        {"echo on, whole line at its end",
         {expect("?\r\n"), send("?\r\n1\r\n"), expect("A 0\r\n"), send("A 0\r\n0\r\n")},
         {"buffer='1'\nbuffer='0'\n", resumed},
         0,
         "?\r\nA 0\r\n"},
        {"echo on, the line taken at its CR (the LF after the answer, or never)",
         {expect("?\r\n"), send("?\r1\r\n\n"), expect("A 0\r\n"), send("A 0\r0\r\n\n")},
         {"buffer='1'\nbuffer='0'\n", resumed},
         0,
         "?\r\nA 0\r\n"},
        {"part of a command line left behind",
         {expect("?\r\n"), send("12\r\n"), expect("A 0\r\n"), send("0\r\n")},
         {"buffer='12'\nbuffer='0'\n", resumed},
         0,
         "?\r\nA 0\r\n"},
        {"autobaud missed the first ?: the line end is an empty line to it",
         peer_script{expect("?\r\n?")} + after_first_step,
         {isp_handshake_trace(), ""},
         0,
         "?\r\n?" + rest_of_handshake},
        {"a late answer to the first ?, while the line end is on its way",
         peer_script{expect("?\r\n")} + after_first_step,
         {isp_handshake_trace(), ""},
         0,
         "?\r\n" + rest_of_handshake},
        {"the line of ? gets other text",
         {expect("?\r\n"), send("Hello\r\n")},
         {"buffer='Hello'\n" + step1, ""},
         -1,
         "?\r\n"},
        {"the line of ? gets only its echo",
         {expect("?\r\n"), send("?\r\n\r\n??\r\n??\r\n")},
         {"buffer='?"
          "?'\n" +
              step1,
          ""},
         -1,
         "?\r\n"},
        {"echo cannot be switched off",
         {expect("?\r\n"), send("1\r\n"), expect("A 0\r\n"), send("15\r\n")},
         {"buffer='1'\nbuffer='15'\n" + step4, resumed},
         -1,
         "?\r\nA 0\r\n"},
        {"part of a line that is no echo: asked again, no probe",
         {expect("?"), send("Sync")},
         {"buffer=''\n" + step1, isp_asked_again},
         -1,
         "????"},
    };
    for (const handshake_recovery &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = peer.received().size();
        EXPECT_EQ(exchange(c.script, [&] { return lpc_synchronize(&port); }), c.printed);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(peer.failure(), "");
        EXPECT_EQ(printable(peer.received().substr(before)), printable(c.received));
        reopen();
    }
}

// A chip in the middle of a "W" that an earlier run left: here its last block
// was still on its way, so the chip answers it ("OK") when "?" comes. The
// chip then asks for the block again at the filler line it takes for a
// checksum line, which shows where its block starts; the next whole line of
// filler it answers as a chip in command mode (the transfer was complete).
TEST_F(handshake, ends_a_write_that_an_earlier_run_left_unfinished) {
    // Counting from 0 to 20 makes 21 lines of 5 bytes, 105 in all, which the peer must get before
    // it answers RESEND.
    std::string probe;
    for (int line = 0; line <= 20; ++line) {
        probe += "!  \r\n";
    }
    // In uuencoding "M" announces 45 bytes, which take 60 characters, so this line is complete
    // where "!  " is cut short.
    const std::string full_line = "M" + std::string(60, ' ') + "\r\n";
    // The expected trace holds only the first "OK" and the final "0": the RESEND and 12 replies
    // steer the search without being printed.
    const printed_text printed = exchange(
        {expect("?"), send("OK\r\n"), expect(probe), send("RESEND\r\n"), expect("!  \r\n"),
         send("RESEND\r\n"), expect(full_line), send("12\r\n"), expect("A 0\r\n"), send("0\r\n")},
        [&] { return lpc_synchronize(&port); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, (printed_text{"buffer='OK'\nbuffer='0'\n",
                                     "An earlier run left the chip in the middle of a transfer: "
                                     "ended it; carrying on without a reset.\n"}));
}

// Filler that the chip took as commands after the transfer's end, beyond
// the line that showed it: their answers are dropped before "A 0".
TEST_F(handshake, drops_the_answers_to_more_filler_before_switching_echo_off) {
    std::string probe;
    for (int line = 0; line <= 20; ++line) {
        probe += "!  \r\n";
    }
    const std::string full_line = "M" + std::string(60, ' ') + "\r\n";
    const printed_text printed =
        exchange({expect("?"), send("OK\r\n"), expect(probe), send("RESEND\r\n"), expect("!  \r\n"),
                  send("RESEND\r\n"), expect(full_line), send("12\r\n12\r\n1\r\n"),
                  expect("A 0\r\n"), send("0\r\n")},
                 [&] { return lpc_synchronize(&port); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed.out, "buffer='OK'\nbuffer='0'\n");
}

// Code that runs instead of the boot ROM and echoes what it gets: the search
// for an unfinished "W" stops at the first echo of its filler.
TEST(handshake_with_running_code, sends_no_more_than_a_block_of_filler_to_code_that_echoes) {
    // The answering function needs the very stream that is built from it, so it goes through a
    // pointer. The pointer must be set before the link carries its first byte, or the function
    // would follow null.
    memory_stream *echoing = nullptr;
    memory_stream link([&](const std::string &bytes) { echoing->answer(bytes); });
    echoing = &link;
    serial_port port = {};
    port.stream = link.stream();
    ASSERT_EQ(serial_open(&port, "echo"), 0);
    int result = 0;
    const printed_text printed = capture_printed([&] { result = lpc_synchronize(&port); });
    serial_close(&port);
    EXPECT_EQ(result, -1);
    EXPECT_THAT(printed.out,
                testing::EndsWith("Error: Cannot synchronize.  Try resetting chip.\n"));
    std::string probe;
    for (int line = 0; line <= 20; ++line) {
        probe += "!  \r\n";
    }
    // A single "?" goes out, as its echo comes back at once, then the end of that line and 21
    // lines of filler, and nothing more.
    EXPECT_EQ(printable(link.received()), printable("?\r\n" + probe));
}

TEST_F(handshake, recovery_on_a_quiet_port_prints_nothing) {
    port.quiet = true;
    EXPECT_EQ(exchange({expect("?\r\n"), send("1\r\n"), expect("A 0\r\n"), send("0\r\n")},
                       [&] { return lpc_synchronize(&port); }),
              "");
    EXPECT_EQ(result, 0);
}

// The run's error line says that the handshake could not go out, and why.
TEST_F(handshake, says_why_when_it_cannot_send) {
    peer.play({hang_up()});
    peer.finish();
    int synchronized = 0;
    const printed_text printed = capture_printed([&] { synchronized = lpc_synchronize(&port); });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err.rfind("Error: the handshake could not send to the chip (", 0), 0u)
        << printed.err;
    EXPECT_EQ(synchronized, -1);
}

} // namespace

// The handshake's waits are shares of the answer time-out: the real chip's at
// the default one, longer for a slow adapter, shorter for a quick test.
TEST(handshake_waits, follow_the_answer_time_out) {
    const struct {
        int answer_timeout_ms;
        int scale_num, scale_den;
    } cases[] = {{0, 1, 1}, {SERIAL_DEFAULT_TIMEOUT_MS, 1, 1}, {10000, 5, 1}, {500, 1, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer_timeout_ms);
        serial_port port = {};
        port.answer_timeout_ms = c.answer_timeout_ms;
        const lpc_handshake_waits waits = lpc_handshake_waits_of(&port);
        const lpc_handshake_waits &base = LPC_HANDSHAKE_WAITS;
        const auto scaled = [&](int ms) {
            return (ms * c.scale_num + c.scale_den - 1) / c.scale_den;
        };
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_EQ(waits.answer_ms[attempt], scaled(base.answer_ms[attempt]));
        }
        EXPECT_EQ(waits.garbled_retries, base.garbled_retries);
        EXPECT_EQ(waits.garbled_pause_ms, scaled(base.garbled_pause_ms));
        EXPECT_EQ(waits.probe_ms, scaled(base.probe_ms));
        EXPECT_EQ(waits.stale_quiet_ms, scaled(base.stale_quiet_ms));
        EXPECT_EQ(waits.stale_limit_ms, scaled(base.stale_limit_ms));
        EXPECT_EQ(waits.filler_answer_ms, scaled(base.filler_answer_ms));
        // A share never falls to nothing.
        EXPECT_EQ(serial_share_ms(&port, 0), 1);
    }
}
