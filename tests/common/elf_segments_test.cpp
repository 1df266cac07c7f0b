/*
 * Checks how the file bytes of PT_LOAD segments reach a memory image at their physical addresses.
 * The load helper runs read_elf_segments on bytes in memory and returns its result together with
 * its error; the tests judge that pair and the image's bytes, markers, bounds and pages. A result
 * of 0 is a load, -1 an ELF file refused with a reason, and -2, with an empty reason, input that
 * is not ELF at all.
 */
#include "common/elf_segments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/memory.h"
#include "elf_builder.h"
#include "loader_test_support.h"
#include "tests/support/scoped_image.h"

using namespace elf_test;
using loader_test::expect_bytes;

namespace {

constexpr uint64_t flash_end = 0x10000;

struct load_result {
    int32_t result;
    loader_error error;
};

load_result load(const std::vector<uint8_t> &bytes, memory_image *memory) {
    load_result r{0, {}};
    r.result = read_elf_segments(bytes.data(), bytes.size(), memory, flash_end, &r.error);
    return r;
}

TEST(read_elf_segments, loads_the_firmware_fixture_as_stored_in_flash) {
    scoped_image image;
    // Bytes that were not loaded read as the fill value, so 0xFF tells untouched flash from a
    // loaded zero.
    image.fill = 0xFF;
    load_result r = load(loader_test::fixture_bytes("firmware.elf"), &image);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error.reason, "");
    std::vector<uint8_t> flash = loader_test::fixture_bytes("firmware.bin");
    // The addresses below rest on this size: 0x24C bytes of vectors, code and constants plus the
    // 12 bytes of .data make 0x258, which is therefore the first address past the load.
    ASSERT_EQ(flash.size(), 0x258u);
    EXPECT_EQ(image.low_address, 0u);
    EXPECT_EQ(image.high_address, flash.size() - 1);
    // Vectors, code, read-only data and the load image of .data, nothing else.
    expect_bytes(&image, 0, flash);
    EXPECT_EQ(image_read_byte(&image, 0x258), 0xFF);
    EXPECT_EQ(image_get_marker(&image, 0x258), -1);
    // .data runs at 0x10000000, but only its flash copy may be loaded, so no page may appear at
    // the run address.
    EXPECT_EQ(image_has_page(&image, 0x10000000), 0);
    EXPECT_EQ(loader_test::page_count(&image), 1);
}

TEST(read_elf_segments, loads_and_marks_the_file_bytes_of_load_segments_at_their_physical_address) {
    elf_builder b;
    // The higher address comes first in the table, so the bounds cannot follow table order: they
    // must span 0x1000 to 0x2000 + 0x30 - 1 = 0x202F.
    b.segments.push_back(make_segment(PT_LOAD, 0x2000, pattern(0x30)));
    segment data = make_segment(PT_LOAD, 0x1000, pattern(8, 0x40));
    data.vaddr = 0x10000000; // runs in RAM, stored in flash
    data.memsz = 0x100;      // and is followed by zeroed memory
    b.segments.push_back(data);
    b.segments.push_back(make_segment(PT_NOTE, 0x3000, pattern(4)));
    // Its address 0 would pull low_address down to 0 if a segment without file bytes counted
    // towards the bounds.
    segment empty = make_segment(PT_LOAD, 0x0, {});
    empty.memsz = 0x40; // only memory, nothing from the file
    b.segments.push_back(empty);
    scoped_image image;
    image.fill = 0xFF;
    load_result r = load(b.build(), &image);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(image.low_address, 0x1000u);
    EXPECT_EQ(image.high_address, 0x202Fu);
    expect_bytes(&image, 0x2000, pattern(0x30));
    expect_bytes(&image, 0x1000, pattern(8, 0x40));
    expect_bytes(&image, 0x1008, bytes_of(0xF8, 0xFF)); // past p_filesz: untouched
    expect_bytes(&image, 0x0, bytes_of(0x40, 0xFF));
    // Markers number these segments in table order, not address order: 1 for the one at 0x2000, 2
    // for the one at 0x1000, and -1 where nothing was loaded.
    EXPECT_EQ(image_get_marker(&image, 0x2000), 1);
    EXPECT_EQ(image_get_marker(&image, 0x1007), 2);
    EXPECT_EQ(image_get_marker(&image, 0x1008), -1);
    EXPECT_EQ(image_get_marker(&image, 0x3000), -1);
    EXPECT_EQ(image_has_page(&image, 0x10000000), 0);
}

struct refusal_case {
    const char *name;
    std::function<void(elf_builder &)> change;
    std::string reason;
};

TEST(read_elf_segments, refuses_what_it_cannot_load) {
    // The end shown is flash_end - 1. The last address of the data is start + 0x10 - 1, so 0xFFF8
    // gives 0x10007 and 0xFFFFFFFF gives 0x10000000E. That sum needs more than 32 bits: wrapped to
    // 0xE, it would look like valid flash.
    const std::string beyond = " lies beyond the end of flash: the largest flash of the "
                               "supported parts ends at 0x0000ffff (64 KB)";
    const std::string not_arm = "): -flash takes a 32-bit little-endian ARM executable";
    const std::vector<refusal_case> cases = {
        {"a 64-bit file", [](elf_builder &b) { b.elf_class = 2; },
         "an ELF file for another machine (ARM, 64-bit, little-endian" + not_arm},
        {"a big-endian file", [](elf_builder &b) { b.data_encoding = 2; },
         "an ELF file for another machine (ARM, 32-bit, big-endian" + not_arm},
        {"an unknown byte order", [](elf_builder &b) { b.data_encoding = 7; },
         "an ELF file for another machine (ARM, 32-bit, byte order 7" + not_arm},
        {"a file for a PC", [](elf_builder &b) { b.machine = 3; },
         "an ELF file for another machine (x86, 32-bit, little-endian" + not_arm},
        {"a machine without a name here", [](elf_builder &b) { b.machine = 0x1234; },
         "an ELF file for another machine (machine 4660, 32-bit, little-endian" + not_arm},
        {"no program headers", [](elf_builder &b) { b.segments.clear(); }, "no program headers"},
        {"short program headers", [](elf_builder &b) { b.phentsize = 16; },
         "e_phentsize 16 is too small for a program header"},
        {"a program header table past the end", [](elf_builder &b) { b.phoff = 0x100000; },
         "program header table lies outside the file"},
        {"more program headers than the file holds", [](elf_builder &b) { b.phnum = 5000; },
         "program header table lies outside the file"},
        // Segments come first in a linker's output: a file cut off after them
        // still holds them whole, but not its section header table.
        {"a section header table past the end", [](elf_builder &b) { b.shoff = 0x100000; },
         "the section header table lies outside the file: the file may be cut off"},
        {"more section headers than the file holds", [](elf_builder &b) { b.shnum = 5000; },
         "the section header table lies outside the file: the file may be cut off"},
        {"no loadable segment",
         [](elf_builder &b) {
             b.segments[0].type = PT_NOTE;
             b.segments[1].filesz = 0;
         },
         "no loadable segment"},
        {"a segment beyond the end", [](elf_builder &b) { b.segments[1].offset = 0x100000; },
         "segment 1 lies outside the file"},
        {"a forged huge file size", [](elf_builder &b) { b.segments[0].filesz = 0xFFFFFFF0; },
         "segment 0 lies outside the file"},
        {"a segment past the end of flash", [](elf_builder &b) { b.segments[1].paddr = 0xFFF8; },
         "segment 1: data at 0x0000fff8 to 0x00010007" + beyond},
        {"a segment at the top of the address space",
         [](elf_builder &b) { b.segments[1].paddr = 0xFFFFFFFF; },
         "segment 1: data at 0xffffffff to 0x10000000e" + beyond},
        {"segments loading the same bytes", [](elf_builder &b) { b.segments[1].paddr = 0x3C; },
         "segments 0 and 1 both put data at 0x0000003c"},
        {"segments sharing their file bytes",
         [](elf_builder &b) {
             // The copies become segments 2 to 5 and go to separate flash ranges, so only the file
             // range they share, offsets 0 to 0x7F, can be objected to. The third copy, segment 4,
             // is the one the message names.
             for (int i = 0; i < 4; i++) {
                 segment copy = make_segment(PT_LOAD, 0x1000 * (i + 1), {});
                 copy.filesz = 0x80;
                 copy.offset = 0;
                 b.segments.push_back(copy);
             }
         },
         "segment 4 overlaps other segments in the file"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        elf_builder b;
        // A valid starting point: segment 0 fills 0x00 to 0x3F and segment 1 follows at 0x40 to
        // 0x4F. Moving segment 1 to 0x3C therefore makes 0x3C the first address claimed twice.
        b.segments.push_back(make_segment(PT_LOAD, 0x0, pattern(0x40)));
        b.segments.push_back(make_segment(PT_LOAD, 0x40, pattern(0x10)));
        c.change(b);
        scoped_image image;
        load_result r = load(b.build(), &image);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error.reason, c.reason);
        EXPECT_EQ(r.error.line, 0);
        // A refused load may leave some pages behind, but a forged size or address must not make
        // the image grow without limit.
        EXPECT_LE(loader_test::page_count(&image), 4);
    }
}

TEST(read_elf_segments, leaves_what_is_not_elf_to_the_other_loaders) {
    for (const std::vector<uint8_t> &bytes :
         {loader_test::fixture_bytes("firmware.hex"), std::vector<uint8_t>{0x7F, 'E', 'L'},
          std::vector<uint8_t>{}}) {
        scoped_image image;
        load_result r = load(bytes, &image);
        EXPECT_EQ(r.result, -2);
        EXPECT_EQ(r.error.reason, "");
    }
    // Once the four magic bytes are complete the file counts as ELF, so being short is an error
    // here and no longer a reason to try another loader.
    scoped_image image;
    load_result cut = load({0x7F, 'E', 'L', 'F', 1, 1}, &image);
    EXPECT_EQ(cut.result, -1);
    EXPECT_EQ(cut.error.reason, "the ELF header is cut off (6 of 52 bytes)");
}

} // namespace
