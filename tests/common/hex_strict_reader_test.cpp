// The strict reader's loads; what it refuses, as -flash shows it, is in
// tests/programmer/lorva_prog_flash_files_test.cpp.
#include "common/hex_strict_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "loader_test_support.h"
#include "tests/support/hex_record.h"
#include "tests/support/scoped_image.h"

namespace {

// The limit is exclusive: with 0x10000 the last address a record may fill is 0xFFFF.
constexpr uint64_t flash_end = 0x10000;
// An image that received no data reports this value as both bounds. That differs from a freshly
// initialised image, whose low bound is 0xFFFFFFFE and high bound 0, so the reader has to set the
// bounds even when it finds no data record.
constexpr uint32_t none = 0xFFFFFFFF;
const std::string end_record = ":00000001FF\n";

struct load_result {
    int32_t result;
    loader_error error;
};

// Hands over the characters with their exact count, so the reader cannot rely on a terminating
// zero. The limit is 64 bits wide because a limit just past the last 32-bit address, 1 << 32, has
// to fit.
load_result load(const std::string &text, memory_image *image, uint64_t flash_end = flash_end) {
    load_result r{0, {}};
    r.result = read_hex_strict(reinterpret_cast<const uint8_t *>(text.data()), text.size(), image,
                               flash_end, &r.error);
    return r;
}

TEST(read_hex_strict, loads_the_firmware_fixture_marking_each_byte_with_its_line) {
    const std::vector<uint8_t> hex = loader_test::fixture_bytes("firmware.hex");
    scoped_image image;
    // Addresses that no record covers read as the fill value, so it must match what firmware.bin
    // holds in any gap before every byte is compared.
    image.fill = 0xFF;
    load_result r = load(std::string(hex.begin(), hex.end()), &image);
    ASSERT_EQ(r.result, 0) << r.error.line << ": " << r.error.reason;
    const std::vector<uint8_t> flash = loader_test::fixture_bytes("firmware.bin");
    EXPECT_EQ(image.low_address, 0u);
    EXPECT_EQ(image.high_address, flash.size() - 1);
    loader_test::expect_bytes(&image, 0, flash);
    EXPECT_EQ(image_get_marker(&image, 0x00), 1);
    EXPECT_EQ(image_get_marker(&image, 0x0F), 1);
    EXPECT_EQ(image_get_marker(&image, 0x10), 2);
    EXPECT_EQ(image_get_marker(&image, flash.size()), -1);
}

TEST(read_hex_strict, takes_every_line_end_and_blank_lines_and_either_case) {
    // The checksum makes all the bytes of a record sum to zero modulo 256: 04 + 01 + 02 + 03 + 04
    // is 0x0E, and 0x100 - 0x0E is 0xF2.
    const std::string data = ":0400000001020304F2";
    const std::vector<std::string> files = {
        data + "\n" + end_record,
        data + "\r\n:00000001FF\r\n",
        "\n" + data + "\n\n  \t\n" + end_record + "\n\r\n",
        data + "\n:00000001FF", // no line end after the last record
        ":0400000001020304f2\n:00000001ff\n",
    };
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        scoped_image image;
        load_result r = load(file, &image);
        EXPECT_EQ(r.result, 0) << r.error.line << ": " << r.error.reason;
        EXPECT_EQ(image.low_address, 0u);
        EXPECT_EQ(image.high_address, 3u);
        loader_test::expect_bytes(&image, 0, {1, 2, 3, 4});
    }
}

// A linear base counts in units of 64 KB and a segment base in units of 16 bytes, so 0x0001 and
// 0x1000 both give 0x10000, and offset 0x10 lands at 0x10010. Bases do not add up: after linear
// 0x0001, segment 0x0010 places offset 0 at 0x100, not at 0x10100.
TEST(read_hex_strict, places_data_by_the_extended_addresses_and_only_data_sets_bounds) {
    const struct {
        const char *name;
        // Payloads with a zero byte are built with an explicit length, since a plain literal would
        // end at the zero.
        std::string file;
        // Both bounds are inclusive: two bytes from 0x10010 end at 0x10011.
        uint32_t low, high;
    } cases[] = {
        {"a linear base", hex_record(4, 0, std::string("\x00\x01", 2)) + hex_record(0, 0x10, "ab"),
         0x10010, 0x10011},
        {"a segment base", hex_record(2, 0, std::string("\x10\x00", 2)) + hex_record(0, 0x10, "ab"),
         0x10010, 0x10011},
        {"each base replaces the other",
         hex_record(4, 0, std::string("\x00\x01", 2)) +
             hex_record(2, 0, std::string("\x00\x10", 2)) + hex_record(0, 0, "ab"),
         0x100, 0x101},
        {"start addresses change nothing",
         hex_record(3, 0, std::string(4, '\x01')) + hex_record(5, 0, std::string(4, '\x02')) +
             hex_record(0, 0x20, "ab"),
         0x20, 0x21},
        {"records without data set no bounds",
         hex_record(0, 0, "") + hex_record(0, 0x1000, "ab") + hex_record(0, 0x8000, ""), 0x1000,
         0x1001},
        {"the last byte of flash", hex_record(0, 0xFFFE, "ab"), 0xFFFE, 0xFFFF},
        {"nothing at all", "", none, none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_image image;
        // The limit is the full 32-bit space, because several cases place data above 64 KB, which
        // a smaller limit would refuse.
        load_result r = load(c.file + end_record, &image, uint64_t{1} << 32);
        EXPECT_EQ(r.result, 0) << r.error.line << ": " << r.error.reason;
        EXPECT_EQ(image.low_address, c.low);
        EXPECT_EQ(image.high_address, c.high);
        if (c.low != none) {
            loader_test::expect_bytes(&image, c.low, {'a', 'b'});
        }
    }
    // The whole address space, up to its last byte.
    scoped_image top;
    // Base 0xFFFF0000 plus offset 0xFFFF is the highest address there is. A reader that computed
    // the end of the data in 32 bits would wrap to 0 here.
    const std::string top_file =
        hex_record(4, 0, "\xff\xff") + hex_record(0, 0xFFFF, "z") + end_record;
    EXPECT_EQ(load(top_file, &top, uint64_t{1} << 32).result, 0);
    EXPECT_EQ(top.low_address, 0xFFFFFFFFu);
    EXPECT_EQ(image_read_byte(&top, 0xFFFFFFFF), 'z');
}

TEST(read_hex_strict, says_where_and_what_for_what_the_end_to_end_table_leaves_out) {
    const struct {
        const char *name;
        std::string file;
        // Lines and columns count from 1. The escape character follows the colon and eight digits,
        // so it is in column 10; a wrong length points at the byte count in column 2 and a bad
        // address at column 4. A record with no byte count expects column 0.
        int line, column;
        std::string reason;
    } cases[] = {
        {"a control character",
         ":04000000\x1b"
         "1020304F2\n" +
             end_record,
         1, 10, "\\x1B is not a hexadecimal digit"},
        {"no byte count", ":\n" + end_record, 1, 0,
         "the record is cut short: it has no byte count"},
        {"text after the end", end_record + "junk\n", 2, 1,
         "text after the end-of-file record (line 1)"},
        {"a start address of the wrong length", hex_record(5, 0, "ab") + end_record, 1, 2,
         "a start linear address record (05) holds 4 bytes, not 2 bytes"},
        {"data past the end of flash",
         hex_record(4, 0, std::string("\x00\x01", 2)) + hex_record(0, 0, "ab") + end_record, 2, 4,
         "data at 0x00010000 to 0x00010001 lies beyond the end of flash: the largest flash of the "
         "supported parts ends at 0x0000ffff (64 KB)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_image image;
        load_result r = load(c.file, &image);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error.line, c.line);
        EXPECT_EQ(r.error.column, c.column);
        // The text is compared whole, so rewording a message in the reader means changing the
        // table too.
        EXPECT_EQ(r.error.reason, c.reason);
    }
}

} // namespace
