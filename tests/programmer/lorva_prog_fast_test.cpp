// "-flash ... -fast" as a user runs it: the built program puts the RAM loader
// into the built simulated chip, whose emulated processor runs it; the chip's
// flash is then looked at byte for byte.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "programmer/operations/fast_loader_image.h"
#include "tests/support/end_to_end.h"
#include "tests/support/hex_record.h"
#include "tests/support/interactive_process.h"
#include "tests/support/process_runner.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

const std::string fixtures = LORVA_SOURCE_DIR "/tests/fixtures/firmware/";

// The built simulated chip with its flash in a file; paced unless told
// otherwise (the running code keeps its own time either way).
class fast_chip {
  public:
    explicit fast_chip(const std::vector<std::string> &options = {}, const std::string &flash = "",
                       bool paced = false)
        : flash_file_(scratch_.file("flash.bin")), device_(all_options(options, flash, paced)) {}

    const sim_device &device() const { return device_; }
    const temp_dir &scratch() const { return scratch_; }

    // Stops the chip (which saves its flash) and returns what it saved.
    std::string saved_flash(int signal_number = SIGTERM) {
        device_.stop(signal_number);
        return read_file(flash_file_);
    }

  private:
    std::vector<std::string> all_options(const std::vector<std::string> &options,
                                         const std::string &flash, bool paced) const {
        if (!flash.empty()) {
            scratch_.write_file("flash.bin", flash);
        }
        std::vector<std::string> all = {"--flash", flash_file_};
        if (!paced) {
            all.push_back("--fast");
        }
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }

    temp_dir scratch_;
    std::string flash_file_;
    sim_device device_;
};

std::string image_file(const fast_chip &chip, const std::string &bytes) {
    return chip.scratch().write_file("image.bin", bytes);
}

// The words that start a run which waits out a lost answer: an answer
// time-out shorter than the default, still many times what the chip takes to
// answer, so that the waits for answers that never come are short.
const std::vector<std::string> short_waits = {"-timeout", "1000"};

// The words of short_waits, then these.
std::vector<std::string> with_short_waits(const std::vector<std::string> &words) {
    std::vector<std::string> all = short_waits;
    all.insert(all.end(), words.begin(), words.end());
    return all;
}

TEST(lorva_prog_fast, programs_the_fixture_and_a_random_image_exactly_and_verifies_by_crc) {
    const std::string fixture = read_file(fixtures + "firmware.bin");
    for (const std::string &image : {fixture, random_bytes(32768, 7)}) {
        SCOPED_TRACE(image.size());
        fast_chip chip;
        const std::string file = image_file(chip, image);
        const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast", "-verify"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("RAM loader: "));
        EXPECT_THAT(run.out, HasSubstr(", 1000000 baud\n"));
        EXPECT_THAT(run.out, HasSubstr("by CRC32 on the chip: it matches the image\n"));
        EXPECT_EQ(run.err, "The chip is still in ISP mode: reset it (or add -boot, with -control "
                           "unless the RAM loader did the work) to start the new code.\n");
        EXPECT_TRUE(chip.saved_flash() == flash_after(image));
    }
}

// The fixture, then text and zeros as a program's strings and tables leave
// them: an image that compresses well.
std::string compressible_image() {
    std::string image = read_file(fixtures + "firmware.bin");
    for (int i = 0; image.size() < 32768; ++i) {
        image += "message " + std::to_string(i % 50) + ": the loader inflates this line\n";
        if (i % 40 == 0) {
            image += std::string(300, '\0');
        }
    }
    image.resize(32768);
    return image;
}

// A compressible image goes in compressed chunks, which the loader's
// inflater inflates on the emulated chip, also after a damaged frame; a
// random image, which does not shrink, goes plain.
TEST(lorva_prog_fast, compressible_images_go_compressed_and_random_ones_plain) {
    struct compress_case {
        std::string image;
        std::string fault;
        bool compressed;
    };
    // The loader receives the rest of its image first; 400 bytes after it
    // the first compressed frames come.
    const fast_loader_image &loader = FAST_LOADER_IMAGE;
    const std::string in_a_frame = "damage@rx#" + std::to_string(loader.end - loader.rest + 400);
    const compress_case cases[] = {{compressible_image(), "", true},
                                   {compressible_image(), in_a_frame, true},
                                   {random_bytes(32768, 25), "", false}};
    for (const compress_case &c : cases) {
        SCOPED_TRACE(std::string(c.compressed ? "compressible " : "random ") + c.fault);
        fast_chip chip(!c.fault.empty() ? std::vector<std::string>{"--fault", c.fault}
                                        : std::vector<std::string>{});
        const std::string file = image_file(chip, c.image);
        const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast", "-verify"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        if (c.compressed) {
            EXPECT_THAT(run.out, HasSubstr("chunks of up to 1024 bytes, compressed, "));
            EXPECT_THAT(run.out, HasSubstr(" for 32 KB: 32 chunks compressed\n"));
        } else {
            EXPECT_THAT(run.out, Not(HasSubstr("compressed")));
        }
        if (!c.fault.empty()) {
            EXPECT_THAT(run.err, HasSubstr("sent again after damage on the line"));
        }
        EXPECT_TRUE(chip.saved_flash() == flash_after(c.image));
    }
}

TEST(lorva_prog_fast, skips_the_sectors_that_already_hold_the_image) {
    const std::string image = random_bytes(32768, 8);
    fast_chip chip({}, flash_after(image));
    const std::string file = image_file(chip, image);
    const prog_run same = run_lorva_prog(chip.device(), {"-flash", file, "-fast"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_THAT(same.out, HasSubstr("Unchanged (CRC32 as the image's): sectors 0 to 7 (32 KB)\n"));
    EXPECT_THAT(same.out, Not(HasSubstr("Erased")));
    EXPECT_THAT(same.out, Not(HasSubstr("Programming")));

    // One byte changed in sector 4: that sector, and sector 0 (erased first,
    // written last), are rewritten.
    std::string changed = image;
    changed[0x4321] = static_cast<char>(changed[0x4321] ^ 0x10);
    chip.scratch().write_file("image.bin", changed);
    const prog_run one = run_lorva_prog(chip.device(), {"-flash", file, "-fast", "-verify"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_THAT(one.out,
                HasSubstr("Unchanged (CRC32 as the image's): sectors 1 to 3, 5 to 7 (24 KB)\n"));
    EXPECT_THAT(one.out, HasSubstr("Erased sectors 0, 4 (8 KB)\n"));
    EXPECT_THAT(one.out, HasSubstr("Programming 8 KB in 2 chunks of up to 4096 bytes, sector 0 "
                                   "last\n"));
    EXPECT_TRUE(chip.saved_flash() == flash_after(changed));
}

// An image in two pieces, sectors 0 and 3: sectors 1 and 2 keep what they
// held, and -verify checks only the sectors that the image touches.
TEST(lorva_prog_fast, verifies_only_the_sectors_of_an_image_in_pieces) {
    const std::string old_flash = flash_after(random_bytes(32768, 18));
    const std::string low = random_bytes(256, 19);
    const std::string high = random_bytes(256, 20);
    fast_chip chip({}, old_flash);
    std::string text;
    for (uint32_t at = 0; at < 256; at += 32) {
        text +=
            hex_record(0, at, low.substr(at, 32)) + hex_record(0, 0x3000 + at, high.substr(at, 32));
    }
    const std::string file = chip.scratch().write_file("pieces.hex", text + hex_record(1, 0, ""));
    const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast", "-verify"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Verified 0x00000000 to 0x00000fff by CRC32 on the chip: it "
                                   "matches the image\n"));
    EXPECT_THAT(run.out, HasSubstr("Verified 0x00003000 to 0x000030ff by CRC32 on the chip: it "
                                   "matches the image\n"));
    std::string expected = old_flash;
    expected.replace(0, 4096, std::string(4096, '\xff'));
    expected.replace(0x3000, 4096, std::string(4096, '\xff'));
    expected.replace(0x3000, high.size(), high);
    EXPECT_TRUE(chip.saved_flash() == flash_after(low, 0, expected));
}

// A flash bit that gives way after the compare of its copy: -verify finds
// it, by CRC32 with -fast and then by reading back, as -flash does, and names
// its address.
TEST(lorva_prog_fast, verify_names_the_first_byte_that_differs) {
    const std::string image = random_bytes(8192, 22);
    char named[96];
    snprintf(named, sizeof named, "flash at 0x00001fff holds 0x%02x where the image has 0x%02x\n",
             static_cast<uint8_t>(image[0x1fff] ^ 0x01), static_cast<uint8_t>(image[0x1fff]));
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast);
        // The first copy is sector 1's, its last byte 0x1fff.
        fast_chip chip({"--fault", "damage@copy#1"});
        const std::string file = image_file(chip, image);
        std::vector<std::string> words = {"-flash", file, "-verify"};
        if (fast) {
            words.push_back("-fast");
        }
        const prog_run run = run_lorva_prog(chip.device(), words);
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(named));
        EXPECT_THAT(run.err, HasSubstr("1 bytes between 0x"));
        if (fast) {
            EXPECT_THAT(run.err, HasSubstr("Error: the CRC32 of flash from 0x00000000 to "
                                           "0x00001fff is 0x"));
        }
        EXPECT_THAT(run.out, Not(HasSubstr("it matches the image")));
    }
}

// The copy of 0x100 to 0x1ff, the first of a 512-byte image, gives way after
// its compare: -verify's CRC32 through the loader, which sees the flash at 0,
// covers the first 512 bytes too and names the byte.
TEST(lorva_prog_fast, verify_covers_the_first_512_bytes) {
    const std::string image = random_bytes(512, 23);
    fast_chip chip({"--fault", "damage@copy#1"});
    const std::string file = image_file(chip, image);
    const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast", "-verify"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Error: the CRC32 of flash from 0x00000000 to 0x000001ff is "
                                   "0x"));
    EXPECT_THAT(run.err, HasSubstr("flash at 0x000001ff holds 0x"));
}

// Hex file contents from 0, as a flash image of size bytes (0xFF where the
// file has none).
std::string flash_in_hex_file(const std::string &path, size_t size) {
    uint32_t address = 0;
    std::string bytes;
    if (!read_hex_file(path, &address, &bytes)) {
        return "";
    }
    std::string flash(size, '\xff');
    flash.replace(address, std::min(bytes.size(), size - address), bytes);
    return flash;
}

TEST(lorva_prog_fast, read_backs_up_the_whole_flash_with_its_first_512_bytes) {
    const std::string flash = flash_after(random_bytes(32768, 24));
    fast_chip chip({}, flash);
    const std::string backup = chip.scratch().file("backup.hex");
    const prog_run run = run_lorva_prog(chip.device(), {"-read", "0", "32768", backup, "-fast"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Read 32 KB from 0x00000000 through the RAM loader at 1000000 "
                                   "baud\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("Warning")));
    EXPECT_TRUE(flash_in_hex_file(backup, flash.size()) == flash);

    // The loader handed the chip back with the boot ROM's vectors at 0, as
    // the boot ROM's own read shows them; a range in the middle of the flash
    // comes whole too.
    const std::string vectors = chip.scratch().file("vectors.hex");
    const prog_run rom = run_lorva_prog(chip.device(), {"-read", "0", "32", vectors});
    EXPECT_EQ(rom.status, 0) << rom.err;
    EXPECT_THAT(rom.err, HasSubstr("holds the boot ROM's vectors"));
    const std::string middle = chip.scratch().file("middle.hex");
    const prog_run part = run_lorva_prog(chip.device(), {"-read", "5000", "7", middle, "-fast"});
    EXPECT_EQ(part.status, 0) << part.err;
    uint32_t address = 0;
    std::string bytes;
    ASSERT_TRUE(read_hex_file(middle, &address, &bytes));
    EXPECT_EQ(address, 5000u);
    EXPECT_TRUE(bytes == flash.substr(5000, 7));
    EXPECT_TRUE(chip.saved_flash() == flash);
}

// What the loader cannot read, or a chip that cannot run it, the boot ROM
// reads after a note.
TEST(lorva_prog_fast, read_goes_through_the_boot_rom_where_the_loader_cannot) {
    struct read_case {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::string> range;
        const char *note;
    };
    const read_case cases[] = {
        {"RAM",
         {},
         {"268435456", "16"},
         "-fast reads flash only (0 to 32767 on this part); "
         "reading through the boot ROM instead\n"},
        {"a part with 2 KB of RAM",
         {"--part", "lpc1111"},
         {"512", "16"},
         "-fast: the part's 2 KB of RAM cannot hold the RAM loader (it needs 4 KB); reading "
         "through the boot ROM instead\n"},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        fast_chip chip(c.options);
        const std::string out = chip.scratch().file("out.hex");
        std::vector<std::string> words = {"-read", c.range[0], c.range[1], out, "-fast"};
        const prog_run run = run_lorva_prog(chip.device(), words);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.note));
        EXPECT_THAT(run.out, HasSubstr("lpc_send_command command='R " + c.range[0] + " " +
                                       c.range[1] + "'"));
    }
}

TEST(lorva_prog_fast, damaged_frames_are_sent_again_either_way) {
    const std::string image = random_bytes(12000, 9);
    // Byte 3000 the loader receives lies in a write frame; the 30th byte it
    // sends, after its greeting's 21, in the answer with the sectors' CRC32s.
    for (const char *fault : {"damage@rx#3000", "damage@tx#30"}) {
        SCOPED_TRACE(fault);
        fast_chip chip({"--fault", fault});
        const std::string file = image_file(chip, image);
        const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast", "-verify"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err, HasSubstr("sent again after damage on the line"));
        EXPECT_TRUE(chip.saved_flash() == flash_after(image));
    }
}

// A copy carried out, its answer damaged (the 57th byte the loader sends),
// and the host's resend of it damaged too (byte 347 the loader receives after
// the rest of its image, which has no inflater for a random image): the next
// resend gets the stored answer, and the flash is programmed once.
TEST(lorva_prog_fast, a_copy_whose_answer_and_resend_are_damaged_is_programmed_once) {
    const fast_loader_image &loader = FAST_LOADER_IMAGE;
    const std::string resend = "damage@rx#" + std::to_string(loader.inflater - loader.rest + 347);
    fast_chip chip({"--fault", "damage@tx#57", "--fault", resend});
    const std::string image = random_bytes(256, 23);
    const std::string file = image_file(chip, image);
    const prog_run run =
        run_lorva_prog(chip.device(), {"-flash", file, "-addr", "0x1000", "-fast"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("-fast: 2 frames were sent again after damage on the line"));
    EXPECT_TRUE(chip.saved_flash() == flash_after(image, 0x1000, std::string(32768, '\xff')));
}

// The greeting that confirms the new rate, its start byte damaged: the
// loader took the confirmation and serves at the new rate, where the link
// finds it once the window has passed, instead of leaving it running there.
TEST(lorva_prog_fast, a_greeting_lost_at_the_new_rate_finds_the_loader_at_that_rate) {
    const std::string image = random_bytes(12000, 9);
    fast_chip chip({"--fault", "damage@tx#1"});
    const std::string file = image_file(chip, image);
    const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(", 1000000 baud\n"));
    EXPECT_TRUE(chip.saved_flash() == flash_after(image));
}

// The rest of the loader's image damaged (its 100th byte), so that all of it
// goes in through the boot ROM, and then the first byte of its greeting
// damaged too: the link asks for the greeting again and the run goes on.
TEST(lorva_prog_fast, the_path_through_the_boot_rom_survives_a_damaged_greeting) {
    const std::string image = random_bytes(12000, 36);
    fast_chip chip({"--fault", "damage@rx#100", "--fault", "damage@tx#1"});
    const std::string file = image_file(chip, image);
    const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(chip.saved_flash() == flash_after(image));
}

// The loader's last answer, to the hand-back to the boot ROM's ISP, damaged
// on its way (one sector outside sector 0: 61 bytes of answers before its 9):
// the loader has left, so the frame is not taken again; the boot ROM answers
// the handshake, and the run has done its work.
TEST(lorva_prog_fast, a_lost_answer_to_the_hand_back_finds_the_chip_in_the_boot_rom) {
    const std::string image = random_bytes(4096, 11);
    for (const char *fault : {"damage@tx#62", "damage@tx#70"}) {
        SCOPED_TRACE(fault);
        fast_chip chip({"--fault", fault});
        const std::string file = image_file(chip, image);
        const prog_run run =
            run_lorva_prog(chip.device(), {"-flash", file, "-addr", "0x1000", "-fast"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run_lorva_prog(chip.device(), {"-info"}).status, 0);
        EXPECT_TRUE(chip.saved_flash() == flash_after(image, 0x1000));
    }
}

// A line that damages every byte to the loader: the rest of its image fails
// its CRC32, so all of it goes in through the boot ROM; then every frame's
// resends run out (answered damaged, when a damaged byte happens to start a
// frame, or not at all), and nothing is erased.
TEST(lorva_prog_fast, a_loader_that_never_hears_the_host_is_given_up_on_before_any_erase) {
    const std::string old_flash = flash_after(random_bytes(8192, 15));
    fast_chip chip({"--fault", "damage@rx%100"}, old_flash);
    const std::string file = image_file(chip, random_bytes(8192, 16));
    const prog_run run = run_lorva_prog(chip.device(), with_short_waits({"-flash", file, "-fast"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("the RAM loader did not come through whole at 1000000 baud"));
    EXPECT_THAT(run.err, HasSubstr("the CRC32 of the sectors"));
    EXPECT_THAT(run.out, Not(HasSubstr("Erased")));
    EXPECT_TRUE(chip.saved_flash() == old_flash);
}

// The loader's boot part takes the rest of its image at the new rate; when
// it does not come, the chip is back in the boot ROM's ISP, which takes all
// of the loader, to go on at its rate.
TEST(lorva_prog_fast, a_rate_that_the_line_does_not_carry_goes_on_at_the_old_rate) {
    const std::string image = random_bytes(8192, 10);
    fast_chip chip({"--fault", "mute@baud#1"});
    const std::string file = image_file(chip, image);
    const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast-baud", "460800"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Warning: the RAM loader did not come through whole at 460800 "
                                   "baud; putting all of it into RAM through the boot ROM, to go "
                                   "on at 115200 baud\n"));
    EXPECT_THAT(run.out, HasSubstr(", 115200 baud\n"));
    EXPECT_TRUE(chip.saved_flash() == flash_after(image));
}

TEST(lorva_prog_fast, a_part_with_too_little_ram_is_programmed_through_the_boot_rom) {
    const std::string fixture = read_file(fixtures + "firmware.bin");
    fast_chip chip({"--part", "lpc1111"});
    const std::string file = image_file(chip, fixture);
    const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("-fast: the part's 2 KB of RAM cannot hold the RAM loader (it "
                                   "needs 4 KB); programming through the boot ROM instead"));
    EXPECT_THAT(run.out, Not(HasSubstr("RAM loader: ")));
    // Without the loader, -boot needs -control: the closing note must not
    // offer -boot alone.
    EXPECT_THAT(run.err, HasSubstr("The chip is still in ISP mode: reset it (or add -boot, with "
                                   "-control unless the RAM loader did the work) to start the new "
                                   "code.\n"));
    EXPECT_TRUE(chip.saved_flash() == flash_after(fixture, 0, std::string(8192, '\xff')));
}

// Code read protection (CRP1, the word at 0x2FC) makes the boot ROM refuse
// "G": the loader cannot run, and the boot ROM's path does the work.
TEST(lorva_prog_fast, a_chip_under_code_read_protection_is_programmed_through_the_boot_rom) {
    std::string old_flash = random_bytes(32768, 23);
    put_word(&old_flash, 0x2FC, 0x12345678);
    const std::string application = random_bytes(5000, 24);
    fast_chip chip({}, old_flash);
    const std::string file = image_file(chip, application);
    const prog_run run =
        run_lorva_prog(chip.device(), {"-flash", file, "-addr", "0x1000", "-fast"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("-fast: the chip's code read protection refuses G, which "
                                   "would start the RAM loader; programming through the boot ROM "
                                   "instead\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("RAM loader: ")));
    std::string expected = old_flash;
    expected.replace(0x1000, 2 * 4096, 2 * 4096, '\xff');
    EXPECT_TRUE(chip.saved_flash() == flash_after(application, 0x1000, expected));
}

// Only the loader could start the code without -control: a part too small
// for it is refused before anything is changed.
TEST(lorva_prog_fast, boot_without_control_on_a_part_too_small_changes_nothing) {
    const std::string old_flash = flash_after(random_bytes(8192, 17), 0, std::string(8192, '\xff'));
    fast_chip chip({"--part", "lpc1111"}, old_flash);
    const std::string file = image_file(chip, read_file(fixtures + "firmware.bin"));
    const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast", "-boot"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Error: -fast: the part's 2 KB of RAM cannot hold the RAM "
                                   "loader (it needs 4 KB), and without the loader -boot needs "
                                   "-control; nothing was changed\n"));
    EXPECT_TRUE(chip.saved_flash() == old_flash);
}

struct lost_link {
    const char *fault;
    const char *what;
};

void PrintTo(const lost_link &lost, std::ostream *out) {
    *out << lost.fault;
}

class lorva_prog_fast_lost : public testing::TestWithParam<lost_link> {};

TEST_P(lorva_prog_fast_lost, a_lost_link_is_said_plainly_and_leaves_no_valid_code_half_written) {
    const lost_link &c = GetParam();
    const std::string old_image = flash_after(random_bytes(32768, 11));
    fast_chip chip({"--fault", c.fault}, old_image);
    const std::string file = image_file(chip, random_bytes(32768, 12));
    const prog_run run = run_lorva_prog(chip.device(), with_short_waits({"-flash", file, "-fast"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.what));
    EXPECT_THAT(run.err, HasSubstr("the chip is no longer in the boot ROM's ISP\n"));
    EXPECT_THAT(run.err, HasSubstr("Reset the board with the ISP pin low"));
    const std::string flash = chip.saved_flash();
    EXPECT_TRUE(flash == old_image || vector_sum(flash) != 0);
}

const lost_link lost_links[] = {
    {"stop@baud#1", "lost after its change to 1000000 baud"},
    {"stop@G", "did not start the RAM loader"},
    {"stop@rx#20000", "stopped answering during"},
};

std::string lost_link_name(const testing::TestParamInfo<lost_link> &info) {
    std::string name = info.param.fault;
    for (char &c : name) {
        c = c == '@' || c == '#' ? '_' : c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(every_loss, lorva_prog_fast_lost, testing::ValuesIn(lost_links),
                         lost_link_name);

// Every rate offered, on a part with 8 KB of RAM and on one with 4 KB
// (whose buffer takes a smaller chunk below IAP's 32 bytes), the chip
// enforcing the divider's rule, IAP's use of the stack below the caller's and
// a deep stack at G: the flash holds the image.
TEST(lorva_prog_fast, programs_at_every_offered_rate_on_8_and_4_kb_of_ram) {
    const std::string image = random_bytes(9000, 31);
    for (const char *part : {"lpc1114", "lpc1114fn28"}) {
        for (const char *rate :
             {"230400", "460800", "500000", "576000", "921600", "1000000", "1500000", "3000000"}) {
            SCOPED_TRACE(std::string(part) + " at " + rate);
            fast_chip chip({"--part", part});
            const std::string file = image_file(chip, image);
            const prog_run run =
                run_lorva_prog(chip.device(), {"-flash", file, "-fast-baud", rate, "-verify"});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_THAT(run.out, HasSubstr(std::string(", ") + rate + " baud\n"));
            EXPECT_THAT(run.err, Not(HasSubstr("Warning")));
            EXPECT_TRUE(chip.saved_flash() == flash_after(image));
        }
    }
}

// A PLL that never locks: the loader stays on the 12 MHz IRC, whose divisors
// give none of the rates at 48 MHz, and the run goes on at the fastest rate
// the IRC gives that the link can set.
TEST(lorva_prog_fast, a_pll_that_does_not_lock_leaves_the_loader_on_the_irc) {
    const std::string image = random_bytes(9000, 32);
    fast_chip chip({"--fault", "stop@pll*"});
    const std::string file = image_file(chip, image);
    const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("PLL did not lock"));
    EXPECT_THAT(run.out, HasSubstr(", 230400 baud\n"));
    EXPECT_TRUE(chip.saved_flash() == flash_after(image));
}

// A pause of 200 ms in the host's bytes, inside the rest of the loader's
// image (its 800th byte) or inside a data frame (the 6000th byte the loader
// takes), is no damage: nothing is sent again, nothing falls back.
TEST(lorva_prog_fast, a_pause_inside_a_frame_is_no_damage) {
    const std::string image = random_bytes(12000, 33);
    for (const char *fault : {"pause=200@rx#800", "pause=200@rx#6000"}) {
        SCOPED_TRACE(fault);
        fast_chip chip({"--fault", fault});
        const std::string file = image_file(chip, image);
        const prog_run run = run_lorva_prog(chip.device(), {"-flash", file, "-fast"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr(", 1000000 baud\n"));
        EXPECT_THAT(run.err, Not(HasSubstr("Warning")));
        EXPECT_THAT(run.err, Not(HasSubstr("sent again")));
        EXPECT_TRUE(chip.saved_flash() == flash_after(image));
    }
}

// The program killed at moments spread over -fast (seeded): the next run,
// without a reset, finds the chip (in the boot ROM, or the loader left
// running, which it hands back to the boot ROM) and programs it. Twenty
// moments, a quarter of them in each test, so that they run side by side.
class killed_fast : public testing::TestWithParam<int> {};

TEST_P(killed_fast, a_run_after_one_killed_at_any_moment_of_fast_programs_the_chip) {
    const std::string first = random_bytes(12000, 34);
    const std::string second = random_bytes(12000, 35);
    std::mt19937 moments(24);
    std::vector<int> kill_ms(20);
    for (int &moment : kill_ms) {
        moment = std::uniform_int_distribution<int>(20, 700)(moments);
    }
    for (int trial = GetParam() * 5; trial < GetParam() * 5 + 5; ++trial) {
        SCOPED_TRACE(kill_ms[trial]);
        fast_chip chip;
        const std::string first_file = chip.scratch().write_file("first.bin", first);
        const std::string second_file = chip.scratch().write_file("second.bin", second);
        const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t killed = spawn_process(
            lorva_prog_path, {"-lpc", "-port", chip.device().path(), "-flash", first_file, "-fast"},
            -1, nowhere, nowhere);
        close(nowhere);
        ASSERT_GT(killed, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms[trial]));
        kill(killed, SIGKILL);
        int status = 0;
        waitpid(killed, &status, 0);
        const prog_run next =
            run_lorva_prog(chip.device().path(), {"-flash", second_file, "-fast"});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_TRUE(chip.saved_flash() == flash_after(second));
    }
}

INSTANTIATE_TEST_SUITE_P(moments, killed_fast, testing::Range(0, 4));

TEST(lorva_prog_fast, options_are_checked_before_the_chip_is_contacted) {
    const prog_run rate = run_prog({"-lpc", "-flash", "x.bin", "-fast-baud", "250000"});
    EXPECT_EQ(rate.status, 1);
    EXPECT_THAT(rate.err, HasSubstr("-fast-baud: unsupported rate 250000"));
    const prog_run alone = run_prog({"-lpc", "-info", "-fast"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_THAT(alone.err, HasSubstr("-fast only goes with -flash and -read"));
}

// What flash holds after power is cut (the simulated chip killed) cut_ms
// after the RAM loader has started on a run that replaces old_flash with
// image. A run that the cut comes after must have done nothing a real chip
// would punish.
std::string flash_after_a_cut(const std::string &old_flash, const std::string &image, int cut_ms) {
    fast_chip chip({}, old_flash, true);
    const std::string file = image_file(chip, image);
    const sim_witness witness(chip.device());
    const std::vector<std::string> words = {"-flash", file, "-fast"};
    std::vector<std::string> arguments = {"-lpc", "-port", chip.device().path()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    interactive_process prog(lorva_prog_path, arguments, interactive_process::input::pipe);
    EXPECT_TRUE(prog.wait_for_output("RAM loader: "));
    std::this_thread::sleep_for(std::chrono::milliseconds(cut_ms));
    const std::string flash = chip.saved_flash(SIGKILL);
    const process_result run = prog.finish(60000);
    EXPECT_FALSE(run.timed_out);
    witness.expect_clean(run.status == 0, "lorva_prog " + quoted_arguments(words));
    return flash;
}

// Power is cut at moments spread over a run that replaces one program with
// another (the RAM loader's part of it about 0.9 s on the paced chip), counted
// from the loader's start, so that a slower host moves the cuts towards the
// start of the work, never before it: whenever a reset would start code, it
// is the old program or the new one, whole. Three runs at a time.
TEST(lorva_prog_fast,
     a_power_cut_at_any_moment_never_leaves_a_valid_checksum_over_half_written_code) {
    const std::string old_flash = flash_after(random_bytes(32768, 13));
    const std::string image = random_bytes(32768, 14);
    const std::string new_flash = flash_after(image);
    std::vector<int> cuts_ms;
    for (int cut_ms = 100; cut_ms <= 1100; cut_ms += 125) {
        cuts_ms.push_back(cut_ms);
    }
    std::vector<std::string> flashes(cuts_ms.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 3; ++worker) {
        workers.emplace_back([&] {
            for (size_t index = next++; index < cuts_ms.size(); index = next++) {
                flashes[index] = flash_after_a_cut(old_flash, image, cuts_ms[index]);
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    int cut_between = 0;
    for (size_t index = 0; index < cuts_ms.size(); ++index) {
        SCOPED_TRACE(cuts_ms[index]);
        const std::string &flash = flashes[index];
        if (vector_sum(flash) == 0) {
            EXPECT_TRUE(flash == old_flash || flash == new_flash);
        }
        cut_between += flash != old_flash && flash != new_flash ? 1 : 0;
    }
    // The cuts struck in the middle of the work, not only before or after it.
    EXPECT_GT(cut_between, 2);
}

} // namespace
