// Every way a boot ROM echoes while echo is on (lorva_sim --echo and
// --lone-lf): each command of lorva_prog against the built simulated chip in
// that form, one run after another on the same chip, so that every run but
// the first finds it still synchronised from the run before. The chip is the
// witness of every run that succeeds.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
#include "tests/support/flash_chip.h"
#include "tests/support/isp_script.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thumb_routines.h"

namespace {

using testing::HasSubstr;

struct echo_row {
    const char *name;
    std::vector<std::string> options;
};

void PrintTo(const echo_row &row, std::ostream *out) {
    *out << row.name;
}

class echo_forms : public testing::TestWithParam<echo_row> {};

TEST_P(echo_forms, every_command_works_and_traces_the_handshake_as_ever) {
    const temp_dir files;
    flash_chip chip(GetParam().options);
    const auto run = [&](const std::vector<std::string> &words) {
        const prog_run result = run_on_chip(chip.device(), words);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        return result;
    };

    // The first run meets the chip fresh from reset: the whole handshake,
    // with its four trace lines exactly.
    const prog_run first = run({"-info"});
    const std::string handshake = isp_handshake_trace();
    ASSERT_EQ(first.out.substr(0, handshake.size()), handshake) << first.out;
    EXPECT_EQ(first.err, "");
    // The second finds it synchronised, echo off: the line of "?" gets its
    // status, echo goes off again, and the rest is the same.
    const prog_run second = run({"-info"});
    EXPECT_EQ(second.out, "buffer='1'\nbuffer='0'\n" + first.out.substr(handshake.size()));
    EXPECT_EQ(second.err, "The chip was still in ISP command mode; carrying on without a reset.\n");

    const std::string image = random_bytes(6000, 31);
    const std::string image_file = files.write_file("image.bin", image);
    EXPECT_THAT(run({"-flash", image_file, "-verify"}).out,
                HasSubstr("Verified 0x00000200 to 0x0000176f by reading it back"));
    const std::string read_file_name = files.file("read.hex");
    run({"-read", "512", "5000", read_file_name});
    uint32_t address = 0;
    std::string bytes;
    EXPECT_TRUE(read_hex_file(read_file_name, &address, &bytes));
    EXPECT_EQ(address, 512u);
    EXPECT_TRUE(bytes == image.substr(512, 5000)) << "the bytes read back";

    // The RAM loader, started by "G", is left no byte of that line on the
    // link (the chip as witness records one: go_line_end).
    run({"-flash", files.write_file("fast.bin", random_bytes(9000, 32)), "-fast"});

    run({"-erase"});
    const std::string abcd = files.file("abcd.hex");
    ASSERT_TRUE(write_hex_file(abcd, 0, "abcd"));
    run({"-write", abcd});

    // Code at 512 that prints, and stays.
    std::string flash(512, '\xff');
    const std::vector<uint8_t> routine = routines::hello();
    flash.append(routine.begin(), routine.end());
    run({"-flash", files.write_file("routine.bin", flash)});
    const prog_run started = run({"-run", "512"});
    EXPECT_THAT(started.out, HasSubstr("command='G 512 T'\nbuffer='0'  CMD_SUCCESS (0)\n"));
    EXPECT_THAT(chip.state(), HasSubstr("state running\n"));
    EXPECT_FLASH(chip.saved_flash(), flash_after(flash));
}

// The rows: forms A, B and C, and form C with a lone LF echoed as CR LF or as
// LF LF (the LF after a CR is one to it).
INSTANTIATE_TEST_SUITE_P(
    every_form, echo_forms,
    testing::Values(echo_row{"A", {"--echo", "A"}}, echo_row{"B", {"--echo", "B"}},
                    echo_row{"C", {"--echo", "C"}},
                    echo_row{"lone_LF_as_CR_LF", {"--echo", "C", "--lone-lf", "CRLF"}},
                    echo_row{"lone_LF_as_LF_LF", {"--echo", "C", "--lone-lf", "LFLF"}}),
    [](const testing::TestParamInfo<echo_row> &info) { return std::string(info.param.name); });

} // namespace
