// scripts/demo.sh as a user runs it on a fresh clone, on the programs of this
// build: it starts the simulated chip, shows its identity, programs the
// firmware fixture, and stops the chip on every way out, ending with the
// status of the lorva_prog run that failed.
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/interactive_process.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

const std::string demo = LORVA_SOURCE_DIR "/scripts/demo.sh";

bool exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// A build directory of its own that holds this build's programs, so that the
// demo's files (build/demo/) are the test's alone.
class demo_script : public testing::Test {
  protected:
    void SetUp() override {
        for (const char *folder : {"programmer", "sim"}) {
            const std::string built = std::string(LORVA_BINARY_DIR "/") + folder;
            ASSERT_EQ(symlink(built.c_str(), build.file(folder).c_str()), 0) << built;
        }
    }

    std::vector<std::string> arguments(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> all = {demo, "--no-build", "--build-dir", build.path()};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    std::string link() const { return build.file("demo/chip.pty"); }
    std::string prog() const { return build.file("programmer/lorva_prog"); }

    temp_dir build;
};

TEST_F(demo_script, shows_the_chip_and_programs_the_firmware_into_its_flash) {
    const process_result run = run_process("/bin/sh", arguments());
    // A simulated chip left running would keep the output open past the hang guard.
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.out << run.err;

    const std::string port = " -lpc -port " + link();
    EXPECT_THAT(run.out, HasSubstr("$ " + prog() + port + " -info\n"));
    EXPECT_THAT(run.out, HasSubstr("\nPart: 2540102b (LPC1114FHN33/301,"));
    EXPECT_THAT(run.out, HasSubstr("$ " + prog() + port +
                                   " -flash tests/fixtures/firmware/firmware.elf -verify\n"));
    EXPECT_THAT(run.out, HasSubstr("\nFlashed 600 bytes in "));
    EXPECT_FALSE(exists(link())) << "the simulated chip was not stopped";

    // The fixture at 0 with its vector table checksum, the rest erased.
    std::string expected = read_file(LORVA_SOURCE_DIR "/tests/fixtures/firmware/firmware.bin");
    expected.replace(0x1C, 4, "\xdb\xdd\xff\xef");
    expected.resize(32 * 1024, '\xff');
    EXPECT_TRUE(read_file(build.file("demo/flash.bin")) == expected)
        << "the simulated chip's flash does not hold the firmware";
    // The chip as witness: the runs did nothing that a real chip would punish.
    EXPECT_THAT(read_file(build.file("demo/chip.state")), HasSubstr("\nanomalies 0\n"));
}

TEST_F(demo_script, stops_at_the_first_failing_run_with_its_status) {
    const process_result run = run_process("/bin/sh", arguments({"-baud", "300"}));
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("Error: Unsupported baud rate 300\n"));
    EXPECT_THAT(run.out, HasSubstr("demo.sh: lorva_prog failed with exit status 1\n"));
    EXPECT_THAT(run.out, Not(HasSubstr(" -flash ")));
    EXPECT_FALSE(exists(link())) << "the simulated chip was not stopped";
}

TEST_F(demo_script, with_a_port_talks_to_that_device_and_starts_no_chip) {
    // A device that is not there stands for a board: the demo must use it.
    const std::string board = build.file("ttyUSB0");
    const process_result run = run_process("/bin/sh", arguments({"-port", board}));
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("$ " + prog() + " -lpc -port " + board + " -info\n"));
    EXPECT_THAT(run.out, HasSubstr("Error: Cannot open serial port " + board + "\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("simulated chip")));
    EXPECT_FALSE(exists(build.file("demo"))) << "a simulated chip was set up";
}

TEST_F(demo_script, a_signal_stops_the_simulated_chip_and_ends_the_demo) {
    // -term keeps the first run on the port until its input ends, so the
    // signal reaches the script while the simulated chip serves.
    interactive_process run("/bin/sh", arguments({"-term"}), interactive_process::input::pipe);
    ASSERT_TRUE(run.wait_for_output("\nTerminal on ")) << run.output();
    run.signal(SIGTERM);
    run.close_input();
    const process_result ended = run.finish();
    ASSERT_FALSE(ended.timed_out) << ended.out;
    EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.out;
    EXPECT_THAT(ended.out, Not(HasSubstr(" -flash ")));
    EXPECT_FALSE(exists(link())) << "the simulated chip was not stopped";
}

} // namespace
