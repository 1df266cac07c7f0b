// Fixture files, output capture, image checks and the HEX text of an image, for
// the loader tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/hex_writer.h"
#include "common/memory.h"
#include "tests/support/temp_dir.h"

namespace loader_test {

inline std::string fixture_path(const std::string &name) {
    return std::string(LORVA_SOURCE_DIR) + "/tests/fixtures/firmware/" + name;
}

inline std::vector<uint8_t> fixture_bytes(const std::string &name) {
    std::string contents = read_file(fixture_path(name));
    return std::vector<uint8_t>(contents.begin(), contents.end());
}

// Runs body and returns everything it printed on standard output.
template <typename Body> std::string output_of(Body body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

inline void expect_bytes(memory_image *memory, uint32_t address,
                         const std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i < bytes.size(); i++) {
        ASSERT_EQ(image_read_byte(memory, address + static_cast<uint32_t>(i)), bytes[i])
            << "at 0x" << std::hex << address + i;
    }
}

// What write_hex puts into a file opened as the read command opens it.
inline std::string written_hex(memory_image *image) {
    temp_dir dir;
    std::string path = dir.file("out.hex");
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        ADD_FAILURE() << "cannot create " << path;
        return "";
    }
    EXPECT_EQ(write_hex(image, out), 0);
    EXPECT_EQ(std::ferror(out), 0);
    EXPECT_EQ(std::fclose(out), 0);
    return read_file(path);
}

inline int page_count(const memory_image *image) {
    int count = 0;
    for (const image_page *page = image->pages; page != nullptr; page = page->next) {
        count++;
    }
    return count;
}

} // namespace loader_test
