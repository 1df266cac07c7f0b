/*
 * Pins down what read_hex does with Intel HEX files, from well-formed ones to damaged ones. A
 * table of cases drives one parameterized test, which writes each text to a temporary file, reads
 * it into a new image and compares printed output, result, bounds and chosen bytes. Separate tests
 * cover long lines, clearing of the image, files that cannot be read, and read_hex_field, whose
 * error values explain the odd bytes that damaged records leave in the image. Results are 0 for
 * success, -1 for a file that cannot be read and -4 for a bad checksum.
 */
#include "common/hex_reader.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_image.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using byte_map = std::map<uint32_t, int>;

struct reader_case {
    const char *name;
    std::string file;
    int32_t result;
    uint32_t low, high;
    byte_map bytes;     // bytes that must be in the image
    std::string output; // what the reader prints
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// reader_case. Without it, a failing parameter would be shown as raw bytes.
void PrintTo(const reader_case &c, std::ostream *out) {
    *out << c.name;
}

// The last byte makes the record sum to 0 modulo 256: 04 + 01 + 02 + 03 + 04 is 0x0E, and 0x100 -
// 0x0E = 0xF2.
const std::string line_1 = ":0400000001020304F2\n"; // 01 02 03 04 at 0
const std::string line_2 = ":0400040005060708DE\n"; // 05 06 07 08 at 4
const byte_map bytes_1 = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};

byte_map shifted(const byte_map &bytes, uint32_t base) {
    byte_map result;
    for (auto [address, value] : bytes) {
        result[address + base] = value;
    }
    return result;
}

class reader : public testing::TestWithParam<reader_case> {};

TEST_P(reader, loads_bytes_bounds_and_result) {
    const reader_case &c = GetParam();
    temp_dir dir;
    std::string path = dir.write_file("in.hex", c.file);
    scoped_image image;
    testing::internal::CaptureStdout();
    int32_t result = read_hex(path.c_str(), &image);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(image.low_address, c.low);
    EXPECT_EQ(image.high_address, c.high);
    // Checked after failures too, because data is stored before the checksum is verified: the bad
    // third record still leaves 9 to 12 at addresses 8 to 11, while the record after it is not
    // read and address 12 stays 0.
    for (auto [address, value] : c.bytes) {
        EXPECT_EQ(image_read_byte(&image, address), value) << std::hex << address;
    }
}

// Both bounds hold this value as long as no record has set them.
const uint32_t none = 0xFFFFFFFF;

// A linear base is shifted by 16 bits and a segment base by 4, so 0001 and 1000 both give 0x10000.
// The upper bound is address + count - 1, which for a record without data at 0x1000 is 0xFFF,
// below its own start. A line break inside a record counts as a bad digit and is stored as 0xFE;
// digits missing at the end of the file are stored as 0xFF. In signed order 0x80000000 is lower
// than 0, hence the last case's low of 0x80000000 and high of 3.
INSTANTIATE_TEST_SUITE_P(
    hex, reader,
    testing::Values(
        reader_case{"empty_file", "", 0, none, none, {}, ""},
        reader_case{"no_record_lines", "hello\n\nworld", 0, none, none, {}, ""},
        reader_case{"end_record_only", ":00000001FF\n", 0, none, none, {}, ""},
        reader_case{"data", line_1 + ":00000001FF\n", 0, 0, 3, bytes_1, ""},
        reader_case{"lower_case_digits", ":0400000001020304f2\n", 0, 0, 3, bytes_1, ""},
        reader_case{"mixed_case_data",
                    ":04000000aAbBcCdDeE\n",
                    0,
                    0,
                    3,
                    {{0, 0xAA}, {1, 0xBB}, {2, 0xCC}, {3, 0xDD}},
                    ""},
        reader_case{"carriage_return_line_feed",
                    ":0400000001020304F2\r\n:0400040005060708DE\r\n:00000001FF\r\n",
                    0,
                    0,
                    7,
                    {{0, 1}, {3, 4}, {4, 5}, {7, 8}},
                    ""},
        reader_case{"no_final_line_feed", ":0400000001020304F2", 0, 0, 3, bytes_1, ""},
        reader_case{"text_after_checksum",
                    ":0400000001020304F2  ; first\n" + line_2,
                    0,
                    0,
                    7,
                    {{3, 4}, {4, 5}},
                    ""},
        reader_case{"extended_linear_address", ":020000040001F9\n" + line_1, 0, 0x10000, 0x10003,
                    shifted(bytes_1, 0x10000), ""},
        reader_case{"extended_segment_address", ":020000021000EC\n" + line_1, 0, 0x10000, 0x10003,
                    shifted(bytes_1, 0x10000), ""},
        reader_case{"segment_base_replaces_linear_base",
                    ":020000040002F8\n:020000021000EC\n" + line_1, 0, 0x10000, 0x10003,
                    shifted(bytes_1, 0x10000), ""},
        reader_case{
            "bounds_span_records_in_any_order", line_2 + line_1, 0, 0, 7, {{0, 1}, {7, 8}}, ""},
        reader_case{
            "line_starting_with_a_blank_is_ignored", " " + line_1, 0, none, none, {{0, 0}}, ""},
        reader_case{"data_after_end_record", ":00000001FF\n" + line_1, 0, 0, 3, bytes_1, ""},
        reader_case{"checksum_failure_on_line_3",
                    line_1 + line_2 + ":04000800090A0B0C00\n:04000C000D0E0F10B6\n",
                    -4,
                    0,
                    11,
                    {{0, 1}, {7, 8}, {8, 9}, {11, 12}, {12, 0}},
                    "read_hex: Checksum failure on line 3!\n"},
        reader_case{"failure_names_the_line_where_the_record_began",
                    line_1 + ":04000400050607\n08DA\n",
                    -4,
                    0,
                    7,
                    {{4, 5}, {6, 7}, {7, 0xFE}},
                    "read_hex: Checksum failure on line 2!\n"},
        // The third byte reads '0' then 'G': a bad character stands for 0xFE.
        reader_case{"bad_digit",
                    ":04000000010G0304F2\n",
                    -4,
                    0,
                    3,
                    {{0, 1}, {1, 0xFE}, {2, 3}, {3, 4}},
                    "read_hex: Checksum failure on line 1!\n"},
        reader_case{"truncated_record",
                    line_1 + ":0400040005060",
                    -4,
                    0,
                    7,
                    {{4, 5}, {5, 6}, {6, 0xFF}, {7, 0xFF}},
                    "read_hex: Checksum failure on line 2!\n"},
        reader_case{"truncated_before_checksum", ":0400000001020304", -4, 0, 3, bytes_1,
                    "read_hex: Checksum failure on line 1!\n"},
        reader_case{"zero_count_record_moves_bounds", ":00100000F0\n", 0, 0x1000, 0xFFF, {}, ""},
        reader_case{"zero_count_record_widens_bounds", line_1 + ":00100000F0\n", 0, 0, 0xFFF,
                    bytes_1, ""},
        reader_case{"start_addresses_have_no_effect",
                    ":020000040001F9\n:0400000300003800C1\n:04000005000000CD2A\n" + line_1, 0,
                    0x10000, 0x10003, shifted(bytes_1, 0x10000), ""},
        reader_case{"other_types_are_checksummed",
                    ":04000005000000CD00\n",
                    -4,
                    none,
                    none,
                    {},
                    "read_hex: Checksum failure on line 1!\n"},
        reader_case{"end_record_with_data_is_checksummed_and_ignored", ":02000001AABB98\n" + line_1,
                    0, 0, 3, bytes_1, ""},
        reader_case{"end_record_with_data_and_bad_checksum",
                    ":02000001AABB00\n" + line_1,
                    -4,
                    none,
                    none,
                    {{0, 0}},
                    "read_hex: Checksum failure on line 1!\n"},
        // Bounds compare as signed 32-bit values.
        reader_case{"bounds_compare_signed",
                    ":0200000480007A\n" + line_1 + ":020000040000FA\n" + line_1, 0, 0x80000000, 3,
                    shifted(bytes_1, 0x80000000), ""}));

TEST(hex, long_lines_read_in_full) {
    temp_dir dir;
    std::string junk(200000, 'x');
    // Junk follows the checksum on the first line and then fills a line of its own. The record
    // after both must still load, so no limit on line length may cut in.
    std::string path = dir.write_file("long.hex", line_1.substr(0, line_1.size() - 1) + junk +
                                                      "\n" + junk + "\n" + line_2);
    scoped_image image;
    EXPECT_EQ(read_hex(path.c_str(), &image), 0);
    EXPECT_EQ(image.low_address, 0u);
    EXPECT_EQ(image.high_address, 7u);
    EXPECT_EQ(image_read_byte(&image, 7), 8);
}

TEST(hex, image_is_cleared_before_the_file_is_read) {
    temp_dir dir;
    scoped_image image;
    image_write_byte(&image, 0x5000, 0x77);
    std::string path = dir.write_file("in.hex", line_1);
    EXPECT_EQ(read_hex(path.c_str(), &image), 0);
    EXPECT_EQ(image_read_byte(&image, 0x5000), 0);
    // Clearing sets the bytes to 0 but keeps the page allocated.
    EXPECT_EQ(image_has_page(&image, 0x5000), 1);
}

TEST(hex, missing_file_fails_without_touching_bounds) {
    temp_dir dir;
    scoped_image image;
    image_write_byte(&image, 0x10, 0x77);
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_hex(dir.file("missing.hex").c_str(), &image), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The bounds still describe the byte written above although the image has been cleared, so
    // after a result of -1 they say nothing about the contents.
    EXPECT_EQ(image.low_address, 0x10u);
    EXPECT_EQ(image.high_address, 0x10u);
    EXPECT_EQ(image_read_byte(&image, 0x10), 0); // cleared all the same
}

// A failed read ends the input just as the end of the file does; unless the two are told apart,
// this would return 0 like an empty file.
TEST(hex, read_error_is_not_a_complete_load) {
    temp_dir dir;
    scoped_image image;
    // A directory opens as a stream but every read fails.
    EXPECT_EQ(read_hex(dir.path().c_str(), &image), -1);
}

// value is the number read, -1 if the input ends too soon, or -2 at a character that is no hex
// digit. Cut to a byte, these become the 0xFF and 0xFE seen in damaged records. next shows how
// much was consumed: reading stops right after a bad character, and a count of 0 or less takes
// nothing.
struct field_case {
    std::string text;
    int n;
    int32_t value;
    int next; // the character read after the field, EOF for none
};

TEST(hex, read_hex_field) {
    const std::vector<field_case> cases = {
        {"1F", 2, 0x1F, EOF}, {"aB:", 2, 0xAB, ':'}, {"C0DE", 4, 0xC0DE, EOF}, {"1", 2, -1, EOF},
        {"", 2, -1, EOF},     {"G1", 2, -2, '1'},    {"1G2", 2, -2, '2'},      {"\n12", 2, -2, '1'},
        {"12", 0, 0, '1'},    {"12", -3, 0, '1'},    {"FFFF", 4, 0xFFFF, EOF},
    };
    for (const field_case &c : cases) {
        std::string text = c.text;
        // The stream reads directly from text, which must therefore live until the file is closed.
        FILE *file = fmemopen(text.data(), text.size(), "rb");
        // fmemopen may refuse a size of 0, so the empty case reads from a device that is at its
        // end at once.
        if (text.empty()) {
            file = std::fopen("/dev/null", "rb");
        }
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(read_hex_field(file, c.n), c.value) << '"' << c.text << "\" " << c.n;
        EXPECT_EQ(std::getc(file), c.next) << '"' << c.text << "\" " << c.n;
        std::fclose(file);
    }
}

} // namespace
