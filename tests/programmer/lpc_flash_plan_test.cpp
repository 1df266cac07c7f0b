/*
 * Checks, as text, how a flash run is planned. Each plan case writes bytes into a flash_image,
 * hands it to lpc_plan_flash with a staging size, and compares the erase runs, chunks and verify
 * ranges, turned into strings by the describe overloads, with a table. The choice of the RAM
 * staging area and the splitting of erase runs into commands have tests of their own. The strings
 * keep the plan's order, so a change of order alone fails a case.
 */
#include "programmer/operations/flash_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_image.h"

namespace {

// An image as the flash command loads it: bytes never written read as erased.
struct flash_image : scoped_image {
    flash_image() : scoped_image(0) { fill = 0xFF; }
    // Writes byte by byte, so that an address counts as written even when value is 0xFF. The
    // planner tells such bytes from untouched ones: 300 bytes of 0xFF put at 0x2000 still erase
    // sector 2, while an image without writes erases nothing.
    void put(uint32_t address, uint32_t length, int value) {
        for (uint32_t i = 0; i < length; ++i) {
            image_write_byte(this, address + i, value);
        }
    }
};

// Two numbers in hexadecimal (decimal for sizes and sectors, as the format
// says), after a blank unless they come first.
std::string pair(const std::string &text, const char *format, uint32_t a, uint32_t b) {
    // The longest item, two ten-digit numbers and the sign between them, needs 22 bytes with its
    // terminating zero.
    char item[40];
    snprintf(item, sizeof item, format, a, b);
    return text + (text.empty() ? "" : " ") + item;
}

// "address+size" for each chunk, followed by its copies in parentheses when
// it has more than the one of its own range.
std::string describe(const std::vector<lpc_chunk> &chunks) {
    std::string text;
    for (const lpc_chunk &chunk : chunks) {
        text = pair(text, "%x+%u", chunk.address, chunk.size);
        // A lone copy equal to its chunk is left out: 0+256 stands for 0+256(0+256), while
        // 0+512(100+256 0+256) shows a chunk copied in two steps, upper half first.
        if (chunk.copies.size() == 1 && chunk.copies[0].address == chunk.address &&
            chunk.copies[0].size == chunk.size) {
            continue;
        }
        std::string copies;
        for (const lpc_copy &copy : chunk.copies) {
            copies = pair(copies, "%x+%u", copy.address, copy.size);
        }
        text += "(" + copies + ")";
    }
    return text;
}

std::string describe(const std::vector<lpc_sector_run> &runs) {
    std::string text;
    for (const lpc_sector_run &run : runs) {
        text = pair(text, "%u-%u", run.first, run.last);
    }
    return text;
}

// The last address belongs to the range: 1000-1003 is one word of four bytes.
std::string describe(const std::vector<lpc_address_range> &ranges) {
    std::string text;
    for (const lpc_address_range &range : ranges) {
        text = pair(text, "%x-%x", range.first, range.last);
    }
    return text;
}

TEST(lpc_staging_area, takes_the_largest_copy_that_fits_below_the_rom_stack) {
    // Normally the area starts at 0x10000300 and ends at least 288 bytes below the RAM top, with
    // the largest size of 256, 512, 1024 and 4096 that fits. 4096 bytes of RAM leave 4096 - 768 -
    // 288 = 3040, hence 1024; 8192 leave 7136, hence 4096. Sizes one byte short of a limit pin the
    // comparison.
    const struct {
        uint32_t ram_size;
        uint32_t address;
        uint32_t size;
    } cases[] = {
        // RAM top - 288 lies below 0x10000300 + 256: the start of RAM, below
        // the boot ROM's work area at 0x1000017C, takes one copy unit.
        {1024, 0x10000000, 256},
        {0x300 + 256 + 288 - 1, 0x10000000, 256},
        {0x100 + 288, 0x10000000, 256},
        {0x100 + 288 - 1, 0x10000300, 0},     // nowhere
        {0x300 + 256 + 288, 0x10000300, 256}, // exactly fits
        {0x300 + 512 + 288 - 1, 0x10000300, 256},
        {2048, 0x10000300, 512},
        {4096, 0x10000300, 1024},
        {0x300 + 4096 + 288 - 1, 0x10000300, 1024},
        {0x300 + 4096 + 288, 0x10000300, 4096},
        {8192, 0x10000300, 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ram_size);
        const lpc_staging staging = lpc_staging_area(c.ram_size);
        EXPECT_EQ(staging.address, c.address);
        EXPECT_EQ(staging.size, c.size);
    }
}

struct plan_case {
    const char *name;
    std::vector<std::vector<uint32_t>> writes; // address, length, value
    uint32_t staging_size;
    const char *erase;
    const char *chunks;
    const char *verify;
};

// The page at 0 holds the vector table, whose checksum the boot ROM tests before it starts a
// program. With sector 0 erased and that page written last, an interrupted run leaves no valid
// program, so the chip comes up in ISP again.
TEST(lpc_plan_flash, erases_touched_sectors_and_programs_sector_0_last) {
    // For a full sector 0, three copies of 1024 reach from 0x100 to 0xd00, 512 and 256 complete
    // the sector, and 0+256 follows. Verify runs from the first to the last written byte, widened
    // to words, but leaves out untouched sectors and addresses below 0x200: writes at 0 and 0x7000
    // give 200-fff and 7000-700f, and an image that ends at 0x1bf gives nothing.
    const plan_case cases[] = {
        {"firmware-sized image at 0", {{0, 0x1C0, 0x11}}, 4096, "0-0", "0+512(100+256 0+256)", ""},
        {"one block at 0", {{0, 0x20, 0x11}}, 4096, "0-0", "0+256", ""},
        {"one full sector",
         {{0, 4096, 0x11}},
         4096,
         "0-0",
         "0+4096(100+1024 500+1024 900+1024 d00+512 f00+256 0+256)",
         "200-fff"},
        {"32 KB, sector 0 last",
         {{0, 0x8000, 0x22}},
         4096,
         "0-7",
         "1000+4096 2000+4096 3000+4096 4000+4096 5000+4096 6000+4096 7000+4096 "
         "0+4096(100+1024 500+1024 900+1024 d00+512 f00+256 0+256)",
         "200-7fff"},
        {"sector 0 from its top down",
         {{0, 0x1000, 0x23}},
         1024,
         "0-0",
         "c00+1024 800+1024 400+1024 0+1024(100+512 300+256 0+256)",
         "200-fff"},
        {"a sector split into the staging size",
         {{0x1000, 4096, 0x33}},
         1024,
         "1-1",
         "1000+1024 1400+1024 1800+1024 1c00+1024",
         "1000-1fff"},
        {"a run is split, never padded",
         {{0x1000, 7 * 256, 0x44}},
         4096,
         "1-1",
         "1000+1024 1400+512 1600+256",
         "1000-16ff"},
        {"blocks of 0xFF are skipped, their sector is still erased",
         {{0x1000, 256, 0x55}, {0x1100, 512, 0xFF}, {0x1300, 4, 0x55}},
         4096,
         "1-1",
         "1000+256 1300+256",
         "1000-1303"},
        {"an image of 0xFF alone erases and programs nothing else",
         {{0x2000, 300, 0xFF}},
         4096,
         "2-2",
         "",
         "2000-212b"},
        {"a run stops at the sector's end",
         {{0x0F00, 0x200, 0x66}},
         4096,
         "0-1",
         "1000+256 f00+256",
         "f00-10ff"},
        {"sectors in a gap are neither erased nor verified",
         {{0, 16, 0x77}, {0x7000, 16, 0x77}},
         512,
         "0-0 7-7",
         "7000+256 0+256",
         "200-fff 7000-700f"},
        {"blocks of sector 0 after a gap",
         {{0, 16, 0x78}, {0x800, 16, 0x78}},
         4096,
         "0-0",
         "800+256 0+256",
         "200-80f"},
        {"unaligned ends are widened to words",
         {{0x1001, 2, 0x12}},
         4096,
         "1-1",
         "1000+256",
         "1000-1003"},
        {"a sector of its own with a page shared by the sector before",
         {{0x1FFF, 2, 0x13}},
         256,
         "1-2",
         "1f00+256 2000+256",
         "1ffc-2003"},
    };
    for (const plan_case &c : cases) {
        SCOPED_TRACE(c.name);
        flash_image image;
        for (const std::vector<uint32_t> &write : c.writes) {
            image.put(write[0], write[1], static_cast<int>(write[2]));
        }
        lpc_flash_plan plan;
        lpc_plan_flash(&plan, &image, c.staging_size);
        EXPECT_EQ(describe(plan.erase), c.erase);
        EXPECT_EQ(describe(plan.chunks), c.chunks);
        EXPECT_EQ(describe(plan.verify), c.verify);
        // Copies must lie inside their chunk and add up to its size. program_bytes counts whole
        // chunks, not written bytes: 32 bytes at 0 count as 256.
        uint32_t bytes = 0;
        for (const lpc_chunk &chunk : plan.chunks) {
            bytes += chunk.size;
            uint32_t copied = 0;
            for (const lpc_copy &copy : chunk.copies) {
                copied += copy.size;
                EXPECT_GE(copy.address, chunk.address);
                EXPECT_LE(copy.address + copy.size, chunk.address + chunk.size);
            }
            EXPECT_EQ(copied, chunk.size);
        }
        EXPECT_EQ(plan.program_bytes, bytes);
    }
}

TEST(lpc_plan_flash, plans_nothing_for_an_empty_image) {
    flash_image image;
    lpc_flash_plan plan;
    lpc_plan_flash(&plan, &image, 4096);
    EXPECT_TRUE(plan.erase.empty());
    EXPECT_TRUE(plan.chunks.empty());
    EXPECT_TRUE(plan.verify.empty());
    EXPECT_EQ(plan.program_bytes, 0u);
}

// One command a run, so that a run of sectors costs one erase time, but
// sector 0 always on its own and first.
TEST(lpc_erase_commands, erase_each_run_at_once_and_sector_0_alone_first) {
    // A run from 0 is split after sector 0, so 0-7 becomes 0-0 and 1-7. Sector 0 alone stays one
    // command, without an empty rest, and runs that start higher pass unchanged.
    const struct {
        std::vector<lpc_sector_run> runs;
        const char *commands;
    } cases[] = {
        {{{0, 7}}, "0-0 1-7"},
        {{{0, 0}, {4, 4}}, "0-0 4-4"},
        {{{0, 1}, {3, 15}}, "0-0 1-1 3-15"},
        {{{2, 7}}, "2-7"},
        {{}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.runs));
        EXPECT_EQ(describe(lpc_erase_commands(c.runs)), c.commands);
    }
}

} // namespace
