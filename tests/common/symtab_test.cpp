/*
 * Checks a symbol table that packs labels as variable-length entries into a chain of 32768-byte
 * blocks. The fixture gives every test a fresh table; the tests add labels and read them back by
 * lookup, by iteration, from the printed listing or straight from the block's bytes. The scope
 * state lives in the table itself, so the order of open, close and reset calls decides which label
 * a lookup sees and which addition is a duplicate. The size sums below all rest on one rule: an
 * entry takes 8 header bytes, the name and its closing zero byte.
 */
#include "common/symtab.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loader_test_support.h"

using loader_test::output_of;

namespace {

class symtab : public testing::Test {
  protected:
    void SetUp() override { symtab_init(&symbols); }
    // GoogleTest runs this after a failed ASSERT too, so a test may stop early without freeing the
    // table itself.
    void TearDown() override { symtab_free(&symbols); }
    symbol_table symbols{};
};

// A name unique to i, padded to length characters.
std::string name_of(int i, size_t length) {
    // The length must cover this prefix, because resize also cuts: name_of(12, 2) and name_of(1,
    // 2) would both give "n1".
    std::string name = "n" + std::to_string(i) + "_";
    name.resize(length, 'x');
    return name;
}

std::string printed(symbol_table *symbols) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    symtab_print(symbols, out);
    // The stream sets buffer and size only on a flush or close, so it is closed before they are
    // read. The buffer then belongs to the caller, hence the free below.
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

std::vector<std::string> names_in_order(symbol_table *symbols) {
    std::vector<std::string> names;
    // The walk starts from a zeroed iterator, and symtab_next returns 0 for an entry and -1 once
    // past the last.
    symbol_iterator it{};
    while (symtab_next(symbols, &it) == 0) {
        names.push_back(it.name);
    }
    return names;
}

uint32_t value_of(symbol_table *symbols, const char *name) {
    // A visible filler, so that a lookup that leaves the value alone does not pass for a real one.
    // The check below is an EXPECT because ASSERT macros cannot be used in a function that returns
    // a value.
    uint32_t value = 0xDEAD;
    EXPECT_EQ(symtab_get_value(symbols, name, &value), 0) << name;
    return value;
}

TEST_F(symtab, entries_are_packed_in_host_order_after_an_eight_byte_header) {
    ASSERT_EQ(symtab_add(&symbols, "start", 0x11223344), 0);
    symbols.scope_open = 1;
    symbols.current_scope = 0x10002; // an entry keeps the low 16 bits
    ASSERT_EQ(symtab_add(&symbols, "ab", 7), 0);

    const uint8_t *storage = symbols.blocks->storage;
    EXPECT_EQ(symbols.blocks->capacity, 32768);
    // "start" takes 8 + 5 + 1 = 14 bytes and "ab" 8 + 2 + 1 = 11, with no padding between them.
    // The second entry therefore begins at offset 14, which need not suit a uint32_t, so fields
    // are copied out with memcpy.
    EXPECT_EQ(symbols.blocks->used, (8 + 6) + (8 + 3));
    // The first byte counts the name with its closing zero: 5 + 1 for "start".
    EXPECT_EQ(storage[0], 6);
    EXPECT_EQ(storage[1], 0);
    uint16_t scope;
    uint32_t value;
    std::memcpy(&scope, storage + 2, 2);
    std::memcpy(&value, storage + 4, 4);
    EXPECT_EQ(scope, 0);
    EXPECT_EQ(value, 0x11223344u);
    EXPECT_STREQ(reinterpret_cast<const char *>(storage + 8), "start");
    const uint8_t *second = storage + 14;
    EXPECT_EQ(second[0], 3);
    EXPECT_EQ(symtab_entry_scope(second), 2);
    EXPECT_EQ(symtab_entry_value(second), 7u);
    EXPECT_STREQ(symtab_entry_name(second), "ab");
}

TEST_F(symtab, duplicates_fail_unless_redefinition_is_allowed) {
    // Strict goes first because both passes share one table. In the second pass "start" is already
    // there, so even the first addition is a redefinition, and the count stays at 1.
    for (bool redefine : {false, true}) {
        SCOPED_TRACE(redefine ? "redefine_ok" : "strict");
        symbols.redefine_ok = redefine ? 1 : 0;
        ASSERT_EQ(symtab_add(&symbols, "start", 1), 0);
        int result = 0;
        std::string output = output_of([&] { result = symtab_add(&symbols, "start", 2); });
        EXPECT_EQ(result, redefine ? 0 : -1);
        EXPECT_EQ(output, redefine ? "" : "Error: Label 'start' already defined.\n");
        EXPECT_EQ(value_of(&symbols, "start"), redefine ? 2u : 1u);
        EXPECT_EQ(symtab_count(&symbols), 1);
    }
}

TEST_F(symtab, a_local_label_hides_the_global_one_inside_its_scope) {
    ASSERT_EQ(symtab_add(&symbols, "loop", 0x100), 0);
    ASSERT_EQ(symtab_open_scope(&symbols), 0);
    ASSERT_EQ(symtab_add(&symbols, "loop", 0x200), 0);
    EXPECT_EQ(symtab_count(&symbols), 2);
    EXPECT_EQ(value_of(&symbols, "loop"), 0x200u);
    EXPECT_EQ(symtab_entry_scope(symtab_find(&symbols, "loop")), 1);
    // The local label is a duplicate inside its own scope.
    EXPECT_EQ(output_of([&] { EXPECT_EQ(symtab_add(&symbols, "loop", 0x300), -1); }),
              "Error: Label 'loop' already defined.\n");

    symtab_close_scope(&symbols);
    EXPECT_EQ(value_of(&symbols, "loop"), 0x100u);
    // The closed scope's label comes back when a scope of that number opens.
    symtab_reset_scopes(&symbols);
    // Numbering restarts, so this scope is number 1 again and matches the local entry, which
    // closing the scope left in the table.
    symtab_open_scope(&symbols);
    EXPECT_EQ(value_of(&symbols, "loop"), 0x200u);
}

TEST_F(symtab, redefinition_in_a_scope_replaces_the_global_value) {
    symbols.redefine_ok = 1;
    ASSERT_EQ(symtab_add(&symbols, "loop", 0x100), 0);
    symtab_open_scope(&symbols);
    // With redefine_ok set, the addition finds the visible global and overwrites it in place
    // instead of making a local entry. That is why the new value outlives the scope.
    EXPECT_EQ(symtab_add(&symbols, "loop", 0x200), 0);
    EXPECT_EQ(symtab_count(&symbols), 1);
    symtab_close_scope(&symbols);
    EXPECT_EQ(value_of(&symbols, "loop"), 0x200u);
}

TEST_F(symtab, a_scope_open_with_number_zero_cannot_hide_a_global) {
    ASSERT_EQ(symtab_add(&symbols, "loop", 1), 0);
    symtab_open_scope(&symbols);
    // Resetting sets the scope number back to 0 but leaves scope_open set. The next addition then
    // carries scope 0, the same as the global, and counts as its duplicate.
    symtab_reset_scopes(&symbols);
    ASSERT_TRUE(symbols.scope_open);
    EXPECT_EQ(output_of([&] { EXPECT_EQ(symtab_add(&symbols, "loop", 2), -1); }),
              "Error: Label 'loop' already defined.\n");
    EXPECT_EQ(symtab_count(&symbols), 1);
}

TEST_F(symtab, names_up_to254_characters_fit) {
    // The limit follows from the one-byte length: 254 characters and the closing zero make 255,
    // the largest value a byte holds.
    std::string longest(254, 'a');
    std::string too_long(255, 'b');
    EXPECT_EQ(symtab_add(&symbols, longest.c_str(), 1), 0);
    EXPECT_EQ(value_of(&symbols, longest.c_str()), 1u);
    std::string output;
    output = output_of([&] { EXPECT_EQ(symtab_add(&symbols, too_long.c_str(), 2), -1); });
    EXPECT_EQ(output, "Error: Label '" + too_long + "' is too big.\n");
    EXPECT_EQ(symtab_count(&symbols), 1);
}

TEST_F(symtab, a_frozen_table_ignores_additions) {
    ASSERT_EQ(symtab_add(&symbols, "kept", 1), 0);
    ASSERT_EQ(symtab_set(&symbols, "counter", 1), 0);
    symtab_freeze(&symbols);
    // A frozen table reports success although it stores nothing, so callers cannot tell from the
    // result that the label was dropped.
    EXPECT_EQ(symtab_add(&symbols, "later", 2), 0);
    EXPECT_EQ(symtab_add(&symbols, "kept", 3), 0); // no duplicate message either
    EXPECT_EQ(symtab_set(&symbols, "fresh", 4), 0);
    EXPECT_EQ(symtab_count(&symbols), 2);
    EXPECT_EQ(symtab_find(&symbols, "later"), nullptr);
    EXPECT_EQ(symtab_find(&symbols, "fresh"), nullptr);
    EXPECT_EQ(value_of(&symbols, "kept"), 1u);
    // An existing settable label still takes assignments.
    EXPECT_EQ(symtab_set(&symbols, "counter", 5), 0);
    EXPECT_EQ(value_of(&symbols, "counter"), 5u);
}

TEST_F(symtab, scopes_are_numbered_and_do_not_nest) {
    EXPECT_EQ(symtab_open_scope(&symbols), 0);
    EXPECT_EQ(symbols.current_scope, 1);
    // Opening a scope inside an open one fails and uses up no number, so the next successful open
    // gets 2 and not 3.
    EXPECT_EQ(symtab_open_scope(&symbols), -1);
    EXPECT_EQ(symbols.current_scope, 1);
    symtab_close_scope(&symbols);
    EXPECT_EQ(symtab_open_scope(&symbols), 0);
    EXPECT_EQ(symbols.current_scope, 2);
    symtab_close_scope(&symbols);
    EXPECT_EQ(symbols.current_scope, 2);
    symtab_reset_scopes(&symbols);
    EXPECT_EQ(symtab_open_scope(&symbols), 0);
    EXPECT_EQ(symbols.current_scope, 1);
}

// Adds entries of 263 bytes, then one of rest bytes, so that the first block
// holds 124 * 263 + rest bytes.
void fill_first_block(symbol_table *symbols, int rest) {
    // Each entry is 8 + 254 + 1 = 263 bytes, and 124 of them make 32612. One more would need
    // 32875, past the 32768 of the block.
    for (int i = 0; i < 124; i++) {
        ASSERT_EQ(symtab_add(symbols, name_of(i, 254).c_str(), i), 0);
    }
    // The 9 bytes taken off are the header and the closing zero, so the whole entry comes to
    // exactly rest bytes. With rest at 147 the block holds 32759, with 88 it holds 32700.
    ASSERT_EQ(symtab_add(symbols, name_of(999, rest - 9).c_str(), 999), 0);
    ASSERT_EQ(symbols->blocks->next, nullptr);
}

TEST_F(symtab, a_block_never_fills_its_last_byte) {
    fill_first_block(&symbols, 147);
    ASSERT_EQ(symbols.blocks->used, 32759);
    // 32759 + 9 is not below 32768: even an empty name goes to a new block.
    ASSERT_EQ(symtab_add(&symbols, "", 1), 0);
    ASSERT_NE(symbols.blocks->next, nullptr);
    EXPECT_EQ(symbols.blocks->used, 32759);
    EXPECT_EQ(symbols.blocks->next->used, 9);
    EXPECT_EQ(value_of(&symbols, ""), 1u);
}

TEST_F(symtab, short_names_still_fit_an_earlier_block) {
    fill_first_block(&symbols, 88);
    ASSERT_EQ(symbols.blocks->used, 32700);
    std::string big = name_of(1000, 100);
    ASSERT_EQ(symtab_add(&symbols, big.c_str(), 1), 0); // 109 bytes: a second block
    ASSERT_EQ(symtab_add(&symbols, "x", 2), 0);         // 10 bytes: back in the first
    EXPECT_EQ(symbols.blocks->used, 32710);
    // The walk follows the blocks, not the order of addition: 125 entries fill indexes 0 to 124,
    // then comes "x" at the end of the first block, and the older big name in the second block is
    // last.
    std::vector<std::string> order = names_in_order(&symbols);
    ASSERT_EQ(order.size(), 127u);
    EXPECT_EQ(order[125], "x");
    EXPECT_EQ(order[126], big);
    EXPECT_EQ(value_of(&symbols, big.c_str()), 1u);
}

TEST_F(symtab, set_makes_global_settable_labels) {
    ASSERT_EQ(symtab_add(&symbols, "fixed", 1), 0);
    // A label made by symtab_add is not settable, so the assignment fails and the old value stays.
    EXPECT_EQ(symtab_set(&symbols, "fixed", 2), -1);
    EXPECT_EQ(value_of(&symbols, "fixed"), 1u);

    symtab_open_scope(&symbols);
    EXPECT_EQ(symtab_set(&symbols, "counter", 10), 0);
    const uint8_t *entry = symtab_find(&symbols, "counter");
    ASSERT_NE(entry, nullptr);
    // The label is global although a scope was open when it was made, so it can still be set after
    // the scope closes.
    EXPECT_EQ(symtab_entry_scope(entry), 0);
    EXPECT_EQ(symtab_entry_flags(entry) & SYMTAB_SETTABLE, SYMTAB_SETTABLE);
    symtab_close_scope(&symbols);
    EXPECT_EQ(symtab_set(&symbols, "counter", 11), 0);
    EXPECT_EQ(value_of(&symbols, "counter"), 11u);
    EXPECT_EQ(symtab_count(&symbols), 2);
}

TEST_F(symtab, export_marks_globals_and_refuses_locals) {
    ASSERT_EQ(symtab_add(&symbols, "entry", 0x100), 0);
    EXPECT_EQ(output_of([&] { EXPECT_EQ(symtab_export(&symbols, "missing"), -1); }), "");
    symtab_open_scope(&symbols);
    ASSERT_EQ(symtab_add(&symbols, "inner", 0x200), 0);
    EXPECT_EQ(output_of([&] { EXPECT_EQ(symtab_export(&symbols, "inner"), -1); }),
              "Error: Cannot export local variable 'inner'\n");
    EXPECT_EQ(symtab_export(&symbols, "entry"), 0); // a global, seen from the scope
    EXPECT_EQ(symtab_count_exported(&symbols), 1);
    EXPECT_EQ(printed(&symbols), "                         LABEL ADDRESS  SCOPE\n"
                                 "                         entry 00000100 0 EXPORTED\n"
                                 "                         inner 00000200 1\n"
                                 " -> Total symbols: 2\n\n");
}

TEST_F(symtab, a_missing_name_reads_as_zero) {
    // Filled with a nonzero value so that the 0 below must have been written by the failing call.
    uint32_t value = 0xDEAD;
    EXPECT_EQ(symtab_get_value(&symbols, "nothing", &value), -1);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(symtab_find(&symbols, "nothing"), nullptr);
}

TEST_F(symtab, an_empty_table_prints_only_its_frame) {
    symbol_iterator it{};
    EXPECT_EQ(symtab_next(&symbols, &it), -1);
    // The end mark stays in the iterator, and a further call goes on returning -1 instead of
    // starting over.
    EXPECT_EQ(it.end, 1);
    EXPECT_EQ(symtab_next(&symbols, &it), -1);
    EXPECT_EQ(printed(&symbols), "                         LABEL ADDRESS  SCOPE\n"
                                 " -> Total symbols: 0\n\n");
}

TEST_F(symtab, listing_covers_every_block) {
    const int count = 400; // about 84 KB of entries: three blocks
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(symtab_add(&symbols, name_of(i, 200).c_str(), static_cast<uint32_t>(i)), 0);
    }
    int blocks = 0;
    for (symbol_block *b = symbols.blocks; b != nullptr; b = b->next) {
        blocks++;
    }
    // An entry is 8 + 200 + 1 = 209 bytes, so 156 fit in a block (32604 bytes) and 400 spread as
    // 156, 156 and 88.
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(symtab_count(&symbols), count);

    std::string listing = printed(&symbols);
    EXPECT_NE(listing.find(" -> Total symbols: 400\n\n"), std::string::npos);
    size_t lines = 0;
    for (char c : listing) {
        lines += c == '\n' ? 1 : 0;
    }
    // One heading, a line per label, then the total and the blank line after it.
    EXPECT_EQ(lines, 1u + count + 2u);

    std::vector<std::string> order = names_in_order(&symbols);
    ASSERT_EQ(order.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        // Here the walk does match the order of addition: the 164 bytes left in a full block are
        // too few for another entry of 209, so no later name goes back into it.
        EXPECT_EQ(order[static_cast<size_t>(i)], name_of(i, 200));
    }
    EXPECT_EQ(value_of(&symbols, name_of(count - 1, 200).c_str()),
              static_cast<uint32_t>(count - 1));
}

} // namespace
