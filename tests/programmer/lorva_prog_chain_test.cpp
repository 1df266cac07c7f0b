// Everyday use as a user runs it, the built program against the built
// simulated chip: commands that chain do both steps, other pairs are refused
// before anything is done, a misspelt option beside -flash is refused,
// -quiet leaves errors, warnings and results, and the progress line stays on
// one line of a narrow terminal. -boot and -control go through a preload
// library that carries the pty's modem-line changes to the chip's pins.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
#include "tests/support/interactive_process.h"
#include "tests/support/process_runner.h"
#include "tests/support/sim_program.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

const std::string fixtures = LORVA_SOURCE_DIR "/tests/fixtures/firmware/";
const std::string firmware = fixtures + "firmware.elf";
const std::string bridge = LORVA_BINARY_DIR "/tests/tools/liblorva_modem_bridge.so";

const std::string isp_note = "The chip is still in ISP mode: reset it (or add -boot with "
                             "-control) to start the new code.\n";
const std::string into_isp = "Resetting the chip into ISP mode (RESET on DTR, ISP on RTS)\n";
const std::string to_program = "Resetting the chip to start its program (RESET on DTR, ISP on "
                               "RTS)\n";
// The pins as the bridge moved them: into ISP mode, then into the program.
const std::string isp_entry = "ISP low\nRESET low\nRESET high\nISP high\n";
const std::string program_start = "RESET low\nRESET high\n";

// The simulated chip on a board whose RESET and ISP pins hang on the
// adapter's DTR and RTS, its flash and state in files.
class board : public testing::Test {
  protected:
    // paced: the chip takes the line's time for every byte, so that a
    // signal can strike in the middle of a run.
    explicit board(const std::string &flash_contents = "", bool paced = false)
        : flash_(flash_contents.empty() ? files_.file("flash.bin")
                                        : files_.write_file("flash.bin", flash_contents)),
          chip_(sim_board_options(flash_, files_.file("state.txt"), paced)) {}

    // /usr/bin/env's arguments for lorva_prog -lpc -port <chip> words, its
    // DTR and RTS wired to the chip's pins (wiring: "", "inverted", "swapped"
    // or both).
    std::vector<std::string> bridged(const std::vector<std::string> &words,
                                     const std::string &wiring = "") {
        const char *asan = getenv("ASAN_OPTIONS");
        std::vector<std::string> arguments = {"LD_PRELOAD=" + bridge,
                                              "LORVA_MODEM_BRIDGE=" + chip_.socket_path(),
                                              "LORVA_MODEM_BRIDGE_LOG=" + files_.file("pins.log"),
                                              "LORVA_MODEM_BRIDGE_WIRING=" + wiring,
                                              std::string("ASAN_OPTIONS=") +
                                                  (asan != nullptr ? std::string(asan) + ":" : "") +
                                                  "verify_asan_link_order=0",
                                              lorva_prog_path,
                                              "-lpc",
                                              "-port",
                                              chip_.device()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        files_.write_file("pins.log", "");
        return arguments;
    }

    // lorva_prog -lpc -port <chip> words, wired as bridged() wires it.
    prog_run run(const std::vector<std::string> &words, const std::string &wiring = "") {
        const std::vector<std::string> arguments = bridged(words, wiring);
        const sim_witness witness(chip_.process());
        const prog_run result = split_banner(run_process("/usr/bin/env", arguments));
        EXPECT_FALSE(result.timed_out) << quoted_arguments(words);
        witness.expect_clean(result.status == 0, "lorva_prog " + quoted_arguments(words));
        return result;
    }

    std::string pins() const { return read_file(files_.file("pins.log")); }
    std::string flash() const { return read_file(flash_); }
    std::string state() const { return read_file(files_.file("state.txt")); }
    std::string chip_state() { return chip_.control("state"); }
    const std::string &device() const { return chip_.device(); }

    temp_dir files_;
    std::string flash_;
    sim_program chip_;
};

class used_board : public board {
  protected:
    used_board() : board(random_bytes(32768, 11)) {}
};

TEST_F(used_board, erase_then_flash_erases_all_of_the_flash_and_programs_the_file) {
    const std::string application = random_bytes(3000, 12);
    const std::string file = files_.write_file("application.bin", application);
    const prog_run result = run({"-erase", "-flash", file, "-addr", "0x2000"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("\nErased sectors 0 to 7 (32 KB)\nProgramming "));
    EXPECT_EQ(flash(), flash_after(application, 0x2000));
    EXPECT_EQ(result.err, isp_note);
}

TEST_F(board, flash_then_run_starts_the_code_at_the_address_on_the_same_link) {
    // A routine that greets on UART0 and echoes, position independent: here
    // it runs from flash at 0x1000.
    uint32_t address = 0;
    std::string routine;
    ASSERT_TRUE(read_hex_file(fixtures + "ram_echo.hex", &address, &routine));
    const std::string file = files_.write_file("routine.bin", routine);
    // In either order on the line: programming comes first, and a terminal
    // after both shows what the routine says.
    for (const auto &words :
         {std::vector<std::string>{"-flash", file, "-addr", "0x1000", "-run", "4096", "-term"},
          std::vector<std::string>{"-run", "4096", "-term", "-flash", file, "-addr", "0x1000"}}) {
        SCOPED_TRACE(quoted_arguments(words));
        const prog_run result = run(words);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("\nFlashed 72 bytes in "));
        EXPECT_THAT(result.out, HasSubstr("\nStarted the code at 4096 (0x00001000) in Thumb mode\n"
                                          "Terminal on "));
        EXPECT_THAT(result.out, HasSubstr("RAM routine running"));
        EXPECT_EQ(result.err, "");
        EXPECT_THAT(state(), HasSubstr("reason started by G 4096 T\n"));
        EXPECT_EQ(pins(), "");
        // Back into ISP mode for the next round.
        EXPECT_EQ(chip_.control("isp low"), "ok");
        EXPECT_EQ(chip_.control("reset"), "ok");
        EXPECT_EQ(chip_.control("isp high"), "ok");
    }
}

// -control resets the chip into ISP mode first; -boot resets it with ISP high
// afterwards, so the boot ROM starts the new code from its vectors.
TEST_F(board, flash_then_boot_starts_the_new_code_through_the_control_lines) {
    const struct {
        std::vector<std::string> options;
        std::string wiring;
        std::string lines;
    } wirings[] = {
        {{}, "", "RESET on DTR, ISP on RTS"},
        {{"-control-invert"}, "inverted", "RESET on DTR, ISP on RTS"},
        {{"-control-swap"}, "swapped", "RESET on RTS, ISP on DTR"},
    };
    for (const auto &wiring : wirings) {
        SCOPED_TRACE(wiring.wiring);
        std::vector<std::string> words = {"-control", "-flash", firmware, "-boot"};
        words.insert(words.end(), wiring.options.begin(), wiring.options.end());
        const prog_run result = run(words, wiring.wiring);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "Resetting the chip into ISP mode (" + wiring.lines +
                                  ")\nResetting the chip to start its program (" + wiring.lines +
                                  ")\n");
        EXPECT_EQ(pins(), isp_entry + program_start);
        EXPECT_EQ(chip_state(), "ok running");
        EXPECT_THAT(state(), HasSubstr("reason valid code in flash\n"));
    }
    // A terminal after it shows what the new program says first.
    const prog_run result = run({"-control", "-flash", firmware, "-boot", "-term"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Terminal on " + device()));
    EXPECT_THAT(result.out, HasSubstr(fixture_greeting));
}

TEST_F(board, boot_alone_restarts_the_code_in_flash) {
    ASSERT_EQ(run({"-flash", firmware}).status, 0);
    EXPECT_EQ(chip_state(), "ok isp");
    const prog_run result = run({"-control", "-boot"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, to_program);
    EXPECT_EQ(pins(), program_start);
    EXPECT_EQ(chip_state(), "ok running");
    // Without -control there is no sound way to start the code from its vectors.
    const prog_run refused = run({"-boot"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: -boot needs -control")) << refused.err;
}

// -fast is an option of -flash: it chains as -flash does, honours -quiet, and
// after it the RAM loader's own reset starts the code without -control.
TEST_F(used_board, fast_chains_as_flash_does) {
    const std::string application = random_bytes(3000, 14);
    const std::string file = files_.write_file("application.bin", application);
    const prog_run erased = run({"-quiet", "-erase", "-flash", file, "-addr", "0x2000", "-fast"});
    EXPECT_EQ(erased.status, 0) << erased.err;
    EXPECT_TRUE(
        std::regex_match(erased.banner + erased.out,
                         std::regex(R"(Flashed 3000 bytes in [0-9.]+ s \([0-9.]+ KB/s\)\n)")))
        << erased.banner + erased.out;
    EXPECT_EQ(erased.err, "");
    EXPECT_EQ(flash(), flash_after(application, 0x2000));

    // -run: the ISP that the loader handed the chip back to is synchronised
    // again for "U" and "G".
    uint32_t address = 0;
    std::string routine;
    ASSERT_TRUE(read_hex_file(fixtures + "ram_echo.hex", &address, &routine));
    const std::string echo = files_.write_file("routine.bin", routine);
    const prog_run started =
        run({"-flash", echo, "-addr", "0x1000", "-fast", "-run", "4096", "-term"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_THAT(started.out, HasSubstr("\nStarted the code at 4096 (0x00001000) in Thumb mode\n"
                                       "Terminal on "));
    EXPECT_THAT(started.out, HasSubstr("RAM routine running"));
    EXPECT_EQ(started.err, "");
    EXPECT_THAT(state(), HasSubstr("reason started by G 4096 T\n"));
    chip_.control("isp low");
    chip_.control("reset");
    chip_.control("isp high");

    // -boot without -control: the loader's system reset, the pins untouched;
    // the terminal after it hears the new program at the ISP's rate.
    const prog_run booted = run({"-flash", firmware, "-fast", "-boot", "-term"});
    EXPECT_EQ(booted.status, 0) << booted.err;
    EXPECT_EQ(booted.err, "Starting the code: a system reset from the RAM loader (the chip runs it "
                          "when its ISP pin is high)\n");
    EXPECT_THAT(booted.out, HasSubstr(fixture_greeting));
    EXPECT_EQ(pins(), "");
    EXPECT_EQ(chip_state(), "ok running");
    EXPECT_THAT(state(), HasSubstr("reason valid code in flash\n"));

    // With -control, -boot resets through the lines as after -flash.
    const prog_run controlled = run({"-control", "-flash", firmware, "-fast", "-boot"});
    EXPECT_EQ(controlled.status, 0) << controlled.err;
    EXPECT_EQ(controlled.err, into_isp + to_program);
    EXPECT_EQ(pins(), isp_entry + program_start);
    EXPECT_EQ(chip_state(), "ok running");
}

// Every pair of commands that is not a chain is refused before the port is
// even opened (it does not exist here).
TEST(command_pairs, that_do_not_chain_are_refused_before_anything_is_done) {
    const std::vector<std::vector<std::string>> commands = {
        {"-info"},     {"-read", "0", "4", "out.hex"}, {"-write", firmware},
        {"-run", "0"}, {"-flash", firmware},           {"-erase"},
        {"-boot"},
    };
    const auto own = [](const std::string &word) {
        return word == "-flash" || word == "-erase" || word == "-boot";
    };
    const auto chained = [](const std::string &a, const std::string &b) {
        const std::string pair = a < b ? a + " " + b : b + " " + a;
        return pair == "-erase -flash" || pair == "-flash -run" || pair == "-boot -flash";
    };
    int refused = 0;
    for (size_t a = 0; a < commands.size(); ++a) {
        for (size_t b = a + 1; b < commands.size(); ++b) {
            const std::string first = commands[a][0];
            const std::string second = commands[b][0];
            if ((!own(first) && !own(second)) || chained(first, second)) {
                continue;
            }
            std::vector<std::string> words = {"-control"};
            words.insert(words.end(), commands[a].begin(), commands[a].end());
            words.insert(words.end(), commands[b].begin(), commands[b].end());
            SCOPED_TRACE(quoted_arguments(words));
            const prog_run result = run_lorva_prog("/nonexistent/ttyUSB9", words);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(result.err.starts_with("Error: " + first + " and " + second)) << result.err;
            EXPECT_THAT(result.err, HasSubstr("\n  Commands that chain: "));
            ++refused;
        }
    }
    EXPECT_EQ(refused, 12);
}

TEST_F(board, a_misspelt_option_beside_flash_is_refused_before_the_chip_is_touched) {
    for (const auto &words : {std::vector<std::string>{"-verfy", "-flash", firmware},
                              std::vector<std::string>{"-flash", firmware, "-verfy"}}) {
        SCOPED_TRACE(quoted_arguments(words));
        const prog_run result = run(words);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: unknown option -verfy\n"
                              "  -h lists the options; name a file that begins with - as "
                              "./-verfy.\n");
        EXPECT_THAT(state(), HasSubstr("handshake autobaud\n"));
    }
}

TEST_F(board, the_fixed_commands_run_the_last_one_and_warn_of_the_one_dropped) {
    const prog_run result = run({"-run", "0", "-info"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("\nBoot code version: 1.7\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("G 0 T")));
    EXPECT_EQ(result.err, "Warning: -run was dropped: the later -info replaces it\n");
}

// No banner, no trace, no report: what a script or a Makefile wants to see.
TEST_F(board, quiet_leaves_errors_warnings_and_the_results) {
    const std::string identity = "Part: 2540102b (LPC1114FHN33/301,LPC1114FHN33/302,"
                                 "LPC1114FHI33/302,LPC1114FBD48/301,LPC1114FBD48/302,"
                                 "LPC11D14FBD100/302)\nBoot code version: 1.7\n"
                                 "UART ISP UID: 0x04d2162e\n";
    const struct {
        std::vector<std::string> words;
        std::string out; // a regular expression
        std::string err;
        int status;
    } cases[] = {
        {{"-quiet", "-info"},
         std::regex_replace(identity, std::regex(R"([()/.])"), R"(\$&)"),
         "",
         0},
        // The chip is still in command mode now; the note that says so is left out.
        {{"-info", "-quiet"},
         std::regex_replace(identity, std::regex(R"([()/.])"), R"(\$&)"),
         "",
         0},
        {{"-quiet", "-flash", firmware, "-verify"},
         R"(Flashed 600 bytes in [0-9.]+ s \([0-9.]+ KB/s\)\n)",
         "",
         0},
        {{"-quiet", "-erase"}, R"(Done in [0-9.]+ s\n)", "", 0},
        {{"-quiet", "-run", "0x10"},
         "",
         "Warning: -run: 0x10 was read as 0: these numbers are "
         "decimal\n",
         0},
        {{"-quiet", "-read", "0", "6", files_.file("out.hex")},
         R"(Error: lpc_send_command\(R 0 6\) error status='6' COUNT_ERROR \(6\)\.\n)",
         "Error: the chip did not read 6 bytes from 0x00000000 (R)\n"
         "  -read takes a count that is a multiple of 4 (the chip reads whole words), not 6.\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.words));
        const prog_run result = run(c.words);
        // No banner: all of standard output is in what the split took for one.
        const std::string printed = result.banner + result.out;
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(std::regex_match(printed, std::regex(c.out))) << printed;
        EXPECT_EQ(result.err, c.err);
        if (state().find("state isp\n") == std::string::npos) { // after -run: back to the boot ROM
            chip_.control("isp low");
            chip_.control("reset");
            chip_.control("isp high");
        }
    }
}

// The bar on a terminal 40 columns wide: redrawn in place with every block,
// the read-back a phase of its own, and never wider than the terminal.
TEST_F(board, the_progress_line_stays_on_one_line_of_a_narrow_terminal) {
    const std::string file = files_.write_file("application.bin", random_bytes(12000, 13));
    const sim_witness witness(chip_.process());
    interactive_process user(
        lorva_prog_path, {"-lpc", "-port", device(), "-flash", file, "-addr", "0x1000", "-verify"},
        interactive_process::input::terminal, 40);
    const process_result result = user.finish();
    witness.expect_clean(result.status == 0, "lorva_prog -flash at a terminal");
    ASSERT_EQ(result.status, 0) << result.out;
    // What the terminal shows between carriage returns, line ends and the
    // clearing of the rest of a line.
    std::vector<std::string> programming;
    std::vector<std::string> verifying;
    const std::regex breaks(R"(\r|\n|\x1b\[K)");
    for (std::sregex_token_iterator piece(result.out.begin(), result.out.end(), breaks, -1), end;
         piece != end; ++piece) {
        const std::string text = *piece;
        if (text.starts_with("Programming [")) {
            programming.push_back(text);
        } else if (text.starts_with("Verifying   [")) {
            verifying.push_back(text);
        }
    }
    for (const auto *phase : {&programming, &verifying}) {
        ASSERT_FALSE(phase->empty()) << result.out;
        for (const std::string &line : *phase) {
            EXPECT_LE(line.size(), 39u) << line;
        }
        EXPECT_TRUE(phase->back().ends_with("100%")) << phase->back();
    }
    // 12000 bytes go in blocks of 900 at most, in three chunks: at least 14
    // steps after the first drawing.
    EXPECT_GE(programming.size(), 15u) << result.out;
    EXPECT_GE(verifying.size(), 14u) << result.out;
    EXPECT_THAT(result.out, Not(HasSubstr("  0x00001000  4096 bytes")));
}

class paced_board : public board {
  protected:
    paced_board() : board(random_bytes(32768, 11), true) {}
};

// -control recovers a lost link to the RAM loader by a reset into ISP, but a
// run stopped on purpose is not recovered: sector 0 of the old code, erased
// first, is said to hold no valid code, as without -control.
TEST_F(paced_board, a_signal_in_a_fast_run_says_that_sector_0_holds_no_valid_code) {
    const std::string file = files_.write_file("image.bin", random_bytes(8192, 7));
    interactive_process prog("/usr/bin/env", bridged({"-control", "-flash", file, "-fast"}),
                             interactive_process::input::pipe);
    ASSERT_TRUE(prog.wait_for_output("RAM loader: "));
    prog.signal(SIGINT);
    const process_result stopped = prog.finish(60000);
    EXPECT_EQ(stopped.signal, SIGINT) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr("  flashing stopped at 0x0000"));
    EXPECT_THAT(stopped.err, HasSubstr("  Sector 0 holds no valid code yet, so the chip starts in "
                                       "ISP mode after a reset; run -flash again.\n"));
}

} // namespace
