#include "common/elf_symbols.h"

#include <cstdio>

#include "common/elf_file.h"
#include "common/symtab.h"

namespace {

constexpr uint32_t symbol_entry_size = 16;
constexpr int max_symbol_name = 127;

// st_info values of symbols that are listed but not added: a local without a
// type (the null entry among them), a local section and a local file symbol.
bool skipped(int info) {
    return info == 0 || info == 3 || info == 4;
}

} // namespace

int elf_collect_symbols(elf_stream *elf, const char *section_name, uint32_t offset, uint32_t size,
                        uint32_t strtab_offset, symbol_table *symbols) {
    // Entries are read while one starts inside the section, so a size that is
    // not a multiple of 16 still reads a whole last entry.
    uint64_t entries = (static_cast<uint64_t>(size) + symbol_entry_size - 1) / symbol_entry_size;
    if (!elf_fits(elf, offset, entries * symbol_entry_size)) {
        std::printf("ELF Error: symbol table %s lies outside the file\n", section_name);
        return -1;
    }
    if (!elf_claim(elf, size)) {
        std::printf("ELF Error: symbol table %s overlaps other sections in the file\n",
                    section_name);
        return -1;
    }
    char name[max_symbol_name + 1];
    for (uint64_t index = 0; index < entries; index++) {
        const uint64_t entry = offset + index * symbol_entry_size;
        uint32_t fields[3]; // st_name, st_value, st_size
        elf_read32s_at(elf, entry, fields, 3);
        const uint32_t st_name = fields[0];
        const uint32_t st_value = fields[1];
        const int st_info = static_cast<int>(elf_read8_at(elf, entry + 12));
        if (elf_check_intact(elf) != 0) {
            return -1;
        }
        if (elf_read_string(elf, static_cast<uint64_t>(strtab_offset) + st_name, name,
                            max_symbol_name) != 0) {
            if (elf_check_intact(elf) == 0) {
                std::printf("ELF Error: name of symbol %d in %s lies outside the file\n",
                            static_cast<int>(index), section_name);
            }
            return -1;
        }
        std::printf("symbol %12s 0x%04x\n", name, st_value);
        if (!skipped(st_info)) {
            symtab_add(symbols, name, st_value);
        }
    }
    return 0;
}
