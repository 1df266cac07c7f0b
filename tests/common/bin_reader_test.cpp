#include "common/bin_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "loader_test_support.h"
#include "tests/support/scoped_image.h"
#include "tests/support/temp_dir.h"

using loader_test::output_of;

namespace {

struct load_result {
    int32_t result;
    std::string output;
};

load_result load(const char *path, memory_image *memory, uint32_t address) {
    load_result r{0, ""};
    r.output = output_of([&] { r.result = read_bin(path, memory, address); });
    return r;
}

TEST(ReadBin, LoadsEveryByteFromTheAddressOn) {
    std::string path = loader_test::fixture_path("firmware.bin");
    std::vector<uint8_t> flash = loader_test::fixture_bytes("firmware.bin");
    ASSERT_FALSE(flash.empty());
    for (uint32_t address : {0x0u, 0x1000u, 0x1FFFu, 0xFFFFFFFFu - 0x257u}) {
        SCOPED_TRACE(address);
        scoped_image image;
        image.fill = 0xFF;
        image_write_byte(&image, address + 0x4000, 0x12); // cleared by the load
        load_result r = load(path.c_str(), &image, address);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(image.low_address, address);
        EXPECT_EQ(image.high_address, address + static_cast<uint32_t>(flash.size()) - 1);
        for (size_t i = 0; i < flash.size(); i++) {
            ASSERT_EQ(image_read_byte(&image, address + static_cast<uint32_t>(i)), flash[i]);
        }
        EXPECT_EQ(image_read_byte(&image, address - 1), 0xFF);
        EXPECT_EQ(image_read_byte(&image, address + 0x4000), 0xFF);
    }
}

TEST(ReadBin, RefusesWhatItCannotLoad) {
    temp_dir dir;
    std::string empty = dir.write_file("empty.bin", "");
    std::string four = dir.write_file("four.bin", std::vector<uint8_t>{1, 2, 3, 4});
    struct refusal {
        const char *name;
        std::string path;
        uint32_t address;
        std::string output;
    };
    const std::vector<refusal> cases = {
        {"a missing file", "/nonexistent/firmware.bin", 0,
         "Error: Could not open /nonexistent/firmware.bin: No such file or directory\n"},
        {"an empty file", empty, 0, "Error: " + empty + " is empty\n"},
        {"a directory", LORVA_SOURCE_DIR, 0,
         "Error: " + std::string(LORVA_SOURCE_DIR) + " is not a regular file\n"},
        {"a file running past the top of the address space", four, 0xFFFFFFFD,
         "Error: " + four + " (4 bytes) does not fit in the address space from 0xfffffffd\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_image image;
        load_result r = load(c.path.c_str(), &image, c.address);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(image.pages, nullptr);
    }
}

} // namespace
