// The built lorva_prog against a built simulated chip whose link fails in the
// middle of a command: the chip stops answering, answers garbage, sends an
// over-long line, refuses a block for good, or its device disappears. Every
// run ends within its time-outs with a clear error and status 1; where the
// chip still answers, a second run right after works without a reset.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
#include "tests/support/isp_script.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

// The part takes -write's 4 KB staged from the start of RAM and -flash's
// two sectors; blocks of 900 bytes make several of each.
constexpr uint32_t write_length = 4096;
constexpr uint32_t flash_length = 8192;
constexpr size_t flash_size = 65536;

struct link_case {
    const char *name;
    const char *command; // -info, -write, -flash (with -verify) or -read
    std::vector<std::string> faults;
    std::string message;          // printed by the failed run
    bool chip_still_answers;      // so a second run must work
    size_t delivered = 0;         // -read: bytes from 512 on that the failed run's file holds
    std::string alternative = ""; // another message the failed run may print instead
    bool on_stdout = false;       // the message is a fixed one, on standard output
    const char *known_anomaly = nullptr; // one the second run cannot avoid
};

std::vector<std::string> fault_options(const std::vector<std::string> &faults) {
    std::vector<std::string> options;
    for (const std::string &fault : faults) {
        options.push_back("--fault");
        options.push_back(fault);
    }
    return options;
}

// The same fault at its first `times` occurrences.
std::vector<std::string> first_times(const std::string &fault, int times) {
    std::vector<std::string> faults;
    for (int time = 1; time <= times; ++time) {
        faults.push_back(fault + "#" + std::to_string(time));
    }
    return faults;
}

// A device that disappears takes with it what was still on its way, so which
// block notices depends on timing.
const std::string device_gone = " (the device hung up)\n";

const link_case cases[] = {
    {"info_chip_stops", "-info", {"stop@K"}, isp_no_reply_hint, false},
    {"info_garbage",
     "-info",
     {"garbage@J"},
     "Error: lpc_send_command(J) error status='",
     true,
     0,
     "",
     true},
    {"info_over_long_line", "-info", {"long@K"}, "Error: read error (128)\n", true, 0, "", true},
    // The answer to "Synchronized" garbled: the chip waits for its clock
    // frequency, and takes the next run's line of "?" for it (the anomaly).
    {"info_garbled_sync_answer",
     "-info",
     {"garbage@sync2"},
     "Error: Cannot synchronize (No sync OK).  Try resetting chip.\n",
     true,
     0,
     "",
     true,
     "frequency"},
    // The device may go while the command is still on its way out.
    {"info_device_gone",
     "-info",
     {"hangup@N"},
     "Error: lpc_send_command(N) error status='' CMD_SUCCESS (0).\n",
     false,
     0,
     "Error: serial port problem\n",
     true},

    {"write_chip_stops",
     "-write",
     {"stop@wdata#2"},
     "Error: No answer to the checksum for the block at 0x00000384 (timed out)\n",
     false},
    {"write_garbage",
     "-write",
     {"garbage@wdata#2"},
     "', not OK or RESEND, for the block at 0x00000384\n",
     true},
    {"write_over_long_line",
     "-write",
     {"long@wdata#2"},
     "Error: Checksum answered 'ABCDEFGHIJ",
     true},
    {"write_block_never_accepted", "-write", first_times("damage@wdata", 4),
     "Error: Checksum not accepted after 3 retries for the block at 0x00000000\n", true},
    {"write_device_gone", "-write", {"hangup@wdata#2"}, device_gone, false},
    // A status that cannot be read may hide an accepted "W": the chip may wait
    // for its data.
    {"write_garbled_status",
     "-write",
     {"garbage@W"},
     "Error: lpc_send_command(W 268435456 4096) error status='",
     true,
     0,
     "",
     true},
    {"write_over_long_status",
     "-write",
     {"long@W"},
     "Error: read error (128)\n",
     true,
     0,
     "",
     true},

    {"flash_chip_stops",
     "-flash",
     {"stop@wdata#2"},
     "Error: No answer to the checksum for the block at 0x00001384 (timed out)\n",
     false},
    {"flash_garbage",
     "-flash",
     {"garbage@wdata#2"},
     "  flashing stopped at 0x00001000 (sector 1): sending the data failed\n",
     true},
    {"flash_over_long_line",
     "-flash",
     {"long@wdata#2"},
     "  flashing stopped at 0x00001000 (sector 1): sending the data failed\n",
     true},
    {"flash_over_long_line_in_the_read_back",
     "-flash",
     {"long@rdata#2"},
     "Error: Transfer ended early in the block at 0x00000584 (over-long line)\n",
     true},
    {"flash_device_gone", "-flash", {"hangup@wdata#2"}, device_gone, false},
    {"flash_garbled_status",
     "-flash",
     {"garbage@W"},
     "Error: flashing stopped at 0x00001000 (sector 1): the write to RAM (W) failed\n",
     true},
    {"flash_over_long_status",
     "-flash",
     {"long@W"},
     "Error: flashing stopped at 0x00001000 (sector 1): the write to RAM (W) failed\n",
     true},
    {"flash_garbled_read_back_status",
     "-flash",
     {"garbage@R"},
     "Error: flashing stopped at 0x00000200 (sector 0): the read-back (R) failed\n",
     true},

    {"read_chip_stops",
     "-read",
     {"stop@rdata#2"},
     "Error: Transfer ended early in the block at 0x00000584 (timed out)\n",
     false,
     900},
    {"read_garbage", "-read", first_times("garbage@rdata", 4),
     "Error: Checksum failure limit reached for the block at 0x00000200\n", true},
    {"read_over_long_line",
     "-read",
     {"long@rdata#2"},
     "Error: Transfer ended early in the block at 0x00000584 (over-long line)\n",
     true,
     900},
    {"read_device_gone", "-read", {"hangup@rdata#2"}, device_gone, false, 900},
    // A status that cannot be read may hide an accepted "R": the chip may be
    // sending its data.
    {"read_garbled_status",
     "-read",
     {"garbage@R"},
     "Error: lpc_send_command(R 512 4096) error status='",
     true,
     0,
     "",
     true},
    {"read_over_long_status", "-read", {"long@R"}, "Error: read error (128)\n", true, 0, "", true},
};

// True when text holds printable ASCII and line ends alone (LF, or CR LF as
// the trace shows the chip's answers): nothing a terminal would act on.
bool printable_lines(const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool line_end =
            c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (!line_end && (c < 32 || c > 126)) {
            return false;
        }
    }
    return true;
}

void PrintTo(const link_case &c, std::ostream *out) {
    *out << c.name;
}

class failing_link : public testing::TestWithParam<link_case> {
  protected:
    // Runs the case's command; `run` tells the output files apart.
    prog_run run_command(const sim_device &chip, const std::string &run) {
        const std::string command = GetParam().command;
        // A chip that fails is waited for with a shorter answer time-out than
        // the default, still many times what it takes to answer.
        std::vector<std::string> words = {"-timeout", "1000", command};
        if (command == "-write" || command == "-flash") {
            words.push_back(image);
        }
        if (command == "-flash") {
            words.push_back("-verify");
        }
        if (command == "-read") {
            words.insert(words.end(), {"512", "4096", folder.file(run + ".hex")});
        }
        // Known anomaly: -write stages its 4 KB over the boot ROM's RAM, which
        // crashes a real chip; the chip's guard is off to test the transfer.
        const char *known = GetParam().known_anomaly;
        const prog_run result =
            run_lorva_prog(chip, words, command == "-write" ? "rom_ram" : known);
        EXPECT_FALSE(result.timed_out) << run << " run of " << command;
        return result;
    }

    temp_dir folder;
    const std::string flash = folder.file("flash.bin");
    const std::string image = folder.file("image.hex");
};

TEST_P(failing_link, ends_the_command_with_status_1_and_a_clear_error) {
    const link_case &c = GetParam();
    const std::string command = c.command;
    const std::string contents = random_bytes(flash_size, 3);
    const std::string bytes = random_bytes(command == "-flash" ? flash_length : write_length, 5);
    ASSERT_TRUE(write_hex_file(image, 0, bytes));
    // Flash to read holds the contents; flash to write starts erased.
    folder.write_file("flash.bin", command == "-read" || command == "-info" ? contents : "");
    std::vector<std::string> options = {"--fast", "--part", "lpc1115", "--flash", flash};
    if (command == "-write") {
        options.push_back("--no-ram-guard");
    }
    const std::vector<std::string> faults = fault_options(c.faults);
    options.insert(options.end(), faults.begin(), faults.end());
    sim_device chip(options);

    const prog_run failed = run_command(chip, "first");
    EXPECT_EQ(failed.status, 1);
    const std::string &shown = c.on_stdout ? failed.out : failed.err;
    EXPECT_TRUE(shown.find(c.message) != std::string::npos ||
                (!c.alternative.empty() && shown.find(c.alternative) != std::string::npos))
        << shown;
    EXPECT_EQ(failed.err.find("reset it before the next run"), std::string::npos) << failed.err;
    // The chip's garbage shows as escapes.
    EXPECT_TRUE(printable_lines(failed.out)) << failed.out;
    EXPECT_TRUE(printable_lines(failed.err)) << failed.err;
    if (command == "-read") {
        // The blocks accepted before the failure are delivered, as a whole
        // file, and nothing else.
        uint32_t low = 0;
        std::string read_back;
        EXPECT_TRUE(read_hex_file(folder.file("first.hex"), &low, &read_back));
        EXPECT_EQ(read_back.size(), c.delivered);
        if (c.delivered > 0) {
            EXPECT_EQ(low, 512u);
            EXPECT_TRUE(read_back == contents.substr(512, c.delivered));
        }
    }
    if (!c.chip_still_answers) {
        // A chip that went silent or away needs a reset, as a real one would.
        EXPECT_EQ(chip.stop(), 0);
        return;
    }
    // The failed run took the chip out of any transfer it was in.
    EXPECT_TRUE(chip.wait_for_state("transfer none")) << chip.state();

    const prog_run second = run_command(chip, "second");
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    if (command == "-info") {
        EXPECT_NE(second.out.find("Part: 00050080 (LPC1115FBD48/303)\n"), std::string::npos)
            << second.out;
    }
    if (command == "-read") {
        uint32_t low = 0;
        std::string read_back;
        EXPECT_TRUE(read_hex_file(folder.file("second.hex"), &low, &read_back));
        EXPECT_EQ(low, 512u);
        EXPECT_TRUE(read_back == contents.substr(512, 4096));
    }
    EXPECT_EQ(chip.stop(), 0);
    const std::string saved = read_file(flash);
    if (command == "-write") {
        std::string expected(flash_size, '\xff');
        EXPECT_TRUE(saved == expected.replace(0, bytes.size(), bytes));
    }
    if (command == "-flash") {
        EXPECT_TRUE(saved == flash_after(bytes, 0, std::string(flash_size, '\xff')));
    }
}

INSTANTIATE_TEST_SUITE_P(every_command, failing_link, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<link_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
