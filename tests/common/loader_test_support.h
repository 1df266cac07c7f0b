// Files, fixture paths and output capture for the loader tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/memory.h"

namespace loader_test {

inline std::string fixture_path(const std::string &name) {
    return std::string(LORVA_SOURCE_DIR) + "/tests/fixtures/firmware/" + name;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// A file in the temporary directory, removed when the object goes.
class temp_file {
  public:
    explicit temp_file(const std::vector<uint8_t> &bytes) {
        static int counter = 0;
        path_ = testing::TempDir() + "lorva_loader_" + std::to_string(getpid()) + "_" +
                std::to_string(counter++);
        write(bytes);
    }
    explicit temp_file(const std::string &text)
        : temp_file(std::vector<uint8_t>(text.begin(), text.end())) {}
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    ~temp_file() { std::remove(path_.c_str()); }

    void write(const std::vector<uint8_t> &bytes) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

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

inline int page_count(const memory_image *image) {
    int count = 0;
    for (const image_page *page = image->pages; page != nullptr; page = page->next) {
        count++;
    }
    return count;
}

// An image as the commands create it: the whole address space, with markers.
struct test_image {
    memory_image image{};
    explicit test_image(int fill = 0) {
        image_init(&image, 0xFFFFFFFF, 1);
        image.fill = fill;
    }
    test_image(const test_image &) = delete;
    test_image &operator=(const test_image &) = delete;
    ~test_image() { image_free(&image); }
    memory_image *operator->() { return &image; }
    memory_image *get() { return &image; }
};

} // namespace loader_test
