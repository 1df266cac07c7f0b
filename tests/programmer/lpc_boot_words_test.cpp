/*
 * Checks the edits and checks made on a flash image in memory before it reaches a chip, with no
 * link or device involved. Each case builds a fresh image word by word, marking each byte as given
 * by the file, then calls the function under test and reads the image back. The markers matter as
 * much as the values: they decide whether the vector table counts as complete, and so whether a
 * checksum is written at 0x1C. The last two tests look up the protection word at 0x2FC.
 */
#include "programmer/operations/boot_words.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_image.h"

namespace {

// An image as the -flash loaders leave it: erased where the file gives
// nothing, every byte the file gives marked.
struct flash_image : scoped_image {
    // Bytes that no test writes then read as erased flash, which the 0xFFFFFFFF check on an
    // untouched checksum word relies on.
    flash_image() { fill = 0xFF; }
    // Lays the word out low byte first whatever the image's endian field says: 0x12345678 at 0
    // becomes 78 56 34 12 at addresses 0 to 3.
    void put_word(uint32_t address, uint32_t value) {
        for (uint32_t i = 0; i < 4; ++i) {
            image_write_byte(this, address + i, static_cast<int>((value >> (8 * i)) & 0xFF));
            image_set_marker(this, address + i, 1);
        }
    }
};

TEST(lpc_set_vector_checksum, makes_the_first_eight_words_sum_to_zero) {
    const struct {
        const char *name;
        uint32_t old_checksum;
        int endian; // the file's byte order must not matter: the chip is little-endian
    } cases[] = {
        {"checksum word 0", 0, 0}, {"stale checksum", 0x12345678, 0}, {"big-endian file", 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        flash_image image;
        image.endian = c.endian;
        const uint32_t vectors[7] = {0x10001FE0, 0xC3, 0xC1, 0xC1, 0, 0, 0};
        for (uint32_t i = 0; i < 7; ++i) {
            image.put_word(4 * i, vectors[i]);
        }
        image.put_word(0x1C, c.old_checksum);
        // A word beyond the first eight; if it were summed too, the expected value below would not
        // match.
        image.put_word(0x1BC, 0x11111111);
        uint32_t old_value = 0;
        uint32_t new_value = 0;
        ASSERT_EQ(lpc_set_vector_checksum(&image, &old_value, &new_value), 1);
        EXPECT_EQ(old_value, c.old_checksum);
        // The sum is 0x10002225, so its two's complement, 0xEFFFDDDB, must be stored; the stale
        // word at 0x1C takes no part.
        EXPECT_EQ(new_value, 0u - (0x10001FE0u + 0xC3 + 0xC1 + 0xC1));
        EXPECT_EQ(lpc_read_word(&image, 0x1C), new_value);
        uint32_t sum = 0;
        for (uint32_t address = 0; address < 0x20; address += 4) {
            sum += lpc_read_word(&image, address);
        }
        EXPECT_EQ(sum, 0u);
        // The low byte, 0xDB, must come first even for the big-endian file.
        EXPECT_EQ(image_read_byte(&image, 0x1C), static_cast<int>(new_value & 0xFF));

        // Already right: the same word again.
        ASSERT_EQ(lpc_set_vector_checksum(&image, &old_value, &new_value), 1);
        EXPECT_EQ(old_value, new_value);
    }
}

// Sector 0 ends at 0xFFF: a word at 0xFFC makes the supply partial, while words from 0x1000 on
// leave it at none. Word 7 may be given or not, as the checksum replaces it.
TEST(lpc_set_vector_checksum, sets_it_only_over_words_0_to_6_as_the_file_gives_them) {
    const struct {
        const char *name;
        std::vector<uint32_t> words; // addresses of the words the file gives
        lpc_vector_supply supply;
    } cases[] = {
        {"words 0 to 6", {0x0, 0x4, 0x8, 0xC, 0x10, 0x14, 0x18}, LPC_VECTORS_COMPLETE},
        {"all eight words", {0x0, 0x4, 0x8, 0xC, 0x10, 0x14, 0x18, 0x1C}, LPC_VECTORS_COMPLETE},
        {"nothing in sector 0", {0x1000, 0x1004}, LPC_VECTORS_NONE},
        {"code in sector 0 without vectors", {0x4, 0x44}, LPC_VECTORS_PARTIAL},
        {"a vector table without word 6", {0x0, 0x4, 0x8, 0xC, 0x10, 0x14}, LPC_VECTORS_PARTIAL},
        {"a vector table with a hole", {0x0, 0x4, 0x8, 0x10, 0x14, 0x18}, LPC_VECTORS_PARTIAL},
        {"the top byte of sector 0 alone", {0xFFC}, LPC_VECTORS_PARTIAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        flash_image image;
        for (const uint32_t address : c.words) {
            image.put_word(address, 0x12345678);
        }
        EXPECT_EQ(lpc_image_vectors(&image), c.supply);
        // The 7s are sentinels: a refused call must leave old_value as it was.
        uint32_t old_value = 7;
        uint32_t new_value = 7;
        const int set = lpc_set_vector_checksum(&image, &old_value, &new_value);
        EXPECT_EQ(set, c.supply == LPC_VECTORS_COMPLETE ? 1 : 0);
        if (set == 0) {
            EXPECT_EQ(old_value, 7u);
            EXPECT_EQ(image_get_marker(&image, 0x1C), -1);
            EXPECT_EQ(lpc_read_word(&image, 0x1C), 0xFFFFFFFFu);
        }
    }
    // Bytes written but not marked are no file's: an image without markers
    // never gets a checksum.
    scoped_image unmarked(0);
    unmarked.fill = 0xFF;
    put_bytes(&unmarked, 0, std::string(0x20, '\x11'));
    uint32_t old_value = 0;
    uint32_t new_value = 0;
    EXPECT_EQ(lpc_set_vector_checksum(&unmarked, &old_value, &new_value), 0);
}

// Only an exact match counts: 0x12345679, one bit away from CRP1, gives no level, and neither does
// an erased word.
TEST(lpc_image_crp, names_each_protection_level_at_0x2fc) {
    const struct {
        uint32_t word;
        const char *level;
        const char *locks_mentions;
    } cases[] = {
        {0x12345678, "CRP1", "sector 0"},
        {0x87654321, "CRP2", "erasing the whole flash"},
        {0x43218765, "CRP3", "NEVER be reprogrammed"},
        {0x4E697370, "NO_ISP", "ISP entry pin"},
        {0xFFFFFFFF, nullptr, nullptr},
        {0x00000000, nullptr, nullptr},
        {0x12345679, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        flash_image image;
        image.put_word(0, 0x10001FE0);
        image.put_word(0x2FC, c.word);
        image.put_word(0x400, 0);
        const lpc_crp_level *level = lpc_image_crp(&image);
        if (c.level == nullptr) {
            EXPECT_EQ(level, nullptr);
            continue;
        }
        ASSERT_NE(level, nullptr);
        EXPECT_STREQ(level->name, c.level);
        EXPECT_NE(std::string(level->locks).find(c.locks_mentions), std::string::npos);
    }
}

// The CRP1 value stands at address 0 and at 0x12FC, the same offset one sector later; neither
// place may be taken for 0x2FC.
TEST(lpc_image_crp, finds_none_where_the_image_leaves_the_word_out) {
    flash_image image;
    image.put_word(0, 0x12345678);
    image.put_word(0x2FC + 0x1000, 0x12345678);
    EXPECT_EQ(lpc_image_crp(&image), nullptr);
}

} // namespace
