// The terminal (-term) of the built program, between a user and a scripted
// chip: at a terminal (a pty that is the program's controlling terminal) and
// from a script (pipes).
#include <csignal>
#include <string>
#include <termios.h>

#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
#include "tests/support/interactive_process.h"
#include "tests/support/isp_script.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_program.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

bool is_raw(const termios &settings) {
    return (settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 &&
           (settings.c_iflag & (ICRNL | IXON)) == 0;
}

void expect_restored(const interactive_process &user) {
    const termios now = user.settings();
    const termios &before = user.initial_settings();
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    EXPECT_EQ(now.c_cflag, before.c_cflag);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    for (int index : {VINTR, VQUIT, VEOF, VMIN, VTIME}) {
        EXPECT_EQ(now.c_cc[index], before.c_cc[index]) << index;
    }
}

// The terminal alone on the chip's port, at a terminal, running in raw mode.
struct at_terminal {
    explicit at_terminal(peer_script script, std::vector<std::string> arguments = {})
        : chip(), user(lorva_prog_path, with_port(std::move(arguments)),
                       interactive_process::input::terminal) {
        chip.play(std::move(script));
        EXPECT_TRUE(user.wait_for_output("Terminal on " + chip.path() + " at 115200 baud"));
        EXPECT_TRUE(user.wait_for_settings(is_raw));
    }
    std::vector<std::string> with_port(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"-term", "-port", chip.path()});
        return arguments;
    }

    scripted_peer chip;
    interactive_process user;
};

TEST(lorva_term, copies_both_ways_at_a_terminal_until_ctrl_bracket) {
    at_terminal session({expect("ping\r\x03"), send("pong\r\n")});
    // Enter and Ctrl-C reach the chip as they are, and nothing is echoed.
    session.user.type("ping\r\x03");
    // (The terminal keeps its output settings: a line feed still ends a line.)
    ASSERT_TRUE(session.user.wait_for_output("pong\r\r\n"));
    session.user.type("\x1d"
                      "after");
    const process_result result = session.user.finish();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(session.chip.finish(), "");
    EXPECT_EQ(session.chip.received(), "ping\r\x03");
    EXPECT_EQ(result.out.find("ping"), std::string::npos) << result.out;
    expect_restored(session.user);
}

TEST(lorva_term, gives_the_terminal_back_when_a_signal_ends_it) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        at_terminal session({silent()});
        session.user.signal(number);
        const process_result result = session.user.finish();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, number);
        expect_restored(session.user);
    }
}

TEST(lorva_term, gives_the_terminal_back_when_the_link_is_lost) {
    at_terminal session({expect("x"), hang_up()});
    session.user.type("x");
    const process_result result = session.user.finish();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Error: The serial link failed: the device hung up\r\n"
                              "  Check that the adapter is still plugged in and the board "
                              "powered.\r\n"),
              std::string::npos)
        << result.out;
    expect_restored(session.user);
}

TEST(lorva_term, ends_at_the_end_of_piped_input) {
    scripted_peer chip;
    chip.play({expect("hello\r"), send("HELLO\r\n")});
    interactive_process script(lorva_prog_path, {"-term", "-baud", "9600", "-port", chip.path()},
                               interactive_process::input::pipe);
    ASSERT_TRUE(script.wait_for_output("Terminal on " + chip.path() +
                                       " at 9600 baud; Ctrl-] or the end of input ends it\n"));
    script.type("hello\r");
    ASSERT_TRUE(script.wait_for_output("HELLO\r\n"));
    script.close_input();
    const process_result result = script.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(chip.finish(), "");
    const termios line = chip.line_settings();
    EXPECT_EQ(cfgetospeed(&line), B9600);
}

TEST(lorva_term, sends_piped_input_up_to_ctrl_bracket_or_its_end) {
    const struct {
        const char *input;
        const char *sent;
    } cases[] = {
        {"abc\x1d"
         "def",
         "abc"},
        {"abc\r\ndef", "abc\r\ndef"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        scripted_peer chip;
        chip.play({expect(c.sent), silent()});
        const prog_run result = run_prog({"-term", "-port", chip.path()}, c.input);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(chip.finish(), "");
        EXPECT_EQ(chip.received(), c.sent);
    }
}

// The program's first words, sent right after the Go command's status, are
// not lost between the command and the terminal: the link stays open.
TEST(lorva_term, follows_a_run_command_on_the_same_link) {
    scripted_peer chip;
    chip.play(isp_handshake() + isp_command("U 23130", {"0"}) +
              peer_script{expect("G 512 T\n"), send("0\r\nHello from the program\r\n"),
                          expect("hi\r"), send("hi yourself\r\n")});
    interactive_process script(lorva_prog_path,
                               {"-lpc", "-run", "512", "-term", "-port", chip.path()},
                               interactive_process::input::pipe);
    ASSERT_TRUE(script.wait_for_output("Hello from the program\r\n"));
    script.type("hi\r");
    ASSERT_TRUE(script.wait_for_output("hi yourself\r\n"));
    script.close_input();
    const process_result result = script.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(chip.finish(), "");
    const std::string started = "lpc_send_command command='G 512 T'\n"
                                "buffer='0'  CMD_SUCCESS (0)\n"
                                "Terminal on " +
                                chip.path() +
                                " at 115200 baud; Ctrl-] or the end of input ends it\n"
                                "Hello from the program\r\n";
    EXPECT_NE(result.out.find(started), std::string::npos) << result.out;
}

// The program on the chip is no boot ROM: its DC1 and DC3 reach the user,
// and a DC3 does not hold what the user types, alone or after a command
// whose link honoured the boot ROM's XON/XOFF.
TEST(lorva_term, passes_dc1_and_dc3_both_ways) {
    const std::string program_says = "a\x11"
                                     "b\x13";
    const struct {
        const char *name;
        std::vector<std::string> words;
        peer_script before;
    } cases[] = {
        {"alone", {"-term"}, {}},
        {"after -run",
         {"-lpc", "-run", "512", "-term"},
         isp_handshake() + isp_command("U 23130", {"0"}) + isp_go("512", {"0"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer chip;
        chip.play(c.before + peer_script{expect("go"), send(program_says), expect("typed\x13")});
        std::vector<std::string> arguments = c.words;
        arguments.insert(arguments.end(), {"-port", chip.path()});
        interactive_process script(lorva_prog_path, arguments, interactive_process::input::pipe);
        ASSERT_TRUE(script.wait_for_output("Terminal on "));
        script.type("go");
        ASSERT_TRUE(script.wait_for_output(program_says));
        script.type("typed\x13");
        script.close_input();
        const process_result result = script.finish();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(chip.finish(), "");
    }
}

// -info reads only the first of the unique ID's four words; the others must
// not show in the terminal after it as if the chip had just said them.
TEST(lorva_term, follows_info_without_the_rest_of_the_unique_id) {
    const sim_device chip({});
    const prog_run result = run_lorva_prog(chip.path(), {"-info", "-term"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("UART ISP UID: 0x04d2162e\n"), std::string::npos) << result.out;
    const size_t terminal = result.out.find("Terminal on " + chip.path());
    ASSERT_NE(terminal, std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(result.out.find('\n', terminal) + 1), "");
}

TEST(lorva_term, does_not_start_after_a_failed_command) {
    scripted_peer chip;
    chip.play({expect("?"), send("?\r\n"), silent()});
    const prog_run result = run_prog({"-lpc", "-info", "-term", "-port", chip.path()}, "typed");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.find("Terminal on"), std::string::npos);
    chip.finish();
    // The handshake's "?", then the pings of the search for a RAM loader
    // left running; nothing typed.
    EXPECT_EQ(chip.received().rfind("????", 0), 0u) << chip.received();
    EXPECT_EQ(chip.received().find("typed"), std::string::npos) << chip.received();
}

// The firmware fixture greets after a reset and echoes what it gets;
// the terminal shows both, at a terminal ending with Ctrl-] and from a script
// at the end of its input.
TEST(lorva_term, shows_the_firmware_of_the_simulated_chip) {
    for (const auto kind :
         {interactive_process::input::terminal, interactive_process::input::pipe}) {
        const bool at_terminal = kind == interactive_process::input::terminal;
        SCOPED_TRACE(at_terminal ? "terminal" : "pipe");
        const temp_dir files;
        sim_program chip({"--fast", "--flash", write_valid_flash(files)});
        const sim_witness witness(chip.process());
        interactive_process user(lorva_prog_path, {"-term", "-port", chip.device()}, kind);
        ASSERT_TRUE(user.wait_for_output("Terminal on " + chip.device()));
        if (at_terminal) {
            ASSERT_TRUE(user.wait_for_settings(is_raw));
        }
        EXPECT_EQ(chip.control("reset"), "ok");
        // (At a terminal its output settings turn the line feed into CR LF.)
        EXPECT_TRUE(user.wait_for_output("lorva firmware fixture running\r"));
        user.type("echo me");
        EXPECT_TRUE(user.wait_for_output("echo me"));
        if (at_terminal) {
            user.type("\x1d");
        } else {
            user.close_input();
        }
        const process_result result = user.finish();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
        witness.expect_clean(result.status == 0, "lorva_prog -term");
        if (at_terminal) {
            expect_restored(user);
            // The echo ended no line; the shell's prompt gets a line of its own.
            EXPECT_TRUE(result.out.ends_with("echo me\r\n")) << result.out;
        }
    }
}

// "-flash" and "-term" in one run: the terminal goes on on the link that
// programmed the chip, and shows the new program once the chip is reset.
TEST(lorva_term, follows_flash_on_the_simulated_chip) {
    const temp_dir files;
    sim_program chip({"--fast", "--flash", files.file("flash.bin")});
    const sim_witness witness(chip.process());
    interactive_process script(lorva_prog_path,
                               {"-lpc", "-flash",
                                LORVA_SOURCE_DIR "/tests/fixtures/firmware/firmware.hex", "-term",
                                "-port", chip.device()},
                               interactive_process::input::pipe);
    ASSERT_TRUE(script.wait_for_output("Terminal on " + chip.device()));
    EXPECT_EQ(chip.control("reset"), "ok");
    EXPECT_TRUE(script.wait_for_output(fixture_greeting));
    script.close_input();
    const process_result result = script.finish();
    EXPECT_EQ(result.status, 0);
    witness.expect_clean(result.status == 0, "lorva_prog -flash -term");
    EXPECT_EQ(chip.control("state"), "ok running");
}

} // namespace
