/*
 * Checks the Intel HEX text that write_hex makes of a memory image. The table cases fill an image
 * from runs of marked bytes, send it through a temporary file and compare the complete text, so
 * record splits, address records and checksums are all pinned. What decides whether a byte appears
 * is its marker, not the write that stored it, and the later tests look at that rule directly. The
 * last test covers a stream that refuses the output.
 */
#include "common/hex_writer.h"

#include <gtest/gtest.h>

#include "loader_test_support.h"
#include "tests/support/scoped_image.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using loader_test::written_hex;

// A run of present bytes: the memory reader's way, a byte then its marker.
struct run {
    uint32_t start;
    std::vector<int> bytes;
};

// Distinct consecutive values make a lost or swapped byte visible in the expected text:
// counting(0x10, 16) gives 0x10 to 0x1F.
std::vector<int> counting(int first, int count) {
    std::vector<int> bytes;
    for (int i = 0; i < count; i++) {
        bytes.push_back(first + i);
    }
    return bytes;
}

// Addresses between two runs get no marker and so count as absent, which is how a case makes a
// gap. On an image whose debug flag is off the markers are dropped, and the bytes are stored but
// remain absent for the writer.
void add_runs(memory_image *image, const std::vector<run> &runs) {
    for (const run &r : runs) {
        for (size_t i = 0; i < r.bytes.size(); i++) {
            image_write_byte(image, r.start + i, r.bytes[i]);
            image_set_marker(image, r.start + i, 1);
        }
    }
}

struct writer_case {
    const char *name;
    std::vector<run> runs;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// writer_case. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const writer_case &c, std::ostream *out) {
    *out << c.name;
}

class writer : public testing::TestWithParam<writer_case> {};

TEST_P(writer, writes_present_bytes) {
    const writer_case &c = GetParam();
    scoped_image image;
    add_runs(&image, c.runs);
    EXPECT_EQ(written_hex(&image), c.text);
}

// A record holds at most 16 bytes, starts where the data starts rather than at a multiple of 16,
// and ends early at an absent byte or a 64 KB boundary. Four bytes from 0xFFFE therefore become
// two at FFFE, a type 04 record with upper half 0001, and two at offset 0000. The upper half
// counts as 0 at the start and is announced only when it changes: 0x20010 and 0x20020 share one
// announcement, 0x30000 needs another. Checksums follow the usual rule: 02 + 10 + 10 + 11 is 0x33,
// which gives CD.
INSTANTIATE_TEST_SUITE_P(
    hex, writer,
    testing::Values(writer_case{"nothing_written", {}, ":00000001FF\n"},
                    writer_case{"full_record_then_rest",
                                {{0x0000, counting(0x00, 18)}},
                                ":10000000000102030405060708090A0B0C0D0E0F78\n"
                                ":020010001011CD\n"
                                ":00000001FF\n"},
                    writer_case{"records_start_where_the_run_starts",
                                {{0x1008, counting(0x00, 20)}},
                                ":10100800000102030405060708090A0B0C0D0E0F60\n"
                                ":04101800101112138E\n"
                                ":00000001FF\n"},
                    writer_case{"absent_byte_ends_a_record",
                                {{0, std::vector<int>(8, 0x55)}, {9, std::vector<int>(3, 0x66)}},
                                ":08000000555555555555555550\n"
                                ":03000900666666C2\n"
                                ":00000001FF\n"},
                    writer_case{"record_split_at_64k_boundary",
                                {{0xFFFE, {0xAA, 0xBB, 0xCC, 0xDD}}},
                                ":02FFFE00AABB9C\n"
                                ":020000040001F9\n"
                                ":02000000CCDD55\n"
                                ":00000001FF\n"},
                    writer_case{"upper_address_announced_first",
                                {{0x10000000, {0x00, 0x01, 0x02, 0x03}}},
                                ":020000041000EA\n"
                                ":0400000000010203F6\n"
                                ":00000001FF\n"},
                    writer_case{"upper_address_announced_once",
                                {{0x20010, {0x01}}, {0x20020, {0x02}}, {0x30000, {0x03}}},
                                ":020000040002F8\n"
                                ":0100100001EE\n"
                                ":0100200002DD\n"
                                ":020000040003F7\n"
                                ":0100000003FC\n"
                                ":00000001FF\n"},
                    writer_case{"exactly_sixteen_bytes",
                                {{0x20, counting(0x10, 16)}},
                                ":10002000101112131415161718191A1B1C1D1E1F58\n"
                                ":00000001FF\n"},
                    writer_case{"top_of_address_space",
                                {{0xFFFFFFFE, {0x12, 0x34}}},
                                ":02000004FFFFFC\n"
                                ":02FFFE001234BB\n"
                                ":00000001FF\n"},
                    writer_case{"far_apart_bytes",
                                {{0x00000000, {0x11}}, {0xFFFFFFFF, {0x22}}},
                                ":0100000011EE\n"
                                ":02000004FFFFFC\n"
                                ":01FFFF0022DF\n"
                                ":00000001FF\n"}));

// Of four bytes written, those at 1 and 2 come out, in one record because they are adjacent. Byte
// 0 never had a marker, and byte 3 has the explicit -1 that reads the same as none.
TEST(hex, only_marked_bytes_are_written) {
    scoped_image image;
    image_write_byte(&image, 0, 0x10); // no marker: absent
    add_runs(&image, {{1, {0x20}}});
    image_write_byte(&image, 2, 0x30);
    image_set_marker(&image, 2, 0); // any marker but -1 makes the byte present
    image_write_byte(&image, 3, 0x40);
    image_set_marker(&image, 3, -1);
    EXPECT_EQ(written_hex(&image), ":020001002030AD\n:00000001FF\n");
}

// With the debug flag at 0 the image keeps no markers, so add_runs stores 32 bytes that the writer
// all takes as absent. An image meant for writing has to be created with markers on.
TEST(hex, image_without_markers_writes_only_the_end_record) {
    scoped_image image(0);
    add_runs(&image, {{0, counting(0, 32)}});
    EXPECT_EQ(written_hex(&image), ":00000001FF\n");
}

TEST(hex, write_errors_stay_visible_on_the_stream) {
    temp_dir dir;
    // The file must exist beforehand, because opening it for reading does not create it.
    std::string path = dir.write_file("read_only.hex", "");
    scoped_image image;
    add_runs(&image, {{0, counting(0, 32)}});
    FILE *out = std::fopen(path.c_str(), "rb");
    ASSERT_NE(out, nullptr);
    // The result is 0 even though the stream is read-only and took nothing. A caller learns of a
    // failed write from ferror, so write_hex must leave the error indicator set.
    EXPECT_EQ(write_hex(&image, out), 0);
    EXPECT_NE(std::ferror(out), 0);
    std::fclose(out);
}

} // namespace
