// Symbol table: labels with 32-bit values, global or local to a numbered
// scope, packed back to back into 32768-byte storage blocks.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int32_t SYMTAB_BLOCK_CAPACITY = 32768;

// Entry layout inside a block's storage, in the host's byte order:
//   [0] L, the name's length with its NUL (1..255)   [1] entry flags
//   [2..3] scope (0 global)   [4..7] value   [8..8+L) name and NUL
constexpr int SYMTAB_ENTRY_HEADER = 8;
constexpr uint8_t SYMTAB_SETTABLE = 0x01;
constexpr uint8_t SYMTAB_EXPORTED = 0x02;

struct symbol_block {
    symbol_block *next;
    int32_t capacity; // always SYMTAB_BLOCK_CAPACITY
    int32_t used;     // bytes of storage filled from its start
    uint8_t storage[SYMTAB_BLOCK_CAPACITY];
};

struct symbol_table {
    symbol_block *blocks;
    unsigned frozen : 1;      // additions are ignored and reported as done
    unsigned scope_open : 1;  // a local scope numbered current_scope is open
    unsigned redefine_ok : 1; // adding a visible label replaces its value
    int32_t current_scope;
};

// A cursor over every entry; the caller sets it to all zeros before first use.
struct symbol_iterator {
    symbol_block *block;
    const char *name;
    uint32_t value;
    int32_t position; // offset of the next entry in block
    int32_t count;    // entries delivered so far
    int32_t end;      // 1 once the iteration has run out
    int32_t scope;
    unsigned exported : 1;
};

int symtab_init(symbol_table *table);
void symtab_free(symbol_table *table);
int symtab_add(symbol_table *table, const char *name, uint32_t value);
int symtab_set(symbol_table *table, const char *name, uint32_t value);
// The visible entry of that name (the current scope's first, then the
// global one), or null; read it with the symtab_entry_* accessors.
uint8_t *symtab_find(symbol_table *table, const char *name);
int symtab_get_value(symbol_table *table, const char *name, uint32_t *value);
int symtab_export(symbol_table *table, const char *name);
void symtab_freeze(symbol_table *table);
int symtab_open_scope(symbol_table *table);
int symtab_close_scope(symbol_table *table);
int symtab_reset_scopes(symbol_table *table);
int symtab_next(symbol_table *table, symbol_iterator *iterator);
int symtab_print(symbol_table *table, FILE *out);
int symtab_count(symbol_table *table);
int symtab_count_exported(symbol_table *table);

const char *symtab_entry_name(const uint8_t *entry);
uint32_t symtab_entry_value(const uint8_t *entry);
uint16_t symtab_entry_scope(const uint8_t *entry);
uint8_t symtab_entry_flags(const uint8_t *entry);
