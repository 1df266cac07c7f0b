/*
 * Checks that read_bin places a raw file at a chosen address, marks its bytes and drops what the
 * image held before. Refused input must give -1, a worded reason and an image without pages.
 */
#include "common/bin_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "loader_test_support.h"
#include "tests/support/scoped_image.h"

namespace {

constexpr uint64_t flash_end = 0x10000;

TEST(read_bin, loads_and_marks_every_byte_from_the_address_on) {
    std::vector<uint8_t> flash = loader_test::fixture_bytes("firmware.bin");
    ASSERT_FALSE(flash.empty());
    // The highest address that still fits: a file of 0x258 bytes would start at 0xFDA8 and end on
    // 0xFFFF.
    const uint32_t last_fit = static_cast<uint32_t>(flash_end - flash.size());
    for (uint32_t address : {0x0u, 0x1000u, 0x1FFFu, last_fit}) {
        SCOPED_TRACE(address);
        scoped_image image;
        image.fill = 0xFF;
        image_write_byte(&image, address + 0x2000, 0x12); // cleared by the load
        loader_error error{};
        EXPECT_EQ(read_bin(flash.data(), flash.size(), &image, address, flash_end, &error), 0);
        EXPECT_EQ(image.low_address, address);
        EXPECT_EQ(image.high_address, address + static_cast<uint32_t>(flash.size()) - 1);
        loader_test::expect_bytes(&image, address, flash);
        for (uint32_t i = 0; i < flash.size(); i++) {
            ASSERT_EQ(image_get_marker(&image, address + i), 1);
        }
        EXPECT_EQ(image_get_marker(&image, address + static_cast<uint32_t>(flash.size())), -1);
        // At address 0 this wraps to 0xFFFFFFFF, which the load must leave alone as well.
        EXPECT_EQ(image_read_byte(&image, address - 1), 0xFF);
        EXPECT_EQ(image_read_byte(&image, address + 0x2000), 0xFF);
    }
}

TEST(read_bin, refuses_nothing_and_bytes_past_the_end_of_flash) {
    // Four bytes at 0xFFFE end at 0xFFFE + 3 = 0x10001. At 0xFFFFFFFF they end at 0x100000002,
    // which no longer fits in 32 bits, so the reason is right only if the end is computed in a
    // wider type.
    const std::vector<uint8_t> four = {1, 2, 3, 4};
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        uint32_t address;
        std::string reason;
    } cases[] = {
        {"an empty file", {}, 0, "the file is empty"},
        {"a file running past the end of flash", four, 0xFFFE,
         "data at 0x0000fffe to 0x00010001 lies beyond the end of flash: the largest flash of "
         "the supported parts ends at 0x0000ffff (64 KB)"},
        {"a file far past it", four, 0xFFFFFFFF,
         "data at 0xffffffff to 0x100000002 lies beyond the end of flash: the largest flash of "
         "the supported parts ends at 0x0000ffff (64 KB)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_image image;
        loader_error error{};
        EXPECT_EQ(read_bin(c.bytes.data(), c.bytes.size(), &image, c.address, flash_end, &error),
                  -1);
        EXPECT_EQ(error.reason, c.reason);
        // No page may exist after a refusal, so the range has to be checked before the first byte
        // is stored.
        EXPECT_EQ(image.pages, nullptr);
    }
}

} // namespace
