/*
 * Tests read_elf on files made in memory and on the firmware fixture. Made files go through
 * load(), which writes them to disk, runs read_elf and gathers its result, its printed lines and
 * the CPU type; the tests compare these and then look at the image's bounds and bytes. Most cases
 * start from the small valid file of text_and_data() and change one thing in it, so a failure
 * points at that change.
 */
#include "common/elf_reader.h"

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

// What both image bounds hold after a load that found no executable section.
constexpr uint32_t none = 0xFFFFFFFF;
// Not among the codes the tests expect, so finding it afterwards shows that read_elf did not write
// the CPU type.
constexpr uint8_t unset_cpu = 0xEE;

// What one call of read_elf gave back besides the image: its return value, the text it printed and
// the CPU type, which keeps unset_cpu if nothing was written.
struct load_result {
    int32_t result;
    std::string output;
    uint8_t cpu_type;
};

// read_elf wants a path, so the bytes are written to a file first. The directory object is
// declared ahead of the call and lives until the function returns, which keeps the file in place
// while it is read.
load_result load(const std::vector<uint8_t> &bytes, memory_image *memory) {
    temp_dir dir;
    std::string path = dir.write_file("file.elf", bytes);
    load_result r{0, "", unset_cpu};
    r.output = output_of([&] { r.result = read_elf(path.c_str(), memory, &r.cpu_type, nullptr); });
    return r;
}

// The valid file that other tests vary. Its sections have the indexes 1 and 2, and the name table
// follows at 3. The patterns start at different values, 0 and 0x80, so the bytes of one section
// cannot pass for those of the other.
elf_builder text_and_data() {
    elf_builder b;
    b.add(exec_section(".text", 0x0, pattern(0x200)));
    b.add(data_section(".data", 0x10000000, pattern(0x10, 0x80)));
    return b;
}

TEST(read_elf, loads_executable_and_data_sections_with_their_lines) {
    for (uint8_t encoding : {1, 2}) {
        SCOPED_TRACE(encoding == 1 ? "little-endian" : "big-endian");
        elf_builder b = text_and_data();
        b.data_encoding = encoding;
        scoped_image image;
        // Starts from the opposite of the expected byte order (0 is little-endian, 1 big-endian),
        // so the check below passes only if read_elf sets it.
        image.endian = encoding == 1 ? 1 : 0;
        load_result r = load(b.build(), &image);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.output, "Loaded 512 .text bytes from 0x0000\n"
                            "Loaded 16 .data bytes from 0x10000000\n");
        EXPECT_EQ(r.cpu_type, 11);
        EXPECT_EQ(image.endian, encoding == 1 ? 0 : 1);
        EXPECT_EQ(image.low_address, 0u);
        // 0x200 bytes from 0 end at 0x1FF. The .data section at 0x10000000 is copied too but must
        // not move this bound.
        EXPECT_EQ(image.high_address, 0x1FFu);
        expect_bytes(&image, 0, pattern(0x200));
        expect_bytes(&image, 0x10000000, pattern(0x10, 0x80));
    }
}

// One file and what loading it must give. Both bounds are inclusive, and the output has one line
// for each section loaded, in file order.
struct bounds_case {
    const char *name;
    std::vector<section> sections;
    int32_t result;
    uint32_t low;
    uint32_t high;
    std::string output;
};

section exec(const char *name, uint32_t addr, size_t size) {
    return exec_section(name, addr, pattern(size));
}

// Works on its own copy of the section and changes only the offset its header will claim.
section at_offset(section s, uint32_t offset) {
    s.offset = offset;
    return s;
}

// A section without the executable flag, for which read_elf goes by the name: .vectors and names
// beginning with .data are copied, others skipped.
section plain(const char *name, uint32_t addr, size_t size, uint32_t type = SHT_PROGBITS) {
    return make_section(name, type, SHF_ALLOC, addr, pattern(size));
}

// The result is the low bound read as a signed number, or -1 without an executable section. This
// is why 0x80000000 is expected as INT32_MIN.
TEST(read_elf, executable_sections_alone_set_the_bounds) {
    // An executable section widens the bounds to its address and to address + size - 1: 0x20 bytes
    // at 0x100 reach 0x11F. With size 0 the same sum gives one less than the address, so an empty
    // .text at 0x300 leaves the high bound, 0x2FF, below the low one.
    const std::vector<bounds_case> cases = {
        {"higher section first",
         {exec(".text", 0x100, 0x20), exec(".init", 0x0, 0x10)},
         0,
         0x0,
         0x11F,
         "Loaded 32 .text bytes from 0x0100\nLoaded 16 .init bytes from 0x0000\n"},
        {"lower section first",
         {exec(".init", 0x0, 0x10), exec(".text", 0x100, 0x20)},
         0,
         0x0,
         0x11F,
         "Loaded 16 .init bytes from 0x0000\nLoaded 32 .text bytes from 0x0100\n"},
        {"an empty executable section still moves both bounds",
         {exec(".text", 0x300, 0)},
         0x300,
         0x300,
         0x2FF,
         "Loaded 0 .text bytes from 0x0300\n"},
        {"an empty section reads nothing, wherever it is said to lie",
         {exec(".text", 0x0, 4), at_offset(exec(".init", 0x10, 0), 0x7FFFFFF0),
          at_offset(plain(".data", 0x20, 0), 0xFFFFFFFF)},
         0,
         0,
         0xF, // the empty section's address - 1
         "Loaded 4 .text bytes from 0x0000\nLoaded 0 .init bytes from 0x0010\n"
         "Loaded 0 .data bytes from 0x0020\n"},
        {"data and vectors are copied without widening",
         {plain(".vectors", 0x0, 0xC0), exec(".text", 0xC0, 0x40), plain(".data", 0x10000000, 8)},
         0xC0,
         0xC0,
         0xFF,
         "Loaded 192 .vectors bytes from 0x0000\nLoaded 64 .text bytes from 0x00c0\n"
         "Loaded 8 .data bytes from 0x10000000\n"},
        {"every name beginning .data is data",
         {exec(".text", 0x0, 4), plain(".data1", 0x2000, 2), plain(".data.rel", 0x3000, 3),
          plain(".dat", 0x4000, 4)},
         0,
         0,
         3,
         "Loaded 4 .text bytes from 0x0000\nLoaded 2 .data1 bytes from 0x2000\n"
         "Loaded 3 .data.rel bytes from 0x3000\n"},
        {"read-only data, bss and a second vector table are not copied",
         {exec(".text", 0x0, 4), plain(".rodata", 0x100, 8), plain(".bss", 0x200, 8, SHT_NOBITS),
          plain(".vectors2", 0x300, 8)},
         0,
         0,
         3,
         "Loaded 4 .text bytes from 0x0000\n"},
        {"an executable section named otherwise is copied and widens",
         {exec(".vectors2", 0x40, 0x10)},
         0x40,
         0x40,
         0x4F,
         "Loaded 16 .vectors2 bytes from 0x0040\n"},
        {"bounds compare addresses as unsigned",
         {exec(".high", 0x80000000, 0x10), exec(".text", 0x100, 0x10)},
         0x100,
         0x100,
         0x8000000F,
         "Loaded 16 .high bytes from 0x80000000\nLoaded 16 .text bytes from 0x0100\n"},
        {"an address from 0x80000000 up gives a negative result",
         {exec(".text", 0x80000000, 0x10)},
         INT32_MIN,
         0x80000000,
         0x8000000F,
         "Loaded 16 .text bytes from 0x80000000\n"},
        {"a long name is cut to 31 characters",
         {exec(".text.a_function_with_a_very_long_name", 0x0, 2)},
         0,
         0,
         1,
         "Loaded 2 .text.a_function_with_a_very_lo bytes from 0x0000\n"},
        {"without an executable section: data copied, result -1",
         {plain(".data", 0x10000000, 4), plain(".vectors", 0, 8)},
         -1,
         none,
         none,
         "Loaded 4 .data bytes from 0x10000000\nLoaded 8 .vectors bytes from 0x0000\n"},
    };
    for (const bounds_case &c : cases) {
        SCOPED_TRACE(c.name);
        elf_builder b;
        for (const section &s : c.sections) {
            b.add(s);
        }
        scoped_image image;
        // Untouched bytes then read as 0xFF, which tells a skipped section from one copied as
        // zeros; the patterns themselves begin with 0.
        image.fill = 0xFF;
        load_result r = load(b.build(), &image);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(image.low_address, c.low);
        EXPECT_EQ(image.high_address, c.high);
        EXPECT_EQ(r.output, c.output);
        // Copied sections hold their bytes; the others left nothing behind.
        for (const section &s : c.sections) {
            std::string name = s.name;
            // States the copying rule a second time, independently of read_elf. The rfind call
            // from position 0 is a prefix test, so .data1 and .data.rel match and .dat does not,
            // while .vectors must match in full.
            bool copied =
                (s.flags & SHF_EXECINSTR) != 0 || name.rfind(".data", 0) == 0 || name == ".vectors";
            if (copied) {
                expect_bytes(&image, s.addr, s.data);
            } else {
                expect_bytes(&image, s.addr, bytes_of(s.data.size(), 0xFF));
            }
        }
    }
}

TEST(read_elf, maps_every_known_machine_to_its_cpu_code) {
    // Pairs of the e_machine value and the CPU code expected for it; 40, the builder's default,
    // gives 11. Machines 8 and 10 share code 18.
    const std::vector<std::pair<uint16_t, uint8_t>> machines = {
        {4, 8},   {8, 18},   {10, 18}, {20, 22},  {23, 13},  {40, 11},  {71, 7},      {83, 12},
        {105, 0}, {118, 14}, {165, 9}, {186, 26}, {220, 32}, {243, 25}, {0x1223, 16},
    };
    for (auto [machine, code] : machines) {
        SCOPED_TRACE(machine);
        elf_builder b = text_and_data();
        b.machine = machine;
        scoped_image image;
        EXPECT_EQ(load(b.build(), &image).cpu_type, code);
    }
}

// One file that must be refused. The file is held as a function, so its bytes are built only when
// its case runs.
struct refusal_case {
    const char *name;
    std::function<std::vector<uint8_t>()> file;
    int32_t result;
    std::string output;
    bool machine_read; // the file got as far as its machine field
};

// Applies the change after both sections are in place, so inside it sections[0] is .text and
// sections[1] is .data.
std::vector<uint8_t> built(const std::function<void(elf_builder &)> &change) {
    elf_builder b = text_and_data();
    change(b);
    return b.build();
}

// Input that is not ELF at all gives -2 and prints nothing; a damaged ELF file gives -1 and one
// error line. Sections are loaded in order, so a fault in the second one shows up after the line
// reporting .text, and the image may already hold part of the file.
TEST(read_elf, refuses_what_it_cannot_load) {
    const std::vector<refusal_case> cases = {
        {"an Intel HEX file",
         [] {
             std::string hex = ":0400000001020304F2\n:00000001FF\n";
             return std::vector<uint8_t>(hex.begin(), hex.end());
         },
         -2, "", false},
        {"an empty file", [] { return std::vector<uint8_t>(); }, -2, "", false},
        {"a 64-bit file", [] { return built([](elf_builder &b) { b.elf_class = 2; }); }, -1,
         "ELF Error: e_ident shows incorrect type\n", false},
        {"no byte order", [] { return built([](elf_builder &b) { b.data_encoding = 0; }); }, -1,
         "ELF Error: EI_DATA incorrect data encoding\n", false},
        {"an unknown byte order", [] { return built([](elf_builder &b) { b.data_encoding = 3; }); },
         -1, "ELF Error: EI_DATA incorrect data encoding\n", false},
        {"a section header table past the end",
         [] { return built([](elf_builder &b) { b.shoff = 0x10000; }); }, -1,
         "ELF Error: section header table lies outside the file\n", true},
        {"a section header count past the end",
         [] { return built([](elf_builder &b) { b.shnum = 200; }); }, -1,
         "ELF Error: section header table lies outside the file\n", true},
        {"a section-name table index past the end",
         [] { return built([](elf_builder &b) { b.shstrndx = 900; }); }, -1,
         "ELF Error: section-name table header lies outside the file\n", true},
        {"a section-name table past the end",
         [] {
             return built([](elf_builder &b) {
                 // Drops the builder's own name table so that the forged one can take its place.
                 // It becomes section 3, after the null section, .text and .data, and claims 64
                 // bytes at an offset far beyond the file.
                 b.section_names = false;
                 section names = make_section(".shstrtab", SHT_STRTAB, 0, 0, {});
                 names.size = 64;
                 names.offset = 0x100000;
                 b.add(names);
                 b.shstrndx = 3;
             });
         },
         -1, "ELF Error: section-name table lies outside the file\n", true},
        {"a section name past the end",
         [] { return built([](elf_builder &b) { b.sections[1].name_offset = 0x100000; }); }, -1,
         "Loaded 512 .text bytes from 0x0000\nELF Error: name of section 2 lies outside the "
         "file\n",
         true},
        {"a section beyond the end of the file",
         [] { return built([](elf_builder &b) { b.sections[0].offset = 0x100000; }); }, -1,
         "ELF Error: section .text lies outside the file\n", true},
        {"a section running past the end of the file",
         [] { return built([](elf_builder &b) { b.sections[1].size = 0x1000; }); }, -1,
         "Loaded 512 .text bytes from 0x0000\nELF Error: section .data lies outside the file\n",
         true},
        {"a forged huge section size",
         [] { return built([](elf_builder &b) { b.sections[0].size = 0xFFFFFF00; }); }, -1,
         "ELF Error: section .text lies outside the file\n", true},
        {"two sections sharing their bytes",
         [] {
             return built([](elf_builder &b) {
                 // Each section claims the same 0x100 bytes at offset 52, where .text's data
                 // begins, so each lies within the file by itself. The file is 904 bytes long:
                 // .text, .data and the first shared section come to 512 + 16 + 256 = 784 bytes,
                 // and the second would bring that to 1040. The expected output has the first
                 // loaded and the second refused.
                 for (uint32_t i = 0; i < 3; i++) {
                     section shared = data_section(".data", 0x20000 * (i + 1), {});
                     shared.size = 0x100;
                     shared.offset = 52;
                     b.add(shared);
                 }
             });
         },
         -1,
         "Loaded 512 .text bytes from 0x0000\nLoaded 16 .data bytes from 0x10000000\n"
         "Loaded 256 .data bytes from 0x20000\n"
         "ELF Error: section .data overlaps other sections in the file\n",
         true},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_image image;
        load_result r = load(c.file(), &image);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.output, c.output);
        // The CPU type is written as soon as the machine field is known, so it stays set even when
        // a later check refuses the file.
        EXPECT_EQ(r.cpu_type, c.machine_read ? 11 : unset_cpu);
        // A refused file must not make the image grow to the size its headers claim, such as
        // 0xFFFFFF00 bytes.
        EXPECT_LE(loader_test::page_count(&image), 4);
    }
}

TEST(read_elf, unknown_machine_leaves_the_cpu_type_but_sets_the_byte_order) {
    elf_builder b = text_and_data();
    // A machine number that read_elf does not know.
    b.machine = 3;
    b.data_encoding = 2;
    scoped_image image;
    load_result r = load(b.build(), &image);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.output, "ELF Error: e_machine unknown\n");
    EXPECT_EQ(r.cpu_type, unset_cpu);
    // The file is big-endian, so a 1 here shows that the byte order was stored although the load
    // then failed.
    EXPECT_EQ(image.endian, 1);
}

TEST(read_elf, no_section_headers_give_no_bounds) {
    elf_builder b = text_and_data();
    // Only the header fields are zeroed; the table itself is still in the file. The reader has to
    // take this as a file without sections and return -1 without an error line.
    b.shnum = 0;
    b.shoff = 0;
    scoped_image image;
    // Gives the image bounds of 0x40, so finding none afterwards shows that the load cleared them.
    image_write_byte(&image, 0x40, 1);
    load_result r = load(b.build(), &image);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(image.low_address, none);
    EXPECT_EQ(image.high_address, none);
}

TEST(read_elf, clears_the_image_even_for_a_file_that_is_not_elf) {
    scoped_image image;
    // A byte from an earlier load, which must be gone afterwards even though the file is refused
    // with -2.
    image_write_byte(&image, 0x100, 0x5A);
    std::string hex = loader_test::fixture_path("firmware.hex");
    uint8_t cpu = unset_cpu;
    std::string output =
        output_of([&] { EXPECT_EQ(read_elf(hex.c_str(), &image, &cpu, nullptr), -2); });
    EXPECT_EQ(output, "");
    EXPECT_EQ(image_read_byte(&image, 0x100), 0);
    EXPECT_EQ(cpu, unset_cpu);
}

TEST(read_elf, a_file_that_cannot_be_opened_leaves_the_bounds) {
    scoped_image image;
    // One written byte sets both bounds to its address. They must survive, because opening the
    // file fails before the image is cleared.
    image_write_byte(&image, 0x100, 0x5A);
    uint8_t cpu = unset_cpu;
    std::string output = output_of(
        [&] { EXPECT_EQ(read_elf("/nonexistent/firmware.elf", &image, &cpu, nullptr), -1); });
    EXPECT_EQ(output, "");
    EXPECT_EQ(image.low_address, 0x100u);
    EXPECT_EQ(image.high_address, 0x100u);
}

// tests/fixtures/firmware: .vectors 0x0 (0xC0 bytes, not executable), .text
// 0xC0 (0x158), .rodata 0x218 (0x34), .data 0x10000000 (0xC, stored in flash
// at 0x24C), .bss 0x1000000C (8).
TEST(read_elf, loads_the_firmware_fixture_by_sections) {
    scoped_image image;
    // Makes the uncopied .rodata and .bss recognisable, as they would otherwise read like zeros.
    image.fill = 0xFF;
    uint8_t cpu = unset_cpu;
    int32_t result = 0;
    std::string output = output_of([&] {
        result = read_elf(loader_test::fixture_path("firmware.elf").c_str(), &image, &cpu, nullptr);
    });
    EXPECT_EQ(output, "Loaded 192 .vectors bytes from 0x0000\n"
                      "Loaded 344 .text bytes from 0x00c0\n"
                      "Loaded 12 .data bytes from 0x10000000\n");
    // The address of .text, not 0: .vectors is copied but is not executable. For the same reason
    // the bounds below run from 0xC0 to 0xC0 + 0x158 - 1 = 0x217.
    EXPECT_EQ(result, 0xC0);
    EXPECT_EQ(cpu, 11);
    EXPECT_EQ(image.endian, 0);
    EXPECT_EQ(image.low_address, 0xC0u);
    EXPECT_EQ(image.high_address, 0x217u);

    std::vector<uint8_t> flash = loader_test::fixture_bytes("firmware.bin");
    ASSERT_EQ(flash.size(), 0x258u);
    // .vectors and .text adjoin, 0xC0 + 0x158 = 0x218, so one comparison covers both.
    expect_bytes(&image, 0, std::vector<uint8_t>(flash.begin(), flash.begin() + 0x218));
    expect_bytes(&image, 0x218, bytes_of(0x34, 0xFF)); // .rodata is not copied
    // The flash file holds .data at 0x24C, its last 0xC bytes, while loading by sections puts it
    // at its RAM address.
    expect_bytes(&image, 0x10000000, std::vector<uint8_t>(flash.begin() + 0x24C, flash.end()));
    EXPECT_EQ(image_read_byte(&image, 0x1000000C), 0xFF); // nor is .bss
}

} // namespace
