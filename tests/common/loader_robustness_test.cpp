// Every loader, fed broken versions of the firmware fixture, must return a
// result without crashing, hanging or allocating more than the file supplies
// (the sanitizer build checks the memory accesses).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/bin_reader.h"
#include "common/elf_reader.h"
#include "common/elf_segments.h"
#include "common/hex_strict_reader.h"
#include "common/memory.h"
#include "common/symtab.h"
#include "loader_test_support.h"
#include "tests/support/scoped_image.h"
#include "tests/support/temp_dir.h"

namespace {

// Pages that a file of this size can make a loader create: its bytes spread
// over pages, plus the two partial pages at the ends of every section that its
// headers (24 bytes each at the least) can describe.
int page_limit(size_t file_size) {
    return static_cast<int>(2 + file_size / IMAGE_PAGE_SIZE + 2 * (file_size / 24 + 1));
}

void load_with_every_loader(const char *path, const std::vector<uint8_t> &bytes) {
    const size_t size = bytes.size();
    {
        scoped_image image;
        uint8_t cpu = 0;
        int32_t result = read_elf(path, &image, &cpu, nullptr);
        if (result >= 0) {
            EXPECT_EQ(image.low_address, static_cast<uint32_t>(result));
        }
        EXPECT_LE(loader_test::page_count(&image), page_limit(size));
    }
    {
        scoped_image image;
        uint8_t cpu = 0;
        symbol_table symbols;
        symtab_init(&symbols);
        read_elf(path, &image, &cpu, &symbols);
        EXPECT_LE(symtab_count(&symbols), static_cast<int>(size / 16 + 1));
        EXPECT_LE(loader_test::page_count(&image), page_limit(size));
        symtab_free(&symbols);
    }
    // The loaders of -flash, as far as the address space goes.
    const uint64_t end = uint64_t{1} << 32;
    {
        scoped_image image;
        loader_error error{};
        int32_t result = read_elf_segments(bytes.data(), size, &image, end, &error);
        EXPECT_TRUE(result == 0 || result == -1 || result == -2) << result;
        EXPECT_EQ(result == -1, !error.reason.empty());
        if (result == 0) {
            EXPECT_LE(image.low_address, image.high_address);
        }
        EXPECT_LE(loader_test::page_count(&image), page_limit(size));
    }
    {
        scoped_image image;
        loader_error error{};
        int32_t result = read_hex_strict(bytes.data(), size, &image, end, &error);
        EXPECT_TRUE(result == 0 || (result == -1 && !error.reason.empty())) << result;
        EXPECT_LE(loader_test::page_count(&image), page_limit(size));
    }
    {
        scoped_image image;
        loader_error error{};
        int32_t result = read_bin(bytes.data(), size, &image, 0x1000, end, &error);
        EXPECT_EQ(result, size == 0 ? -1 : 0);
        EXPECT_LE(loader_test::page_count(&image), page_limit(size));
    }
}

class loader_robustness : public testing::Test {
  protected:
    void SetUp() override {
        fixture = loader_test::fixture_bytes("firmware.elf");
        ASSERT_GT(fixture.size(), 1000u);
        // The loaders' messages are not what these tests look at.
        testing::internal::CaptureStdout();
    }
    void TearDown() override { testing::internal::GetCapturedStdout(); }

    void check(const std::vector<uint8_t> &bytes) {
        std::string path = dir.write_file("input", bytes);
        load_with_every_loader(path.c_str(), bytes);
    }

    std::vector<uint8_t> fixture;
    temp_dir dir;
    std::mt19937 random{20240611};
};

TEST_F(loader_robustness, truncated_fixture) {
    for (size_t length = 0; length <= fixture.size(); length++) {
        SCOPED_TRACE(length);
        check(std::vector<uint8_t>(fixture.begin(), fixture.begin() + length));
        if (HasFailure()) {
            return;
        }
    }
}

TEST_F(loader_robustness, random_files) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 4096);
    for (int round = 0; round < 400; round++) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> bytes(length(random));
        for (uint8_t &b : bytes) {
            b = static_cast<uint8_t>(byte(random));
        }
        // Most get past the identification, so that the header fields are read.
        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, static_cast<uint8_t>(1 + round % 2)};
        for (size_t i = 0; i < sizeof(ident) && i < bytes.size() && round % 8 != 0; i++) {
            bytes[i] = ident[i];
        }
        check(bytes);
        if (HasFailure()) {
            return;
        }
    }
}

TEST_F(loader_robustness, mutated_fixture) {
    // Values that break offsets, sizes and counts in the most telling ways.
    const uint32_t extremes[] = {
        0,          1,          0xFFFFFFFF, 0x7FFFFFFF,
        0x80000000, 0xFFFFFF00, 0x0000FFFF, static_cast<uint32_t>(fixture.size())};
    std::uniform_int_distribution<size_t> word(0, fixture.size() / 4 - 1);
    std::uniform_int_distribution<size_t> position(0, fixture.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> choice(0, 7);
    for (int round = 0; round < 3000; round++) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> bytes = fixture;
        int changes = 1 + round % 4;
        for (int c = 0; c < changes; c++) {
            if (round % 2 == 0) {
                // A whole field: in the headers most of the time.
                size_t at = round % 4 == 0 ? (word(random) % 13) * 4 : word(random) * 4;
                uint32_t value = extremes[choice(random)];
                for (int i = 0; i < 4; i++) {
                    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
                }
            } else {
                bytes[position(random)] = static_cast<uint8_t>(byte(random));
            }
        }
        check(bytes);
        if (HasFailure()) {
            return;
        }
    }
}

} // namespace
