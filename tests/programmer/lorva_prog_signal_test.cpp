// The built lorva_prog stopped by a signal, or by a closed pipe, in the middle
// of a transfer with the built simulated chip, paced so that a transfer takes
// long enough to be hit. The run takes the transfer to its end, says where it
// stopped and ends by the signal; the chip is left in command mode, so that
// the next run works without a reset, and the chip saw nothing that a real
// boot ROM would punish.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
#include "tests/support/interactive_process.h"
#include "tests/support/process_runner.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr uint32_t image_length = 8192; // two sectors: two transfers of 4 KB
constexpr uint32_t read_count = 8192;
constexpr size_t flash_size = 32768;

// lorva_prog -lpc -port on the chip's device, then words.
std::vector<std::string> prog_arguments(const sim_device &chip,
                                        const std::vector<std::string> &words) {
    std::vector<std::string> arguments = {"-lpc", "-port", chip.path()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return arguments;
}

// Runs lorva_prog with words until the chip's state shows `transfer`, then
// sends it the signal, and a second one once the first has stopped the
// transfer when `twice`, and waits for its end.
process_result signal_in_transfer(const sim_device &chip, const std::vector<std::string> &words,
                                  const std::string &transfer, int number, bool twice = false) {
    interactive_process prog(lorva_prog_path, prog_arguments(chip, words),
                             interactive_process::input::pipe);
    EXPECT_TRUE(chip.wait_for_state(transfer, 30000)) << chip.state();
    prog.signal(number);
    if (twice) {
        EXPECT_TRUE(prog.wait_for_error("Error: Stopped by "));
        prog.signal(number);
    }
    process_result result = prog.finish(60000);
    EXPECT_FALSE(result.timed_out);
    return result;
}

class stopped_run : public testing::Test {
  protected:
    temp_dir folder;
    const std::string flash = folder.file("flash.bin");
    const std::string image = folder.file("image.hex");
    const std::string out = folder.file("out.hex");
    const std::string bytes = random_bytes(image_length, 7);

    void SetUp() override { ASSERT_TRUE(write_hex_file(image, 0, bytes)); }

    // -flash on the chip after a stopped run: it must work at once, and the
    // chip must see nothing it would punish.
    void expect_next_flash_works(const sim_device &chip) {
        const prog_run next = run_lorva_prog(chip, {"-flash", image});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
    }
};

struct signal_case {
    int number;
    const char *name;
};

class stopped_in_a_w : public stopped_run, public testing::WithParamInterface<signal_case> {};

TEST_P(stopped_in_a_w, a_signal_in_the_middle_of_a_w_ends_it_with_filler_and_copies_nothing) {
    const signal_case &c = GetParam();
    sim_device chip({"--flash", flash});
    const sim_witness witness(chip);
    const process_result stopped =
        signal_in_transfer(chip, {"-flash", image}, "transfer write", c.number);
    EXPECT_EQ(stopped.signal, c.number) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr(std::string("Error: Stopped by ") + c.name + " at 0x0000"));
    EXPECT_THAT(
        stopped.err,
        HasSubstr(std::string("  flashing stopped at 0x00001000 (sector 1) by ") + c.name + "\n"));
    // Out of the transfer, and nothing done that a real chip would punish.
    EXPECT_TRUE(chip.wait_for_state("transfer none", 1000)) << chip.state();
    EXPECT_EQ(witness.recorded(), "");
    expect_next_flash_works(chip);
    chip.stop();
    EXPECT_TRUE(read_file(flash) == flash_after(bytes));
}

void PrintTo(const signal_case &c, std::ostream *out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(every_signal, stopped_in_a_w,
                         testing::Values(signal_case{SIGINT, "SIGINT"},
                                         signal_case{SIGTERM, "SIGTERM"},
                                         signal_case{SIGHUP, "SIGHUP"}),
                         [](const testing::TestParamInfo<signal_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(stopped_run, a_signal_in_the_middle_of_an_r_reads_it_to_its_end_and_keeps_the_file) {
    folder.write_file("flash.bin", random_bytes(flash_size, 9));
    folder.write_file("out.hex", "precious\n");
    sim_device chip({"--flash", flash});
    const sim_witness witness(chip);
    const process_result stopped = signal_in_transfer(
        chip, {"-read", "512", std::to_string(read_count), out}, "transfer read", SIGINT);
    EXPECT_EQ(stopped.signal, SIGINT) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr("Error: Stopped by SIGINT at 0x00000"));
    EXPECT_THAT(stopped.err, HasSubstr("Kept " + out + " as it was"));
    EXPECT_TRUE(chip.wait_for_state("transfer none", 1000)) << chip.state();
    EXPECT_EQ(witness.recorded(), "");
    EXPECT_EQ(read_file(out), "precious\n");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"flash.bin", "image.hex", "out.hex"}));

    const prog_run next = run_lorva_prog(chip, {"-read", "512", "64", out});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
}

TEST_F(stopped_run, a_second_signal_ends_the_run_at_once_and_leaves_no_temporary_file) {
    folder.write_file("flash.bin", random_bytes(flash_size, 9));
    folder.write_file("out.hex", "precious\n");
    // At 9600 baud the rest of the transfer would take seconds.
    sim_device chip({"--flash", flash});
    const process_result stopped =
        signal_in_transfer(chip, {"-baud", "9600", "-read", "512", std::to_string(read_count), out},
                           "transfer read", SIGINT, true);
    EXPECT_EQ(stopped.signal, SIGINT);
    // Ended before the chip finished sending.
    EXPECT_THAT(chip.state(), HasSubstr("\ntransfer read\n"));
    EXPECT_EQ(read_file(out), "precious\n");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"flash.bin", "image.hex", "out.hex"}));
}

// -fast talks to the RAM loader, not the boot ROM: it stops between two
// chunks, and the loader hands the chip back to the boot ROM's ISP.
TEST_F(stopped_run, a_signal_stops_the_ram_loader_between_two_chunks) {
    sim_device chip({"--flash", flash});
    interactive_process prog(lorva_prog_path, prog_arguments(chip, {"-flash", image, "-fast"}),
                             interactive_process::input::pipe);
    ASSERT_TRUE(prog.wait_for_output("RAM loader: "));
    prog.signal(SIGINT);
    const process_result stopped = prog.finish(60000);
    EXPECT_EQ(stopped.signal, SIGINT) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr("Error: Stopped by SIGINT at 0x0000"));
    EXPECT_THAT(stopped.err, HasSubstr("  flashing stopped at 0x0000"));
    EXPECT_THAT(stopped.err, Not(HasSubstr("Reset the board")));
    expect_next_flash_works(chip);
    chip.stop();
    EXPECT_TRUE(read_file(flash) == flash_after(bytes));
}

// A run killed in the middle of a "W": the chip sends an XOFF in front of its
// answer to the first "W", which no XON follows, so that the run is held
// there (for its answer time-out, a minute) until the kill comes, however
// late. That "W" takes the 512 bytes of sector 1, a short last block; the
// search for its end is the same as for a longer one, which the tests in
// memory take apart line by line.
class killed_run : public testing::TestWithParam<std::vector<std::string>> {
  protected:
    temp_dir folder;
    const std::string flash = folder.file("flash.bin");
    const std::string image = folder.file("image.hex");
    const std::string bytes = random_bytes(4096 + 512, 7);

    void SetUp() override { ASSERT_TRUE(write_hex_file(image, 0, bytes)); }
};

// Whatever ends the ROM's lines, and with its XON/XOFF pausing the filler,
// the search for the block's end reads the chip's answers right.
TEST_P(killed_run, the_next_run_after_one_killed_in_the_middle_of_a_w_programs_the_chip) {
    std::vector<std::string> options = {"--flash", flash, "--fault", "xoff@W"};
    options.insert(options.end(), GetParam().begin(), GetParam().end());
    sim_device chip(options);
    const process_result killed =
        signal_in_transfer(chip, {"-timeout", "60000", "-flash", image}, "transfer write", SIGKILL);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_THAT(chip.state(), HasSubstr("\ntransfer write\n"));

    const sim_witness witness(chip);
    const prog_run next = run_lorva_prog(chip.path(), {"-flash", image});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(only_recovery_anomalies(witness.recorded())) << witness.recorded();
    // And from then on all is as usual.
    const prog_run again = run_lorva_prog(chip.path(), {"-flash", image});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    chip.stop();
    EXPECT_TRUE(read_file(flash) == flash_after(bytes));
}

const std::vector<std::string> roms[] = {
    {},
    {"--line-end", "CR"},
    {"--line-end", "LFCR", "--echo", "bare"},
    // Long enough for 32 bytes to pile up at 115200 baud while the chip
    // handles a line, so that it sends XOFF.
    {"--xon-xoff", "--line-time", "3000"},
};

std::string rom_name(const testing::TestParamInfo<std::vector<std::string>> &info) {
    const char *names[] = {"crlf", "cr", "lfcr_bare_echo", "xon_xoff"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(every_rom, killed_run, testing::ValuesIn(roms), rom_name);

// What a shell runs: lorva_prog's output through head, its exit status into
// a file of its own.
process_result through_head(const sim_device &chip, const std::vector<std::string> &words,
                            int lines, const std::string &status_file) {
    std::string command = "{ \"$0\"";
    for (const std::string &argument : prog_arguments(chip, words)) {
        command += " '" + argument + "'";
    }
    command += "; echo $? > '" + status_file + "'; } | head -n " + std::to_string(lines);
    return run_process("/bin/sh", {"-c", command, lorva_prog_path});
}

TEST_F(stopped_run, a_closed_pipe_ends_the_run_as_a_signal_does) {
    const std::string status = folder.file("status");
    const struct {
        const char *name;
        std::vector<std::string> words;
        int lines;
    } cases[] = {
        // head has what it wants before the chip is contacted.
        {"head of the report", {"-flash", image}, 5},
        // The trace of the transfer fills what head wants in the middle of a W.
        {"head of the trace", {"-flash", image, "-verbose"}, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(flash.c_str());
        sim_device chip({"--flash", flash});
        const sim_witness witness(chip);
        const process_result piped = through_head(chip, c.words, c.lines, status);
        EXPECT_FALSE(piped.timed_out);
        EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), c.lines);
        EXPECT_EQ(read_file(status), std::to_string(128 + SIGPIPE) + "\n") << piped.err;
        EXPECT_THAT(piped.err, HasSubstr("Error: Stopped by SIGPIPE (the output was closed) "));
        EXPECT_TRUE(chip.wait_for_state("transfer none", 1000)) << chip.state();
        EXPECT_EQ(witness.recorded(), "");
        expect_next_flash_works(chip);
    }
}

} // namespace
