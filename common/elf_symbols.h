// Collection of an ELF file's symbols into a symbol table, for the ELF loader.
#pragma once

#include <cstdint>

struct elf_stream;
struct symbol_table;

// Prints every entry of the symbol table section at offset (size bytes) and
// adds each one to symbols unless it is an untyped local (the null entry among
// them), a section or a file symbol. Names come from the string table at
// strtab_offset. 0, or -1 with a message when the section or a name lies
// outside the file.
int elf_collect_symbols(elf_stream *elf, const char *section_name, uint32_t offset, uint32_t size,
                        uint32_t strtab_offset, symbol_table *symbols);
