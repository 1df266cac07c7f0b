// Properties of the HEX reader and writer over many generated images and files.
#include "common/hex_reader.h"
#include "common/hex_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loader_test_support.h"
#include "tests/support/scoped_image.h"
#include "tests/support/temp_dir.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using byte_map = std::map<uint32_t, uint8_t>;

// Runs of present bytes, all in one half of the address space (the reader's
// bounds compare as signed values), placed where records must split: at 64 KB
// and page boundaries and at the very top.
byte_map random_sparse_bytes(std::mt19937 *random) {
    // Draws from 0 to below - 1. below must not be 0, which would wrap the upper limit to
    // 0xFFFFFFFF.
    auto pick = [random](uint32_t below) {
        return std::uniform_int_distribution<uint32_t>(0, below - 1)(*random);
    };
    uint32_t half = pick(2) << 31;
    byte_map bytes;
    uint32_t runs = 1 + pick(12);
    for (uint32_t r = 0; r < runs; r++) {
        uint32_t offset; // within the half
        switch (pick(4)) {
        case 0:
            // Starts up to 23 bytes before a 64 KB boundary, so that a longer run crosses it. A
            // draw of 0 for the boundary wraps below zero: 0 - 5 is 0xFFFFFFFB, which the mask
            // below turns into 0x7FFFFFFB, near the top of the half.
            offset = (pick(0x8000) << 16) - pick(24);
            break;
        case 1:
            offset = (pick(0x40000) << 13) - pick(24);
            break;
        case 2:
            offset = 0x7FFFFFFF - pick(48);
            break;
        default:
            offset = pick(0x80000000u);
            break;
        }
        uint32_t start = half | (offset & 0x7FFFFFFF);
        uint32_t length = 1 + pick(80);
        // The run ends early where it would leave its half. From 0x7FFFFFFE it writes two bytes
        // and stops at 0x80000000; from 0xFFFFFFFE the sum wraps to 0, whose clear top bit stops
        // it too. The first byte is always inside, so the map is never empty and callers may use
        // its first and last entries.
        for (uint32_t i = 0; i < length && ((start + i) & 0x80000000u) == half; i++) {
            bytes[start + i] = static_cast<uint8_t>(pick(256));
        }
    }
    return bytes;
}

// The marker records that a byte is present, which its value cannot do, since 0 is a valid data
// byte.
void fill_image(memory_image *image, const byte_map &bytes) {
    for (auto [address, value] : bytes) {
        image_write_byte(image, address, value);
        image_set_marker(image, address, 1);
    }
}

std::string hex_text(const byte_map &bytes) {
    scoped_image image;
    fill_image(&image, bytes);
    return loader_test::written_hex(&image);
}

TEST(hex_property, written_images_read_back_the_same) {
    temp_dir dir;
    for (uint32_t seed = 1; seed <= 200; seed++) {
        // The seed alone determines the bytes, so a failure can be repeated from the number in the
        // trace.
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        byte_map bytes = random_sparse_bytes(&random);
        std::string path = dir.write_file("image.hex", hex_text(bytes));

        scoped_image image;
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_hex(path.c_str(), &image), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The map is sorted by unsigned address. That agrees with the reader's signed bounds only
        // because all bytes lie in one half.
        EXPECT_EQ(image.low_address, bytes.begin()->first);
        EXPECT_EQ(image.high_address, bytes.rbegin()->first);
        std::set<uint32_t> expected_pages;
        for (auto [address, value] : bytes) {
            expected_pages.insert(address & ~(IMAGE_PAGE_SIZE - 1));
            ASSERT_EQ(image_read_byte(&image, address), value) << std::hex << address;
        }
        // Nothing beyond those bytes was loaded.
        for (image_page *page = image.pages; page != nullptr; page = page->next) {
            ASSERT_TRUE(expected_pages.count(page->address)) << std::hex << page->address;
            for (uint32_t offset = 0; offset < IMAGE_PAGE_SIZE; offset++) {
                // Untouched bytes of a page read as 0, so only a value other than 0 can show that
                // something was loaded there.
                if (page->data[offset] != 0) {
                    ASSERT_TRUE(bytes.count(page->address + offset))
                        << std::hex << page->address + offset;
                }
            }
        }
    }
}

// Reads a file that may be anything; the reader must come back with one of its
// results and say nothing but its checksum message.
void expect_sound_read(const temp_dir &dir, const std::string &contents) {
    std::string path = dir.write_file("damaged.hex", contents);
    scoped_image image;
    testing::internal::CaptureStdout();
    int32_t result = read_hex(path.c_str(), &image);
    std::string output = testing::internal::GetCapturedStdout();
    // Success must be silent, and the only failure allowed is -4 with its message. The pattern has
    // to match the whole output, so extra text fails as well.
    if (result == 0) {
        EXPECT_EQ(output, "");
    } else {
        EXPECT_EQ(result, -4);
        EXPECT_THAT(output, testing::MatchesRegex("read_hex: Checksum failure on line [0-9]+!\n"));
    }
}

std::vector<std::string> valid_files() {
    // The handwritten file mixes what the writer's output may lack: both line endings, both kinds
    // of base address, a start address, a record without data and data after the end record.
    std::vector<std::string> files = {
        ":020000040001F9\n:0400000001020304F2\r\n:020000021000EC\n:0400000300003800C1\n"
        ":00100000F0\n:00000001FF\n:0400000001020304F2\n",
    };
    for (uint32_t seed = 1000; seed < 1004; seed++) {
        std::mt19937 random(seed);
        files.push_back(hex_text(random_sparse_bytes(&random)));
    }
    return files;
}

TEST(hex_property, truncated_files_read_soundly) {
    temp_dir dir;
    for (const std::string &file : valid_files()) {
        // Keeps the number of prefixes per file to about 200: 1000 characters give a step of 6 and
        // 167 prefixes, while files under 200 characters are cut at every length.
        size_t step = file.size() / 200 + 1;
        for (size_t length = 0; length < file.size(); length += step) {
            SCOPED_TRACE(testing::Message() << "first " << length << " bytes");
            expect_sound_read(dir, file.substr(0, length));
        }
    }
}

TEST(hex_property, random_files_read_soundly) {
    temp_dir dir;
    const std::string alphabet = ":0123456789ABCDEFabcdef\r\n ";
    std::mt19937 random(7);
    for (int i = 0; i < 500; i++) {
        size_t length = std::uniform_int_distribution<size_t>(0, 600)(random);
        std::string contents;
        for (size_t j = 0; j < length; j++) {
            // Mostly characters of the format, so that records get far.
            contents += random() % 4 == 0 ? static_cast<char>(random())
                                          : alphabet[random() % alphabet.size()];
        }
        SCOPED_TRACE(testing::Message() << "file " << i);
        expect_sound_read(dir, contents);
    }
}

TEST(hex_property, mutated_files_read_soundly) {
    temp_dir dir;
    const std::string alphabet = ":0F9a\r\n G";
    std::mt19937 random(11);
    std::vector<std::string> files = valid_files();
    for (int i = 0; i < 1000; i++) {
        std::string contents = files[random() % files.size()];
        int edits = 1 + random() % 6;
        // An erase can empty the text, and the remainder by its size below would then divide by
        // zero.
        for (int e = 0; e < edits && !contents.empty(); e++) {
            size_t at = random() % contents.size();
            // The 9 is the length of alphabet and must change with it.
            char c = random() % 2 == 0 ? static_cast<char>(random()) : alphabet[random() % 9];
            switch (random() % 3) {
            case 0:
                contents[at] = c;
                break;
            case 1:
                contents.insert(contents.begin() + static_cast<long>(at), c);
                break;
            default:
                // A count that runs past the end is cut to what is left, so erasing near the end
                // is valid.
                contents.erase(at, 1 + random() % 8);
                break;
            }
        }
        SCOPED_TRACE(testing::Message() << "mutation " << i);
        expect_sound_read(dir, contents);
    }
}

} // namespace
