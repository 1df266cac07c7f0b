/*
 * Checks how read_elf turns ELF symbol tables into printed lines and symbol_table entries. The
 * fixture gives each test an empty table; its load helpers run read_elf on a path, or on bytes
 * first written to a temporary file, and return the result with the captured output. Tests compare
 * that output with lines from symbol_line, and the table with table_contents, because a symbol can
 * be printed without being added. The result expected of a good file is the address of its .text
 * section, and -1 marks a failure.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/elf_reader.h"
#include "common/memory.h"
#include "common/symtab.h"
#include "elf_builder.h"
#include "loader_test_support.h"
#include "tests/support/scoped_image.h"
#include "tests/support/temp_dir.h"

using namespace elf_test;
using loader_test::output_of;

namespace {

struct collected {
    int32_t result;
    std::string output;
};

class elf_symbols : public testing::Test {
  protected:
    void SetUp() override { symtab_init(&symbols); }
    void TearDown() override { symtab_free(&symbols); }

    // The lambda stores the result by reference while output_of captures what is printed, so both
    // come from one run. The symbol table is not reset here; a test that loads more than once must
    // do that itself.
    collected load(const char *path) {
        collected c{0, ""};
        uint8_t cpu = 0;
        c.output = output_of([&] { c.result = read_elf(path, &image, &cpu, &symbols); });
        return c;
    }
    collected load(const std::vector<uint8_t> &bytes) {
        temp_dir dir;
        return load(dir.write_file("file.elf", bytes).c_str());
    }

    std::vector<std::pair<std::string, uint32_t>> table_contents() {
        std::vector<std::pair<std::string, uint32_t>> contents;
        symbol_iterator it{};
        while (symtab_next(&symbols, &it) == 0) {
            contents.emplace_back(it.name, it.value);
        }
        return contents;
    }

    scoped_image image;
    symbol_table symbols{};
};

// Names are padded on the left to 12 characters and values to four digits: "start" with 0x101 gets
// seven blanks before it and prints as 0x0101. The buffer has room for the longest name expected,
// 127 characters, which makes a line of at most 146.
std::string symbol_line(const std::string &name, uint32_t value) {
    char line[200];
    std::snprintf(line, sizeof(line), "symbol %12s 0x%04x\n", name.c_str(), value);
    return line;
}

// value keeps bit 0, which marks a Thumb function: wait_ms is 0xFD for code at 0xFC. added tells
// whether the symbol reaches the table or is only printed.
struct fixture_symbol {
    const char *name;
    uint32_t value;
    bool added;
};

// Every entry of the firmware fixture's .symtab, in file order. Section
// symbols have no name of their own; "$t" and "$d" are the toolchain's local
// untyped markers of code and data.
const std::vector<fixture_symbol> fixture_symbols = {
    {"", 0x0, false},
    {"", 0x0, false},
    {"", 0xC0, false},
    {"", 0x218, false},
    {"", 0x10000000, false},
    {"", 0x1000000C, false},
    {"", 0x0, false},
    {"", 0x0, false},
    {"startup.c", 0x0, false},
    {"$t", 0xC0, false},
    {"$d", 0xE8, false},
    {"$d", 0x0, false},
    {"main.cpp", 0x0, false},
    {"$t", 0xFC, false},
    {"wait_ms", 0xFD, true},
    {"$d", 0x12C, false},
    {"$t", 0x134, false},
    {"$d", 0x140, false},
    {"$t", 0x144, false},
    {"$d", 0x1EC, false},
    {"$d", 0x218, false},
    {"$d", 0x10000000, false},
    {"$d", 0x1000000C, false},
    {"HardFault_Handler", 0xC1, true},
    {"greeting", 0x218, true},
    {"SysTick_Handler", 0x135, true},
    {"_sidata", 0x24C, true},
    {"PendSV_Handler", 0xC1, true},
    {"NMI_Handler", 0xC1, true},
    {"_etext", 0x218, true},
    {"_sbss", 0x1000000C, true},
    {"_sdata", 0x10000000, true},
    {"_ebss", 0x10000014, true},
    {"Reset_Handler", 0xC3, true},
    {"pattern_length", 0x10000008, true},
    {"vector_table", 0x0, true},
    {"Default_Handler", 0xC1, true},
    {"led_mask", 0x10000000, true},
    {"tick_count", 0x1000000C, true},
    {"blink_count", 0x10000010, true},
    {"main", 0x145, true},
    {"blink_pattern", 0x23A, true},
    {"SVC_Handler", 0xC1, true},
    {"blink_step", 0x10000004, true},
    {"_estack", 0x10001FE0, true},
    {"_edata", 0x1000000C, true},
};

TEST_F(elf_symbols, collects_the_firmware_fixture) {
    collected c = load(loader_test::fixture_path("firmware.elf").c_str());
    EXPECT_EQ(c.result, 0xC0);

    // The sizes follow on from each other: 0xC0 + 344 = 0x218, the value of _etext. Unlike a load
    // by segments, .data goes to its run address 0x10000000 and not to its flash copy at _sidata.
    std::string expected = "Loaded 192 .vectors bytes from 0x0000\n"
                           "Loaded 344 .text bytes from 0x00c0\n"
                           "Loaded 12 .data bytes from 0x10000000\n";
    std::vector<std::pair<std::string, uint32_t>> added;
    // Several handlers share the value 0xC1, which is no conflict, since only names have to be
    // unique.
    for (const fixture_symbol &s : fixture_symbols) {
        expected += symbol_line(s.name, s.value);
        if (s.added) {
            added.emplace_back(s.name, s.value);
        }
    }
    EXPECT_EQ(c.output, expected);
    EXPECT_EQ(table_contents(), added);
    EXPECT_EQ(symtab_find(&symbols, "$t"), nullptr);
    EXPECT_EQ(symtab_find(&symbols, "startup.c"), nullptr);
    EXPECT_EQ(symtab_find(&symbols, ""), nullptr);
}

// A null table must leave the load itself working, with the same result, and suppress the symbol
// lines.
TEST_F(elf_symbols, without_a_table_nothing_is_collected) {
    uint8_t cpu = 0;
    std::string path = loader_test::fixture_path("firmware.elf");
    std::string output =
        output_of([&] { EXPECT_EQ(read_elf(path.c_str(), &image, &cpu, nullptr), 0xC0); });
    EXPECT_EQ(output.find("symbol"), std::string::npos);
}

// A file whose code, two symbol tables and data follow one another, so that the
// walk must go on after each table.
std::vector<uint8_t> two_symbol_tables(uint8_t encoding) {
    elf_builder b;
    // Set before any entries are made, because symbol_entries returns finished bytes that already
    // have the file's byte order.
    b.data_encoding = encoding;
    // Offset 0 of a string table is the empty name. Both calls to symbol_entries append their
    // names to this one vector, so add_strtab must come after the second call.
    std::vector<uint8_t> strings(1, 0);
    // The third argument of symbol is the ELF info byte, with the binding in the high four bits
    // and the type in the low four: 0x12 is a global function, 0x22 a weak one and 0x01 a local
    // object.
    std::vector<uint8_t> first = b.symbol_entries(
        {
            symbol("", 0, 0x00),            // the null entry
            symbol("", 0x100, 0x03),        // section
            symbol("boot.c", 0, 0x04),      // file
            symbol("$t", 0x100, 0x00),      // local, no type
            symbol("start", 0x101, 0x12),   // global function
            symbol("marker", 0x200, 0x10),  // global, no type
            symbol("buffer", 0x1000, 0x01), // local object
        },
        strings);
    // The second "start" provokes the duplicate error: it is printed, but the table keeps 0x101.
    // weak_hook after it shows that the error does not end the walk.
    std::vector<uint8_t> second = b.symbol_entries(
        {symbol("start", 0x999, 0x12), symbol("weak_hook", 0x12345678, 0x22)}, strings);
    b.add(exec_section(".text", 0x100, pattern(0x10)));
    b.add(make_section(".symtab", SHT_SYMTAB, 0, 0, first));
    b.add(make_section(".symtab.extra", SHT_SYMTAB, 0, 0, second));
    b.add(data_section(".data", 0x1000, pattern(4)));
    b.add_strtab(strings);
    return b.build();
}

TEST_F(elf_symbols, collects_every_symbol_table_in_walk_order) {
    for (uint8_t encoding : {1, 2}) {
        SCOPED_TRACE(encoding == 1 ? "little-endian" : "big-endian");
        // The second pass needs an empty table, or the labels kept from the first would be
        // reported as already defined.
        symtab_free(&symbols);
        symtab_init(&symbols);
        collected c = load(two_symbol_tables(encoding));
        EXPECT_EQ(c.result, 0x100);
        EXPECT_EQ(c.output,
                  "Loaded 16 .text bytes from 0x0100\n" + symbol_line("", 0) +
                      symbol_line("", 0x100) + symbol_line("boot.c", 0) + symbol_line("$t", 0x100) +
                      symbol_line("start", 0x101) + symbol_line("marker", 0x200) +
                      symbol_line("buffer", 0x1000) + symbol_line("start", 0x999) +
                      "Error: Label 'start' already defined.\n" +
                      symbol_line("weak_hook", 0x12345678) + "Loaded 4 .data bytes from 0x1000\n");
        std::vector<std::pair<std::string, uint32_t>> expected = {
            {"start", 0x101}, {"marker", 0x200}, {"buffer", 0x1000}, {"weak_hook", 0x12345678}};
        EXPECT_EQ(table_contents(), expected);
    }
}

TEST_F(elf_symbols, long_names_are_cut_to127_characters) {
    elf_builder b;
    // The name is "long" and 196 more letters, so the cut keeps "long" and 123 of them.
    // symbol_line puts the value right after the name, so a longer printed name would not match.
    std::string name(200, 'q');
    name.replace(0, 4, "long");
    std::vector<uint8_t> strings(1, 0);
    b.add(exec_section(".text", 0, pattern(4)));
    b.add(make_section(".symtab", SHT_SYMTAB, 0, 0,
                       b.symbol_entries({symbol(name, 0x42, 0x11)}, strings)));
    b.add_strtab(strings);
    collected c = load(b.build());
    EXPECT_EQ(c.result, 0);
    std::string cut = name.substr(0, 127);
    EXPECT_NE(c.output.find(symbol_line(cut, 0x42)), std::string::npos) << c.output;
    std::vector<std::pair<std::string, uint32_t>> expected = {{cut, 0x42}};
    EXPECT_EQ(table_contents(), expected);
}

TEST_F(elf_symbols, names_come_from_the_first_string_table_named_strtab) {
    elf_builder b;
    // Both string tables begin with a zero byte, so offset 1 is wrong_name here and right_name in
    // strings. Reading the wrong table would give a wrong name instead of an error.
    std::vector<uint8_t> decoy(1, 0);
    std::string wrong = "wrong_name";
    decoy.insert(decoy.end(), wrong.begin(), wrong.end());
    decoy.push_back(0);
    std::vector<uint8_t> strings(1, 0);
    std::vector<uint8_t> entries = b.symbol_entries({symbol("right_name", 7, 0x12)}, strings);
    b.add(make_section(".dynstr", SHT_STRTAB, 0, 0, decoy));
    b.add(exec_section(".text", 0, pattern(4)));
    b.add(make_section(".symtab", SHT_SYMTAB, 0, 0, entries));
    b.add_strtab(strings);
    b.add(make_section(".strtab", SHT_STRTAB, 0, 0, decoy)); // a later one is not used
    collected c = load(b.build());
    EXPECT_EQ(c.result, 0);
    std::vector<std::pair<std::string, uint32_t>> expected = {{"right_name", 7}};
    EXPECT_EQ(table_contents(), expected);
}

TEST_F(elf_symbols, a_size_that_is_no_multiple_of16_reads_a_whole_last_entry) {
    elf_builder b;
    std::vector<uint8_t> strings(1, 0);
    section table =
        make_section(".symtab", SHT_SYMTAB, 0, 0,
                     b.symbol_entries({symbol("one", 1, 0x12), symbol("two", 2, 0x12)}, strings));
    // One byte more than a 16-byte entry: the count rounds up to two, and the second entry is read
    // whole from bytes 16 to 31 although the size covers only the first of them.
    table.size = 17;
    b.add(exec_section(".text", 0, pattern(4)));
    b.add(table);
    b.add_strtab(strings);
    collected c = load(b.build());
    EXPECT_EQ(c.result, 0);
    std::vector<std::pair<std::string, uint32_t>> expected = {{"one", 1}, {"two", 2}};
    EXPECT_EQ(table_contents(), expected);
}

TEST_F(elf_symbols, refuses_tables_and_names_outside_the_file) {
    // An unset field leaves the builder's own value in place, so each case spoils one thing. With
    // the forged size, offset + 0xFFFFFFF0 in 32 bits would wrap to 16 less than the offset and
    // seem to fit the file.
    struct refusal {
        const char *name;
        std::optional<uint32_t> table_offset;
        std::optional<uint32_t> table_size;
        std::optional<uint32_t> name_offset;
        std::string message;
    };
    const std::vector<refusal> cases = {
        {"a table beyond the end",
         0x100000,
         {},
         {},
         "ELF Error: symbol table .symtab lies outside the file\n"},
        {"a forged huge table size",
         {},
         0xFFFFFFF0,
         {},
         "ELF Error: symbol table .symtab lies outside the file\n"},
        {"a name beyond the end",
         {},
         {},
         0x100000,
         "ELF Error: name of symbol 1 in .symtab lies outside the file\n"},
    };
    for (const refusal &r : cases) {
        SCOPED_TRACE(r.name);
        symtab_free(&symbols);
        symtab_init(&symbols);
        elf_builder b;
        std::vector<uint8_t> strings(1, 0);
        symbol bad("bad", 2, 0x12);
        bad.name_offset = r.name_offset;
        section table = make_section(".symtab", SHT_SYMTAB, 0, 0,
                                     b.symbol_entries({symbol("good", 1, 0x12), bad}, strings));
        table.offset = r.table_offset;
        table.size = r.table_size;
        b.add(exec_section(".text", 0, pattern(4)));
        b.add(table);
        b.add_strtab(strings);
        collected c = load(b.build());
        EXPECT_EQ(c.result, -1);
        // The first line reports .text, which is loaded before the table is reached, and is
        // dropped. By the time the bad name is met, the entry before it has been printed; a bad
        // table fails before its first entry.
        EXPECT_EQ(c.output.substr(c.output.find('\n') + 1),
                  (r.name_offset ? symbol_line("good", 1) : "") + r.message);
        // Although .text goes to address 0, a failed read leaves the bounds at their empty value.
        EXPECT_EQ(image.low_address, 0xFFFFFFFFu);
    }
}

} // namespace
