#include "common/elf_segments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/memory.h"
#include "elf_builder.h"
#include "loader_test_support.h"
#include "tests/support/scoped_image.h"
#include "tests/support/temp_dir.h"

using namespace elf_test;
using loader_test::expect_bytes;
using loader_test::output_of;

namespace {

constexpr uint32_t NONE = 0xFFFFFFFF;

struct load_result {
    int32_t result;
    std::string output;
};

load_result load(const char *path, memory_image *memory) {
    load_result r{0, ""};
    r.output = output_of([&] { r.result = read_elf_segments(path, memory); });
    return r;
}

load_result load(const std::vector<uint8_t> &bytes, memory_image *memory) {
    temp_dir dir;
    return load(dir.write_file("file.elf", bytes).c_str(), memory);
}

TEST(ReadElfSegments, LoadsTheFirmwareFixtureAsStoredInFlash) {
    scoped_image image;
    image.fill = 0xFF;
    load_result r = load(loader_test::fixture_path("firmware.elf").c_str(), &image);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.output, "");
    std::vector<uint8_t> flash = loader_test::fixture_bytes("firmware.bin");
    ASSERT_EQ(flash.size(), 0x258u);
    EXPECT_EQ(image.low_address, 0u);
    EXPECT_EQ(image.high_address, flash.size() - 1);
    EXPECT_EQ(image.endian, 0);
    // Vectors, code, read-only data and the load image of .data, nothing else.
    expect_bytes(&image, 0, flash);
    EXPECT_EQ(image_read_byte(&image, 0x258), 0xFF);
    EXPECT_EQ(image_has_page(&image, 0x10000000), 0);
    EXPECT_EQ(loader_test::page_count(&image), 1);
}

TEST(ReadElfSegments, LoadsTheFileBytesOfLoadSegmentsAtTheirPhysicalAddress) {
    for (uint8_t encoding : {1, 2}) {
        SCOPED_TRACE(encoding == 1 ? "little-endian" : "big-endian");
        elf_builder b;
        b.data_encoding = encoding;
        b.segments.push_back(make_segment(PT_LOAD, 0x2000, pattern(0x30)));
        segment data = make_segment(PT_LOAD, 0x1000, pattern(8, 0x40));
        data.vaddr = 0x10000000; // runs in RAM, stored in flash
        data.memsz = 0x100;      // and is followed by zeroed memory
        b.segments.push_back(data);
        b.segments.push_back(make_segment(PT_NOTE, 0x3000, pattern(4)));
        segment empty = make_segment(PT_LOAD, 0x0, {});
        empty.memsz = 0x40; // only memory, nothing from the file
        b.segments.push_back(empty);
        scoped_image image;
        image.fill = 0xFF;
        image.endian = encoding == 1 ? 1 : 0;
        load_result r = load(b.build(), &image);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(image.low_address, 0x1000u);
        EXPECT_EQ(image.high_address, 0x202Fu);
        EXPECT_EQ(image.endian, encoding == 1 ? 0 : 1);
        expect_bytes(&image, 0x2000, pattern(0x30));
        expect_bytes(&image, 0x1000, pattern(8, 0x40));
        expect_bytes(&image, 0x1008, bytes_of(0xF8, 0xFF)); // past p_filesz: untouched
        expect_bytes(&image, 0x0, bytes_of(0x40, 0xFF));
        EXPECT_EQ(image_has_page(&image, 0x10000000), 0);
    }
}

TEST(ReadElfSegments, ALaterSegmentOverwritesAnEarlierOne) {
    elf_builder b;
    b.segments.push_back(make_segment(PT_LOAD, 0x100, bytes_of(8, 0x11)));
    b.segments.push_back(make_segment(PT_LOAD, 0x104, bytes_of(8, 0x22)));
    scoped_image image;
    EXPECT_EQ(load(b.build(), &image).result, 0);
    expect_bytes(&image, 0x100,
                 {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22});
    EXPECT_EQ(image.high_address, 0x10Bu);
}

struct refusal_case {
    const char *name;
    std::function<void(elf_builder &)> change;
    int32_t result;
    std::string output;
};

TEST(ReadElfSegments, RefusesWhatItCannotLoad) {
    const std::vector<refusal_case> cases = {
        {"a 64-bit file", [](elf_builder &b) { b.elf_class = 2; }, -1,
         "ELF Error: e_ident shows incorrect type\n"},
        {"an unknown byte order", [](elf_builder &b) { b.data_encoding = 7; }, -1,
         "ELF Error: EI_DATA incorrect data encoding\n"},
        {"no program headers", [](elf_builder &b) { b.segments.clear(); }, -1,
         "ELF Error: no program headers\n"},
        {"short program headers", [](elf_builder &b) { b.phentsize = 16; }, -1,
         "ELF Error: e_phentsize 16 is too small for a program header\n"},
        {"a program header table past the end", [](elf_builder &b) { b.phoff = 0x100000; }, -1,
         "ELF Error: program header table lies outside the file\n"},
        {"more program headers than the file holds", [](elf_builder &b) { b.phnum = 5000; }, -1,
         "ELF Error: program header table lies outside the file\n"},
        {"no loadable segment",
         [](elf_builder &b) {
             b.segments[0].type = PT_NOTE;
             b.segments[1].filesz = 0;
         },
         -1, "ELF Error: no loadable segment\n"},
        {"a segment beyond the end", [](elf_builder &b) { b.segments[1].offset = 0x100000; }, -1,
         "ELF Error: segment 1 lies outside the file\n"},
        {"a forged huge file size", [](elf_builder &b) { b.segments[0].filesz = 0xFFFFFFF0; }, -1,
         "ELF Error: segment 0 lies outside the file\n"},
        {"a segment past the top of the address space",
         [](elf_builder &b) { b.segments[1].paddr = 0xFFFFFFFC; }, -1,
         "ELF Error: segment 1 runs past the end of the address space\n"},
        {"segments sharing their bytes",
         [](elf_builder &b) {
             for (int i = 0; i < 4; i++) {
                 segment copy = make_segment(PT_LOAD, 0x10000 * (i + 1), {});
                 copy.filesz = 0x80;
                 copy.offset = 0;
                 b.segments.push_back(copy);
             }
         },
         -1, "ELF Error: segment 4 overlaps other segments in the file\n"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        elf_builder b;
        b.segments.push_back(make_segment(PT_LOAD, 0x0, pattern(0x40)));
        b.segments.push_back(make_segment(PT_LOAD, 0x40, pattern(0x10)));
        c.change(b);
        scoped_image image;
        load_result r = load(b.build(), &image);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.output, c.output);
        EXPECT_LE(loader_test::page_count(&image), 4);
        if (c.output.rfind("ELF Error: e", 0) != 0 && c.output.rfind("ELF Error: EI", 0) != 0) {
            EXPECT_EQ(image.low_address, NONE);
            EXPECT_EQ(image.high_address, NONE);
        }
    }
}

TEST(ReadElfSegments, ReportsFilesThatAreNotElfOrCannotBeOpened) {
    scoped_image image;
    load_result hex = load(loader_test::fixture_path("firmware.hex").c_str(), &image);
    EXPECT_EQ(hex.result, -2);
    EXPECT_EQ(hex.output, "");

    load_result missing = load("/nonexistent/firmware.elf", &image);
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(missing.output,
              "Error: Could not open /nonexistent/firmware.elf: No such file or directory\n");
}

} // namespace
