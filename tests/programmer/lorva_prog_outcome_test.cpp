// What a run of the built lorva_prog leaves behind when something fails: a
// chip that starts only code compared equal to the image, and exactly one
// "Error:" line for every status 1 (none for status 0).
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
#include "tests/support/flash_chip.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;

// The lines of standard error that begin with "Error:".
int error_lines(const std::string &err) {
    std::istringstream lines(err);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.rfind("Error:", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Status 1 with exactly one error line, status 0 with none.
void expect_one_error_line_per_failure(const prog_run &run) {
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    EXPECT_EQ(error_lines(run.err), run.status == 0 ? 0 : 1) << run.err;
}

struct sector_0_image {
    const char *name;
    std::string bytes;
    int copies;          // the copies that program it, those of sector 0 last
    int sector_0_copies; // of them
};

// A flash cell that gives way after the compare of its copy (damage@copy: its
// bit reads inverted from the next copy or erase on), at every copy of an
// image: when the run ends, a valid vector checksum stands only over the
// image. A failure after the vector block went in erases sector 0 again.
TEST(lorva_prog_outcome, a_weak_cell_at_any_copy_never_leaves_a_valid_checksum_over_other_bytes) {
    // One chunk for sector 0 (its vector block the last of 6 copies), and
    // sector 0 in five chunks around a copy unit of 0xFF after sector 1.
    std::string holes = random_bytes(8192, 41);
    holes.replace(0x600, 256, std::string(256, '\xff'));
    const std::vector<sector_0_image> images = {{"one chunk", random_bytes(4096, 40), 6, 6},
                                                {"five chunks", holes, 8, 7}};
    for (const sector_0_image &image : images) {
        for (bool fast : {false, true}) {
            for (bool verify : {false, true}) {
                // Without -verify nothing reads sector 1 back after the next
                // copy: only the copies of sector 0 are in reach.
                const int first = verify ? 1 : image.copies - image.sector_0_copies + 1;
                for (int copy = first; copy <= image.copies; ++copy) {
                    SCOPED_TRACE(std::string(image.name) + (fast ? " -fast" : "") +
                                 (verify ? " -verify" : "") + " damage@copy#" +
                                 std::to_string(copy));
                    flash_chip chip({"--fault", "damage@copy#" + std::to_string(copy)});
                    temp_dir files;
                    const std::string file = files.write_file("image.bin", image.bytes);
                    std::vector<std::string> words = {"-flash", file};
                    if (fast) {
                        words.push_back("-fast");
                    }
                    if (verify) {
                        words.push_back("-verify");
                    }
                    const prog_run run = run_lorva_prog(chip.device(), words);
                    expect_one_error_line_per_failure(run);
                    const std::string flash = chip.saved_flash();
                    const std::string expected = flash_after(image.bytes);
                    if (run.status == 0 || vector_sum(flash) == 0) {
                        EXPECT_FLASH(flash, expected) << run.err;
                    }
                    if (run.status != 0 && flash != expected) {
                        EXPECT_NE(vector_sum(flash), 0u);
                        EXPECT_THAT(run.err, HasSubstr("starts in ISP mode after a reset"));
                    }
                }
            }
        }
    }
}

} // namespace
