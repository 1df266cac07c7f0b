// What a run of the built lorva_prog leaves behind when something fails: a
// chip that starts only code compared equal to the image, and exactly one
// "Error:" line for every status 1 (none for status 0).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/loader_file.h"
#include "common/memory.h"
#include "tests/support/end_to_end.h"
#include "tests/support/flash_chip.h"
#include "tests/support/hex_record.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Status 1 with exactly one error line, status 0 with none.
void expect_one_error_line_per_failure(const prog_run &run) {
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    EXPECT_EQ(error_lines(run), run.status == 0 ? 0 : 1) << run.out << run.err;
}

// An image and the path that programs it.
struct weak_cell_case {
    const char *name;
    bool holes; // sector 0 in five chunks, not one
    bool fast;
    bool verify;
};

void PrintTo(const weak_cell_case &c, std::ostream *out) {
    *out << c.name;
}

class weak_cell : public testing::TestWithParam<weak_cell_case> {};

// A flash cell that gives way after the compare of its copy (damage@copy: its
// bit reads inverted from the next copy or erase on), at every copy of an
// image: when the run ends, a valid vector checksum stands only over the
// image. A failure after the vector block went in erases sector 0 again.
TEST_P(weak_cell, at_any_copy_never_leaves_a_valid_checksum_over_other_bytes) {
    const weak_cell_case &c = GetParam();
    // One chunk for sector 0, its vector block the last of 6 copies; or
    // sector 0 in five chunks around a copy unit of 0xFF, after sector 1:
    // 8 copies.
    std::string image = random_bytes(c.holes ? 8192 : 4096, 40);
    if (c.holes) {
        image.replace(0x600, 256, std::string(256, '\xff'));
    }
    const int copies = c.holes ? 8 : 6;
    // Without -verify nothing reads sector 1 back after the next copy: only
    // the copies of sector 0 are in reach.
    const int first = c.holes && !c.verify ? 2 : 1;
    for (int copy = first; copy <= copies; ++copy) {
        SCOPED_TRACE("damage@copy#" + std::to_string(copy));
        flash_chip chip({"--fault", "damage@copy#" + std::to_string(copy)});
        temp_dir files;
        std::vector<std::string> words = {"-flash", files.write_file("image.bin", image)};
        if (c.fast) {
            words.push_back("-fast");
        }
        if (c.verify) {
            words.push_back("-verify");
        }
        const prog_run run = run_lorva_prog(chip.device(), words);
        expect_one_error_line_per_failure(run);
        const std::string flash = chip.saved_flash();
        const std::string expected = flash_after(image);
        if (run.status == 0 || vector_sum(flash) == 0) {
            EXPECT_FLASH(flash, expected) << run.err;
        }
        if (run.status != 0 && flash != expected) {
            EXPECT_NE(vector_sum(flash), 0u);
            EXPECT_THAT(run.err, HasSubstr("starts in ISP mode after a reset"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(both_paths, weak_cell,
                         testing::Values(weak_cell_case{"one_chunk", false, false, false},
                                         weak_cell_case{"one_chunk_verify", false, false, true},
                                         weak_cell_case{"one_chunk_fast", false, true, false},
                                         weak_cell_case{"one_chunk_fast_verify", false, true, true},
                                         weak_cell_case{"five_chunks", true, false, false},
                                         weak_cell_case{"five_chunks_verify", true, false, true},
                                         weak_cell_case{"five_chunks_fast", true, true, false},
                                         weak_cell_case{"five_chunks_fast_verify", true, true,
                                                        true}),
                         [](const testing::TestParamInfo<weak_cell_case> &info) {
                             return std::string(info.param.name);
                         });

// Where a case's words name a file: the image for -flash (8 KB at 0), for
// -write (4 KB of Intel HEX at 0), or the file -read writes.
const std::string flash_image = "{flash image}";
const std::string write_image = "{write image}";
const std::string read_file_name = "{read file}";

struct outcome_case {
    const char *name;
    std::vector<std::string> faults; // of the simulated chip
    std::vector<std::string> words;  // after -lpc -port
    int status;
    std::string said = ""; // in what the run printed
};

// Every way a run can fail that the simulated chip drives, and runs that
// recover from a fault.
const outcome_case chip_cases[] = {
    {"handshake_hang_up", {"hangup@sync1"}, {"-info"}, 1, "the device hung up"},
    {"handshake_hang_up_flash", {"hangup@sync1"}, {"-flash", flash_image}, 1},
    {"handshake_hang_up_later", {"hangup@sync3"}, {"-read", "0", "256", read_file_name}, 1},
    {"handshake_silent", {"stop@sync1"}, {"-info"}, 1, "Cannot synchronize"},
    {"handshake_wrong", {"wrong@sync2"}, {"-erase"}, 1, "Cannot synchronize"},
    {"part_id_refused", {"refuse=19@J"}, {"-flash", flash_image}, 1, "part ID"},
    {"unlock_refused", {"refuse=19@U"}, {"-flash", flash_image}, 1, "unlock"},
    {"erase_refused", {"refuse=9@E"}, {"-flash", flash_image}, 1, "erasing sectors"},
    {"copy_refused", {"refuse=9@C"}, {"-flash", flash_image}, 1, "the copy to flash (C)"},
    {"read_back_never_comes", {"damage@rdata*"}, {"-flash", flash_image, "-verify"}, 1},
    {"weak_cell", {"damage@copy#5"}, {"-flash", flash_image}, 1, "starts in ISP mode"},
    {"device_gone_mid_flash", {"hangup@wdata#2"}, {"-flash", flash_image}, 1},
    {"fast_loader_not_started", {"stop@G"}, {"-flash", flash_image, "-fast"}, 1},
    {"write_never_accepted", {"damage@wdata*"}, {"-write", write_image}, 1},
    {"read_refused", {"refuse=19@R"}, {"-read", "0", "256", read_file_name}, 1},
    {"read_damaged_for_good", {"damage@rdata*"}, {"-read", "0", "4096", read_file_name}, 1},
    {"run_refused", {"refuse=19@G"}, {"-run", "0"}, 1},
    {"read_again", {"garbage@rdata#1"}, {"-read", "0", "4096", read_file_name}, 0},
    {"write_sent_again", {"damage@wdata#1"}, {"-write", write_image}, 0},
    {"noisy_handshake", {"noise@sync1"}, {"-info"}, 0},
    {"flash_verified", {}, {"-flash", flash_image, "-verify", "-fast"}, 0},
};

// The case's words, its files in the folder.
std::vector<std::string> case_words(const std::vector<std::string> &words, const temp_dir &files) {
    std::vector<std::string> named;
    for (const std::string &word : words) {
        named.push_back(word == flash_image      ? files.file("image.bin")
                        : word == write_image    ? files.file("image.hex")
                        : word == read_file_name ? files.file("read.hex")
                                                 : word);
    }
    return named;
}

TEST(lorva_prog_outcome, every_status_1_has_one_error_line_and_status_0_none) {
    for (const outcome_case &c : chip_cases) {
        SCOPED_TRACE(c.name);
        temp_dir files;
        files.write_file("image.bin", random_bytes(8192, 42));
        ASSERT_TRUE(write_hex_file(files.file("image.hex"), 0, random_bytes(4096, 43)));
        std::vector<std::string> options = {"--fast", "--part", "lpc1115", "--no-ram-guard"};
        for (const std::string &fault : c.faults) {
            options.insert(options.end(), {"--fault", fault});
        }
        sim_device chip(options);
        // -write stages its 4 KB over the boot ROM's RAM, which the chip's
        // guard, off here, would stop.
        const prog_run run = run_lorva_prog(chip, case_words(c.words, files), "rom_ram");
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        expect_one_error_line_per_failure(run);
        EXPECT_THAT(run.out + run.err, HasSubstr(c.said));
    }
}

// A pseudo-terminal whose far end sends nothing but XOFF, again and again, as
// a chip stuck in a loop might: the run stops with one error line.
TEST(lorva_prog_outcome, a_device_that_sends_only_xoff_fails_with_one_error_line) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string path = ptsname(master);
    std::atomic<bool> done = false;
    std::thread xoff([&] {
        while (!done) {
            const char byte = 0x13;
            (void)!write(master, &byte, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // A short answer time-out makes the waits for answers short.
    const prog_run run = run_lorva_prog(path, {"-timeout", "1000", "-info"});
    done = true;
    xoff.join();
    close(master);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    expect_one_error_line_per_failure(run);
}

// File names as long as the folder allows (255 bytes here): the temporary
// file that -read writes first has a name that fits as well.
TEST(lorva_prog_outcome, read_writes_files_with_the_longest_names) {
    for (const size_t length : {size_t{247}, size_t{248}, size_t{251}, size_t{255}}) {
        SCOPED_TRACE(length);
        temp_dir files;
        const std::string name = files.file(std::string(length - 4, 'r') + ".hex");
        sim_device chip({"--fast"});
        const prog_run run = run_lorva_prog(chip, {"-read", "512", "256", name});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        uint32_t address = 0;
        std::string bytes;
        EXPECT_TRUE(read_hex_file(name, &address, &bytes));
        EXPECT_EQ(bytes.size(), 256u);
    }
}

// -write stops at the size -flash takes at most, with its error line, before
// any chip: a file that keeps growing (a log, a download) is read no further.
TEST(lorva_prog_outcome, write_refuses_a_file_larger_than_flash_takes) {
    temp_dir files;
    std::string block;
    for (int i = 0; i < 4096; ++i) {
        block += ":0400000001020304F2\n";
    }
    std::string text;
    while (text.size() <= LOADER_MAX_FILE_BYTES) {
        text += block;
    }
    const std::string name = files.write_file("large.hex", text);
    const prog_run run = run_prog({"-lpc", "-port", files.file("no-such-port"), "-write", name});
    EXPECT_EQ(run.status, 1);
    expect_one_error_line_per_failure(run);
    EXPECT_THAT(run.err, HasSubstr(name));
    EXPECT_THAT(run.out, Not(HasSubstr("Cannot open serial port")));
}

// A small Intel HEX file spread thin over the address space, one byte in each
// 64 KB segment: -write refuses it with its error line before the pages it
// would take (one per byte here) fill the memory, and before any chip.
TEST(lorva_prog_outcome, write_refuses_a_file_spread_over_more_pages_than_a_load_takes) {
    temp_dir files;
    std::string text;
    for (uint32_t segment = 0; segment < 4 * IMAGE_LOAD_MAX_PAGES; ++segment) {
        const std::string base = {static_cast<char>(segment >> 8), static_cast<char>(segment)};
        text += hex_record(4, 0, base) + hex_record(0, 0, "\x2a");
    }
    const std::string name = files.write_file("sparse.hex", text + hex_record(1, 0, ""));
    const prog_run run = run_prog({"-lpc", "-port", files.file("no-such-port"), "-write", name});
    EXPECT_EQ(run.status, 1);
    expect_one_error_line_per_failure(run);
    EXPECT_THAT(run.err, HasSubstr(name));
    EXPECT_THAT(run.out, Not(HasSubstr("Cannot open serial port")));
}

// Failures before the chip is reached.
TEST(lorva_prog_outcome, failures_before_the_chip_have_one_error_line) {
    temp_dir files;
    files.write_file("bad.hex", ":10000000zz\n");
    files.write_file("image.bin", random_bytes(256, 44));
    const std::vector<std::vector<std::string>> runs = {
        {"-lpc", "-port", files.file("no-such-port"), "-info"},
        {"-lpc", "-port", files.file("no-such-port"), "-flash", files.file("image.bin")},
        {"-lpc", "-flash", files.file("missing.bin")},
        {"-lpc", "-flash", files.file("bad.hex")},
        {"-lpc", "-write", files.file("bad.hex")},
        {"-lpc", "-read", "0", "zz", files.file("read.hex")},
        {"-lpc", "-no-such-option"},
        {"-info"},
    };
    for (const std::vector<std::string> &words : runs) {
        SCOPED_TRACE(words.back());
        const prog_run run = run_prog(words);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        expect_one_error_line_per_failure(run);
    }
}

} // namespace
