// "-flash" and "-erase" as a user runs them: the built program against the
// built simulated chip, whose flash is then looked at byte for byte.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
#include "tests/support/flash_chip.h"
#include "tests/support/hex_record.h"
#include "tests/support/process_runner.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// LORVA_SOURCE_DIR has to expand to a string literal, because it is joined to the path by literal
// concatenation. The closing slash lets a test append a bare file name.
const std::string fixtures = LORVA_SOURCE_DIR "/tests/fixtures/firmware/";

// 32 KB is eight sectors of 4 KB, with addresses from 0 to 0x7fff. Tests that name no --part work
// with a chip of this size.
constexpr uint32_t lpc1114_flash = 32768;

// The run's out is the report, its err the error lines, hints and warnings.
prog_run run_on(const flash_chip &chip, const std::vector<std::string> &words) {
    // words holds the command and its options alone, never a port: the device handed over here is
    // what ties the run to this chip.
    return run_on_chip(chip.device(), words);
}

// The three formats go through the same run and the same comparison, so a difference can come only
// from how the program reads the file.
TEST(lorva_prog_flash, elf_hex_and_bin_of_the_firmware_program_the_same_bytes) {
    const std::string firmware = read_file(fixtures + "firmware.bin");
    // 0x258 is 600 bytes, from which the expected last address 0x257 and both byte counts below
    // are taken. A changed fixture stops here instead of failing in the report checks.
    ASSERT_EQ(firmware.size(), 0x258u);
    // The checksum line expected below says "0x00000000 ->", which holds only while the file
    // itself has 0 in this word.
    ASSERT_EQ(word_at(firmware, 0x1C), 0u);
    // flash_after gives the content of the whole flash, not just the image: the word at 0x1C is
    // filled in with the checksum, and what the image does not cover is 0xFF unless an older
    // content is passed in.
    const std::string expected = flash_after(firmware);
    for (const char *file : {"firmware.elf", "firmware.hex", "firmware.bin"}) {
        SCOPED_TRACE(file);
        // A fresh chip for each format, so bytes left by the previous file cannot pass for those
        // of this one.
        flash_chip chip;
        const prog_run run = run_on(chip, {"-flash", fixtures + file});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_FLASH(chip.saved_flash(), expected);

        char checksum_line[80];
        // The line is 56 characters and a terminating zero, so it fits the 80 bytes uncut; a
        // truncated one would lose its newline and weaken the match.
        snprintf(checksum_line, sizeof checksum_line,
                 "Vector table checksum at 0x1c: 0x00000000 -> 0x%08x\n", word_at(expected, 0x1C));
        EXPECT_THAT(run.out, HasSubstr(checksum_line));
        EXPECT_THAT(run.out, HasSubstr("0x00000000 to 0x00000257, 600 bytes\n"));
        EXPECT_THAT(run.out, HasSubstr("Part: 2540102b (LPC1114FHN33/301,"));
        EXPECT_THAT(run.out, HasSubstr("), 32 KB flash, 8 KB RAM\n"));
        EXPECT_THAT(run.out, HasSubstr("\nErased sector 0 (4 KB)\n"));
        // The 600 bytes fall into blocks at 0x000 and 0x200. The block at 0 holds the vector table
        // and is written last, which is why its line is the one that reaches 100%.
        EXPECT_THAT(run.out, HasSubstr("\n  0x00000000   512 bytes  sector 0  100%\n"));
        EXPECT_THAT(run.out, HasSubstr("\nFlashed 600 bytes in "));
        // Concise: no trace of the exchange.
        EXPECT_THAT(run.out, Not(HasSubstr("buffer=")));
        EXPECT_THAT(run.out, Not(HasSubstr("lpc_send_command")));
        EXPECT_EQ(run.err, "The chip is still in ISP mode: reset it (or add -boot with -control) "
                           "to start the new code.\n");
    }
}

TEST(lorva_prog_flash, a_second_image_over_the_first_leaves_exactly_the_second) {
    const temp_dir files;
    // The second image has holes and erased copy units where the first had data.
    const std::string first = random_bytes(6000, 1);
    // 1000 bytes shorter than the first image: whatever the first run left at 5000 to 5999 must be
    // gone, although the second file says nothing about those addresses.
    std::string second = random_bytes(5000, 2);
    // Offset and length are multiples of 512, so exactly two whole copy units are 0xFF. They need
    // no write after an erase, and the report calls them "1 KB of 0xFF".
    second.replace(1024, 1024, std::string(1024, '\xff'));
    const std::string first_file = files.write_file("first.bin", first);
    const std::string second_file = files.write_file("second.bin", second);

    flash_chip chip;
    EXPECT_EQ(run_on(chip, {"-flash", first_file}).status, 0);
    // No reset between the runs: the chip is still in ISP command mode.
    const prog_run run = run_on(chip, {"-flash", second_file, "-verify"});
    EXPECT_EQ(run.status, 0) << run.out;
    // 6000 and 5000 both lie between 4096 and 8192, so both images end in sector 1 and erasing two
    // sectors clears everything of the first.
    EXPECT_THAT(run.out, HasSubstr("Erased sectors 0 to 1 (8 KB)\n"));
    EXPECT_THAT(run.out, HasSubstr("skipping 1 KB of 0xFF"));
    // 0x1387 is 4999, the last byte of the image. The read-back begins at 0x200, so the first 512
    // bytes are covered by the flash comparison below and not by -verify.
    EXPECT_THAT(run.out, HasSubstr("Verified 0x00000200 to 0x00001387 by reading it back"));
    EXPECT_FLASH(chip.saved_flash(), flash_after(second));
}

TEST(lorva_prog_flash, an_image_at_0x1000_lands_there_and_leaves_sector_0_alone) {
    const temp_dir files;
    const std::string application = random_bytes(3000, 3);
    const std::string file = files.write_file("application.bin", application);
    const std::string firmware = read_file(fixtures + "firmware.bin");

    flash_chip chip;
    // ASSERT, because without the firmware in sector 0 the rest could not show that the second run
    // left it alone.
    ASSERT_EQ(run_on(chip, {"-flash", fixtures + "firmware.elf"}).status, 0);
    const prog_run run = run_on(chip, {"-flash", file, "-addr", "0x1000", "-verify"});
    EXPECT_EQ(run.status, 0) << run.out;
    // 3000 is 0xBB8, so an image starting at 0x1000 ends at 0x1BB7, still inside sector 1.
    EXPECT_THAT(run.out, HasSubstr("0x00001000 to 0x00001bb7, 3000 bytes\n"));
    // The image does not reach the word at 0x1C, so there is no checksum to fill in and the
    // application's bytes must go in unchanged.
    EXPECT_THAT(run.out, Not(HasSubstr("Vector table checksum")));
    EXPECT_THAT(run.out, HasSubstr("Erased sector 1 (4 KB)\n"));
    // The inner call gives the flash as the first run left it, checksum included; the outer one
    // lays the application over it at 0x1000.
    EXPECT_FLASH(chip.saved_flash(), flash_after(application, 0x1000, flash_after(firmware)));
}

TEST(lorva_prog_flash, refuses_code_read_protection_unless_allowed) {
    const struct {
        uint32_t word;
        const char *level;
    } cases[] = {
        {0x12345678, "CRP1"},
        {0x87654321, "CRP2"},
        {0x43218765, "CRP3"},
        {0x4E697370, "NO_ISP"},
    };
    const temp_dir files;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        std::string image = random_bytes(1024, 4);
        // 0x2FC lies inside the 1024-byte image, so the protection word is part of the data to be
        // programmed. The other bytes are the same in each case, which leaves this word as the
        // only difference.
        put_word(&image, 0x2FC, c.word);
        const std::string file = files.write_file("crp.bin", image);
        flash_chip chip;
        const prog_run run = run_on(chip, {"-flash", file});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(std::string("Error: the image sets code read protection ") +
                                       c.level));
        EXPECT_THAT(run.err, HasSubstr("Give -crp"));
        // A chip that still waits for the autobaud handshake has had no exchange at all. The
        // refusal therefore comes from reading the file, before the port is used.
        EXPECT_THAT(chip.state(), HasSubstr("handshake autobaud\n")) << "the chip was contacted";
        EXPECT_FLASH(chip.saved_flash(), std::string(lpc1114_flash, '\xff'));
    }
    // CRP3 says that the chip could never be reprogrammed.
    std::string image = random_bytes(1024, 4);
    put_word(&image, 0x2FC, 0x43218765);
    flash_chip chip;
    EXPECT_THAT(run_on(chip, {"-flash", files.write_file("crp3.bin", image)}).err,
                HasSubstr("NEVER be reprogrammed over ISP"));

    // Asked for, the protection is programmed like any other word.
    image = random_bytes(1024, 5);
    put_word(&image, 0x2FC, 0x12345678);
    // A chip of its own, so the final comparison sees only what the run with -crp wrote.
    flash_chip allowing;
    const prog_run run = run_on(allowing, {"-flash", files.write_file("crp1.bin", image), "-crp"});
    EXPECT_EQ(run.status, 0) << run.out;
    // With -crp the same finding moves from an error to a warning, and the run goes on to program
    // the word.
    EXPECT_THAT(run.err, HasSubstr("Warning: the image sets code read protection CRP1"));
    EXPECT_FLASH(allowing.saved_flash(), flash_after(image));
}

TEST(lorva_prog_flash, stops_before_erasing_when_the_part_cannot_take_the_image) {
    const temp_dir files;
    const std::string old_flash_8k = random_bytes(8192, 6);
    // Random content instead of 0xFF, so that a sector erased by mistake shows up in the
    // comparison at the end.
    const std::string old_flash_32k = random_bytes(lpc1114_flash, 6);
    const std::string small = files.write_file("small.bin", random_bytes(1024, 7));
    const std::string big = files.write_file("big.bin", random_bytes(12 * 1024, 7));
    const std::string beyond = files.write_file("beyond.bin", random_bytes(16, 7));
    // Type 4 records set the upper 16 address bits: 0x8000 puts the first "abcd" at 0x80000000,
    // and the second such record goes back to 0. Both strings are built with an explicit length
    // because they contain zero bytes, at which a plain literal would end. Type 1 closes the file.
    const std::string spread = files.write_file(
        "spread.hex", hex_record(4, 0, std::string("\x80\x00", 2)) + hex_record(0, 0, "abcd") +
                          hex_record(4, 0, std::string(2, '\0')) + hex_record(0, 0, "abcd") +
                          hex_record(1, 0, ""));
    const struct {
        const char *name;
        std::vector<std::string> chip_options;
        // A reference to one of the strings above, which have to outlive the table.
        const std::string &old_flash;
        std::vector<std::string> words;
        // The complete error output, compared for equality, so an extra hint or warning fails the
        // case too. In the second case 16 bytes from 0x7ffc end at 0x800b, 12 bytes past the
        // flash. In the third, 2:4 is the second line's fourth character, where the record's
        // address begins after the colon and two length digits.
        std::string error;
    } cases[] = {
        {"12 KB into an 8 KB part",
         {"--part", "lpc1111"},
         old_flash_8k,
         {"-flash", big},
         "Error: the image (0x00000000 to 0x00002fff) does not fit in the part's 8 KB of flash "
         "(0x00000000 to 0x00001fff); nothing was changed\n"},
        {"an image past the end of flash",
         {},
         old_flash_32k,
         {"-flash", beyond, "-addr", "0x7ffc"},
         "Error: the image (0x00007ffc to 0x0000800b) does not fit in the part's 32 KB of flash "
         "(0x00000000 to 0x00007fff); nothing was changed\n"},
        {"records at both ends of the address space",
         {},
         old_flash_32k,
         {"-flash", spread},
         "Error: " + spread +
             ":2:4: data at 0x80000000 to 0x80000003 lies beyond the end of flash: the largest "
             "flash of the supported parts ends at 0x0000ffff (64 KB)\n"},
        {"an unknown part",
         {"--part-id", "0x12345678"},
         old_flash_32k,
         {"-flash", small},
         "Error: unknown part ID 0x12345678: the size of its flash and RAM is not known, so "
         "nothing was changed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The old content has to have the size of the part: 8192 bytes for the lpc1111, 32768 for
        // the others.
        flash_chip chip(c.chip_options, c.old_flash);
        const prog_run run = run_on(chip, c.words);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.error);
        EXPECT_THAT(run.out, Not(HasSubstr("Erased")));
        EXPECT_FLASH(chip.saved_flash(), c.old_flash);
    }
}

TEST(lorva_prog_flash, a_record_without_data_at_0_leaves_sector_0_alone) {
    const temp_dir files;
    const std::string application = random_bytes(16, 17);
    // The first record has address 0 but length 0. If it counted towards the image's range, the
    // image would start at 0, and sector 0 would be erased and given a checksum.
    const std::string file =
        files.write_file("app.hex", hex_record(0, 0, "") + hex_record(0, 0x1000, application) +
                                        hex_record(1, 0, ""));
    // Sector 0 holds the firmware beforehand, so erasing it could not go unnoticed.
    const std::string old_flash = flash_after(read_file(fixtures + "firmware.bin"));
    flash_chip chip({}, old_flash);
    const prog_run run = run_on(chip, {"-flash", file});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("0x00001000 to 0x0000100f, 16 bytes\n"));
    EXPECT_THAT(run.out, HasSubstr("Erased sector 1 (4 KB)\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("Vector table checksum")));
    EXPECT_FLASH(chip.saved_flash(), flash_after(application, 0x1000, old_flash));
}

TEST(lorva_prog_flash, stops_before_erasing_when_the_chip_stays_locked) {
    const temp_dir files;
    const std::string old_flash = random_bytes(lpc1114_flash, 15);
    const std::string file = files.write_file("image.bin", random_bytes(1024, 16));
    // Both commands have to unlock the chip before they may erase, so the same refusal must stop
    // either of them with the old content intact.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"-flash", file}, std::vector<std::string>{"-erase"}}) {
        SCOPED_TRACE(words[0]);
        // The fault makes the chip refuse the U command, the step that comes before the first
        // erase.
        flash_chip chip({"--fault", "refuse=15@U"}, old_flash);
        const prog_run run = run_on(chip, words);
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr("Error: the chip refused to unlock flash commands; "
                                       "nothing was changed\n"));
        EXPECT_THAT(run.out, Not(HasSubstr("Erased")));
        EXPECT_FLASH(chip.saved_flash(), old_flash);
    }
}

TEST(lorva_prog_flash, sends_a_block_again_when_the_chip_asks_for_it) {
    const temp_dir files;
    const std::string image = random_bytes(8192, 8);
    const std::string file = files.write_file("image.bin", image);
    // Two separate faults, each hitting one data block once, so a repeated block gets through and
    // the run can still succeed.
    flash_chip chip({"--fault", "damage@wdata#2", "--fault", "damage@wdata#7"});
    // -verbose puts the exchange into the report; without it there would be no RESEND lines to
    // look for.
    const prog_run run = run_on(chip, {"-flash", file, "-verbose"});
    EXPECT_EQ(run.status, 0) << run.out;
    // Each damaged block's checksum goes out twice: refused, then accepted.
    size_t resends = 0;
    // Visits each RESEND in turn; the search resumes one character further on, or it would find
    // the same one forever.
    for (size_t at = run.out.find("Received: RESEND"); at != std::string::npos;
         at = run.out.find("Received: RESEND", at + 1), ++resends) {
        // Searching backwards from the RESEND finds the checksum line that it answers. The text
        // from "checksum=" to the end of that line is then looked for again further on, this time
        // directly followed by "Received: OK".
        const size_t line = run.out.rfind("checksum=", at);
        ASSERT_NE(line, std::string::npos);
        const std::string checksum = run.out.substr(line, run.out.find('\n', line) - line);
        const size_t again = run.out.find(checksum + "\nReceived: OK", at);
        EXPECT_NE(again, std::string::npos) << checksum << " was not sent again";
    }
    // The exact count also keeps the loop from passing without having found anything.
    EXPECT_EQ(resends, 2u) << run.out;
    EXPECT_FLASH(chip.saved_flash(), flash_after(image));
}

TEST(lorva_prog_flash, reports_where_it_failed_and_leaves_a_chip_that_boots_into_isp) {
    const temp_dir files;
    const std::string image = random_bytes(lpc1114_flash, 9);
    const std::string file = files.write_file("image.bin", image);
    // Sectors 0 and 2, erased one after the other.
    const std::string vectors = random_bytes(16, 13);
    const std::string application = random_bytes(16, 14);
    // Nothing lies in sector 1, so sectors 0 and 2 take two separate erase commands. The fault on
    // the second one strikes when sector 0 is already empty.
    const std::string apart_file = files.write_file(
        "apart.hex", hex_record(0, 0, vectors + vectors) + hex_record(0, 0x2000, application) +
                         hex_record(1, 0, ""));
    // The chip starts out with bootable firmware. It can only come up in ISP mode later if the
    // failed run really emptied sector 0.
    const std::string old_firmware = flash_after(read_file(fixtures + "firmware.bin"));
    // For the full image, sector 0 is written last and the others in order from sector 1. Hence a
    // fault on every block stops at 0x1000, the first sector written, and a refusal of the third
    // copy stops at 0x3000.
    const struct {
        const char *name;
        const std::string &file;
        const char *fault;
        const char *error;
        // Built without the old firmware as a base, since its 600 bytes lie in sector 0, which is
        // erased in each case.
        std::string flashed; // after a run without the fault
    } cases[] = {
        // The error line or a hint after it, as the send or the read that
        // follows it is first to see the device gone.
        {"link lost in the middle of the second sector", file, "hangup@wdata#8",
         "flashing stopped at 0x00002000 (sector 2): sending the data failed\n",
         flash_after(image)},
        {"copy refused", file, "refuse=9@C#3",
         "Error: flashing stopped at 0x00003000 (sector 3): the copy to flash (C) failed\n",
         flash_after(image)},
        {"block damaged every time", file, "damage@wdata*",
         "  flashing stopped at 0x00001000 (sector 1): sending the data failed\n",
         flash_after(image)},
        {"erase refused after sector 0", apart_file, "refuse=8@E#2",
         "Error: erasing sectors 2 to 2 (0x00002000 to 0x00002fff) failed\n",
         flash_after(application, 0x2000, flash_after(vectors + vectors))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Carries the flash from the failed chip to the next one; it is declared outside the block
        // because the first chip ends with it.
        std::string saved;
        {
            flash_chip chip({"--fault", c.fault}, old_firmware);
            const prog_run run = run_on(chip, {"-flash", c.file});
            EXPECT_EQ(run.status, 1);
            EXPECT_THAT(run.err, HasSubstr(c.error));
            EXPECT_THAT(run.err, HasSubstr("  Sector 0 holds no valid code yet, so the chip starts "
                                           "in ISP mode after a reset; run -flash again.\n"));
            saved = chip.saved_flash();
        }
        // Reset with the ISP pin released: the erased sector 0 keeps the chip
        // in the boot ROM, and a new run puts the whole image in.
        temp_dir control;
        // No --fault this time, so the same file must now go in completely over whatever the
        // failed run left behind.
        flash_chip chip({"--control", control.file("control")}, saved);
        EXPECT_THAT(chip.state(), HasSubstr("state isp\nreason no valid code in flash\n"));
        const prog_run again = run_on(chip, {"-flash", c.file});
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_FLASH(chip.saved_flash(), c.flashed);
    }
}

TEST(lorva_prog_flash, runs_again_without_a_chip_reset) {
    // One chip for all the runs. From the second run on, the program meets a chip that is already
    // past the handshake.
    flash_chip chip;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const prog_run result = run_on(chip, {"-flash", fixtures + "firmware.hex"});
        EXPECT_EQ(result.status, 0) << result.out;
    }
    // A different command at the end shows that the chip still answers normally after the last
    // -flash.
    EXPECT_EQ(run_on(chip, {"-info"}).status, 0);
    EXPECT_FLASH(chip.saved_flash(), flash_after(read_file(fixtures + "firmware.bin")));
}

TEST(lorva_prog_flash, verifies_by_reading_back_through_a_damaged_block) {
    const temp_dir files;
    const std::string image = random_bytes(20000, 10);
    // Only one block of the read-back is damaged, so asking for it again is enough. The run must
    // not take the damage for a difference in flash.
    flash_chip chip({"--fault", "damage@rdata#3"});
    const prog_run run = run_on(chip, {"-flash", files.write_file("image.bin", image), "-verify"});
    EXPECT_EQ(run.status, 0) << run.out;
    // 20000 bytes end at 0x4e1f.
    EXPECT_THAT(run.out, HasSubstr("Verified 0x00000200 to 0x00004e1f by reading it back: it "
                                   "matches the image\n"));
    EXPECT_FLASH(chip.saved_flash(), flash_after(image));
}

TEST(lorva_prog_flash, fails_when_the_read_back_never_comes_through) {
    const temp_dir files;
    const std::string image = random_bytes(8192, 12);
    // Every block of the read-back is damaged, so repeating cannot help. Writing is not affected,
    // and the failure appears at 0x200, the first address read back.
    flash_chip chip({"--fault", "damage@rdata*"});
    const prog_run run = run_on(chip, {"-flash", files.write_file("image.bin", image), "-verify"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("  flashing stopped at 0x00000200 (sector 0): receiving "
                                   "the read-back failed\n"));
    // Everything was programmed, the vector table last: no word of ISP mode.
    EXPECT_THAT(run.err, Not(HasSubstr("Sector 0 holds no valid code")));
    // The status is 1 although the flash is complete: a verification that could not be carried out
    // counts as a failed run.
    EXPECT_FLASH(chip.saved_flash(), flash_after(image));
}

TEST(lorva_prog_flash, erases_the_whole_flash) {
    // 65536 bytes are 16 sectors of 4 KB, numbered 0 to 15. Random content makes a sector that was
    // missed visible.
    flash_chip chip({"--part", "lpc1115"}, random_bytes(65536, 11));
    const prog_run run = run_on(chip, {"-erase"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("Erased sectors 0 to 15 (64 KB)\n"));
    EXPECT_FLASH(chip.saved_flash(), std::string(65536, '\xff'));
}

TEST(lorva_prog_flash, refuses_files_it_cannot_program) {
    const temp_dir files;
    // The damaged record's bytes 04 00 00 00 01 02 03 04 add up to 0x0E, and the checksum that
    // brings the sum to 0 modulo 256 is 0xF2. It stands at column 18, after the colon and 16
    // digits.
    const struct {
        const char *name;
        std::vector<std::string> words;
        const char *error;
    } cases[] = {
        {"no file", {"-flash"}, "Error: -flash needs a file"},
        {"missing file",
         {"-flash", files.file("missing.elf")},
         "missing.elf: No such file or directory\n"},
        {"text",
         {"-flash", files.write_file("notes.txt", "not a program\n")},
         "notes.txt:1:1: not an Intel HEX record: a record begins with ':'\n"},
        {"damaged HEX",
         {"-flash", files.write_file("bad.hex", ":0400000001020304F0\n")},
         "bad.hex:1:18: checksum 0xF0 does not match the record (its bytes need 0xF2)\n"},
        {"nothing but the end",
         {"-flash", files.write_file("end.hex", ":00000001FF\n")},
         "end.hex holds nothing to program"},
        {"-addr for a HEX file",
         {"-flash", fixtures + "firmware.hex", "-addr", "0x1000"},
         "Error: -addr is for .bin files"},
        // A raw binary under another name is no file with addresses of its own.
        {"-addr for a raw binary not named .bin",
         {"-flash", files.write_file("app.img", std::string(64, '\x5a')), "-addr", "0x1000"},
         "/app.img is read as ELF or Intel HEX, which carry their own addresses\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        flash_chip chip;
        const prog_run run = run_on(chip, c.words);
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(c.error));
        // Each of these errors can be found from the arguments and the file alone, so the chip
        // must not have seen a handshake.
        EXPECT_THAT(chip.state(), HasSubstr("handshake autobaud\n")) << "the chip was contacted";
    }
}

} // namespace
