/*
 * Stores labels as records of varying length, packed one after another into a list of blocks, and
 * finds them by a linear walk. A record holds the name's length, flags, a 16-bit scope and a
 * 32-bit value, then the name. Scope 0 is global; each opened scope gets a number for its local
 * labels, and a lookup tries the open scope before the global one. Records do not move, so
 * pointers to them hold until symtab_free.
 */
#include "common/symtab.h"

#include <cstdlib>
#include <cstring>

#include "common/allocation.h"

namespace {

// The length is kept in one byte, so 255 is the most it can count: a name of 254 characters
// passes, one of 255 needs 256 and is refused.
constexpr size_t max_entry_length = 255; // L, the name with its NUL

int entry_size(const uint8_t *entry) {
    return SYMTAB_ENTRY_HEADER + entry[0];
}

// Records follow each other without padding, so the value may lie at an odd address; memcpy avoids
// an unaligned access.
void set_entry_value(uint8_t *entry, uint32_t value) {
    std::memcpy(entry + 4, &value, 4);
}

void set_entry_scope(uint8_t *entry, uint16_t scope) {
    std::memcpy(entry + 2, &scope, 2);
}

// Calls visit(entry) for every entry, block by block in list order and within
// a block in storage order, until visit returns true; returns that entry.
template <typename Visit> uint8_t *walk_entries(symbol_table *table, Visit visit) {
    for (symbol_block *block = table->blocks; block != nullptr; block = block->next) {
        for (int32_t position = 0; position < block->used;) {
            uint8_t *entry = block->storage + position;
            if (visit(entry)) {
                return entry;
            }
            position += entry_size(entry);
        }
    }
    return nullptr;
}

uint8_t *find_in_scope(symbol_table *table, const char *name, uint32_t scope) {
    return walk_entries(table, [&](const uint8_t *entry) {
        return symtab_entry_scope(entry) == scope &&
               std::strcmp(symtab_entry_name(entry), name) == 0;
    });
}

// After a scope is closed, current_scope still holds its number, so without the test of scope_open
// its labels would still be found.
uint8_t *find_local(symbol_table *table, const char *name) {
    if (!table->scope_open) {
        return nullptr;
    }
    return find_in_scope(table, name, static_cast<uint32_t>(table->current_scope));
}

uint8_t *find_global(symbol_table *table, const char *name) {
    return find_in_scope(table, name, 0);
}

symbol_block *new_block() {
    auto *block = static_cast<symbol_block *>(allocate_or_exit(sizeof(symbol_block)));
    block->next = nullptr;
    block->capacity = SYMTAB_BLOCK_CAPACITY;
    block->used = 0;
    return block;
}

// First fit: the first block with room, where a block never fills its last
// byte of storage; a new block at the end of the list when none has room.
symbol_block *block_with_room(symbol_table *table, int32_t size) {
    // link is the address of the pointer to follow, so one assignment attaches a new block to an
    // empty table or to the last block. First fit may put a short label into an earlier block, so
    // walks need not follow the order of addition.
    symbol_block **link = &table->blocks;
    for (; *link != nullptr; link = &(*link)->next) {
        if ((*link)->used + size < (*link)->capacity) {
            return *link;
        }
    }
    *link = new_block();
    return *link;
}

int report_defined(const char *name) {
    std::printf("Error: Label '%s' already defined.\n", name);
    return -1;
}

} // namespace

const char *symtab_entry_name(const uint8_t *entry) {
    return reinterpret_cast<const char *>(entry + SYMTAB_ENTRY_HEADER);
}

uint32_t symtab_entry_value(const uint8_t *entry) {
    uint32_t value;
    std::memcpy(&value, entry + 4, 4);
    return value;
}

uint16_t symtab_entry_scope(const uint8_t *entry) {
    uint16_t scope;
    std::memcpy(&scope, entry + 2, 2);
    return scope;
}

uint8_t symtab_entry_flags(const uint8_t *entry) {
    return entry[1];
}

int symtab_init(symbol_table *table) {
    table->blocks = nullptr;
    table->frozen = 0;
    table->scope_open = 0;
    table->redefine_ok = 0;
    table->current_scope = 0;
    return 0;
}

void symtab_free(symbol_table *table) {
    symbol_block *block = table->blocks;
    while (block != nullptr) {
        symbol_block *next = block->next;
        std::free(block);
        block = next;
    }
    table->blocks = nullptr;
}

uint8_t *symtab_find(symbol_table *table, const char *name) {
    uint8_t *entry = find_local(table, name);
    return entry != nullptr ? entry : find_global(table, name);
}

int symtab_add(symbol_table *table, const char *name, uint32_t value) {
    // The 0 comes before any lookup, so it does not prove that the label exists or holds this
    // value.
    if (table->frozen) {
        return 0;
    }
    if (uint8_t *local = find_local(table, name)) {
        if (!table->redefine_ok) {
            return report_defined(name);
        }
        set_entry_value(local, value);
        return 0;
    }
    if (uint8_t *global = find_global(table, name)) {
        // This changes the global label even inside an open scope; no local one is made.
        if (table->redefine_ok) {
            set_entry_value(global, value);
            return 0;
        }
        // A new local label hides the global one inside its scope.
        if (!table->scope_open || table->current_scope == 0) {
            return report_defined(name);
        }
    }
    size_t length = std::strlen(name) + 1;
    if (length > max_entry_length) {
        std::printf("Error: Label '%s' is too big.\n", name);
        return -1;
    }
    int32_t size = SYMTAB_ENTRY_HEADER + static_cast<int32_t>(length);
    symbol_block *block = block_with_room(table, size);
    uint8_t *entry = block->storage + block->used;
    entry[0] = static_cast<uint8_t>(length);
    entry[1] = 0;
    set_entry_scope(entry, table->scope_open ? static_cast<uint16_t>(table->current_scope) : 0);
    set_entry_value(entry, value);
    std::memcpy(entry + SYMTAB_ENTRY_HEADER, name, length);
    // Walks stop at used, so it grows only once the record is complete. For "loop" the length is
    // 5, and used rises by the header plus 5.
    block->used += size;
    return 0;
}

// Changes only labels marked settable, so an existing one made by symtab_add gives -1. An existing
// settable label can be changed even when the table is frozen.
int symtab_set(symbol_table *table, const char *name, uint32_t value) {
    if (uint8_t *entry = symtab_find(table, name)) {
        if ((entry[1] & SYMTAB_SETTABLE) == 0) {
            return -1;
        }
        set_entry_value(entry, value);
        return 0;
    }
    // The lookup above found nothing, so -1 here can only mean that the name is too long.
    if (symtab_add(table, name, value) == -1) {
        return -1;
    }
    // A frozen table added nothing, and there is nothing to mark.
    if (uint8_t *entry = symtab_find(table, name)) {
        entry[1] |= SYMTAB_SETTABLE;
        set_entry_scope(entry, 0); // settable labels are always global
    }
    return 0;
}

// A missing label also stores 0, so only the return value tells it from a label whose value is 0.
int symtab_get_value(symbol_table *table, const char *name, uint32_t *value) {
    const uint8_t *entry = symtab_find(table, name);
    *value = entry != nullptr ? symtab_entry_value(entry) : 0;
    return entry != nullptr ? 0 : -1;
}

// The open scope is searched first, so a local label blocks the export of a global one with the
// same name. An unknown name gives -1 without a message.
int symtab_export(symbol_table *table, const char *name) {
    if (uint8_t *local = find_local(table, name)) {
        if (symtab_entry_scope(local) != 0) {
            std::printf("Error: Cannot export local variable '%s'\n", name);
            return -1;
        }
        local[1] |= SYMTAB_EXPORTED;
        return 0;
    }
    if (uint8_t *global = find_global(table, name)) {
        global[1] |= SYMTAB_EXPORTED;
        return 0;
    }
    return -1;
}

void symtab_freeze(symbol_table *table) {
    table->frozen = 1;
}

// Scopes do not nest. Numbers count up from 1; after symtab_reset_scopes, opening scopes in the
// same order gives each its earlier number, so its local labels are found again.
int symtab_open_scope(symbol_table *table) {
    if (table->scope_open) {
        return -1;
    }
    table->current_scope++;
    table->scope_open = 1;
    return 0;
}

// current_scope stays, so the next scope gets a fresh number. The closed scope's labels remain
// stored and still count in walks.
int symtab_close_scope(symbol_table *table) {
    table->scope_open = 0;
    return 0;
}

int symtab_reset_scopes(symbol_table *table) {
    table->current_scope = 0;
    return 0;
}

// The iterator must start zeroed, as in symtab_print. The name it yields points into the block and
// is not a copy.
int symtab_next(symbol_table *table, symbol_iterator *iterator) {
    if (iterator->end == 1) {
        return -1;
    }
    if (iterator->block == nullptr) {
        iterator->block = table->blocks;
        iterator->position = 0;
    }
    while (iterator->block != nullptr && iterator->position >= iterator->block->used) {
        iterator->block = iterator->block->next;
        iterator->position = 0;
    }
    if (iterator->block == nullptr) {
        // Without this mark the null block would look like a fresh iterator, and the next call
        // would start over.
        iterator->end = 1;
        return -1;
    }
    const uint8_t *entry = iterator->block->storage + iterator->position;
    iterator->name = symtab_entry_name(entry);
    iterator->value = symtab_entry_value(entry);
    iterator->scope = symtab_entry_scope(entry);
    iterator->exported = (entry[1] & SYMTAB_EXPORTED) != 0 ? 1 : 0;
    iterator->count++;
    iterator->position += entry_size(entry);
    return 0;
}

int symtab_print(symbol_table *table, FILE *out) {
    std::fprintf(out, "%30s ADDRESS  SCOPE\n", "LABEL");
    symbol_iterator iterator{};
    while (symtab_next(table, &iterator) == 0) {
        std::fprintf(out, "%30s %08x %d%s\n", iterator.name, iterator.value, iterator.scope,
                     iterator.exported ? " EXPORTED" : "");
    }
    std::fprintf(out, " -> Total symbols: %d\n\n", iterator.count);
    return 0;
}

int symtab_count(symbol_table *table) {
    int count = 0;
    // Returning false for every entry keeps the walk going to the end of the table.
    walk_entries(table, [&](const uint8_t *) {
        count++;
        return false;
    });
    return count;
}

int symtab_count_exported(symbol_table *table) {
    int count = 0;
    walk_entries(table, [&](const uint8_t *entry) {
        count += (entry[1] & SYMTAB_EXPORTED) != 0 ? 1 : 0;
        return false;
    });
    return count;
}
