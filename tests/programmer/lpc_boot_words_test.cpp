#include "programmer/lpc_boot_words.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_image.h"

namespace {

struct flash_image : scoped_image {
    flash_image() : scoped_image(0) { fill = 0xFF; }
    void put_word(uint32_t address, uint32_t value) {
        for (uint32_t i = 0; i < 4; ++i) {
            image_write_byte(this, address + i, static_cast<int>((value >> (8 * i)) & 0xFF));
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
        image.put_word(0x1BC, 0x11111111);
        uint32_t old_value = 0;
        uint32_t new_value = 0;
        ASSERT_EQ(lpc_set_vector_checksum(&image, &old_value, &new_value), 1);
        EXPECT_EQ(old_value, c.old_checksum);
        EXPECT_EQ(new_value, 0u - (0x10001FE0u + 0xC3 + 0xC1 + 0xC1));
        EXPECT_EQ(lpc_read_word(&image, 0x1C), new_value);
        uint32_t sum = 0;
        for (uint32_t address = 0; address < 0x20; address += 4) {
            sum += lpc_read_word(&image, address);
        }
        EXPECT_EQ(sum, 0u);
        EXPECT_EQ(image_read_byte(&image, 0x1C), static_cast<int>(new_value & 0xFF));

        // Already right: the same word again.
        ASSERT_EQ(lpc_set_vector_checksum(&image, &old_value, &new_value), 1);
        EXPECT_EQ(old_value, new_value);
    }
}

TEST(lpc_set_vector_checksum, leaves_an_image_without_the_vector_table_alone) {
    for (const uint32_t low : {0x4u, 0x1000u}) {
        SCOPED_TRACE(low);
        flash_image image;
        image.put_word(low, 0x12345678);
        image.put_word(low + 0x40, 0x12345678);
        uint32_t old_value = 7;
        uint32_t new_value = 7;
        EXPECT_EQ(lpc_set_vector_checksum(&image, &old_value, &new_value), 0);
        EXPECT_EQ(old_value, 7u);
        EXPECT_EQ(lpc_read_word(&image, 0x1C), 0xFFFFFFFFu);
        EXPECT_EQ(image.low_address, low);
    }
}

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

TEST(lpc_image_crp, finds_none_where_the_image_leaves_the_word_out) {
    flash_image image;
    image.put_word(0, 0x12345678);
    image.put_word(0x2FC + 0x1000, 0x12345678);
    EXPECT_EQ(lpc_image_crp(&image), nullptr);
}

} // namespace
