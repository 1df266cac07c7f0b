// ELF32 loader: copies an executable's sections into a memory image, as laid
// out by its section headers.
#pragma once

#include <cstdint>

struct memory_image;
struct symbol_table;

// Loads the executable sections, the sections whose names begin ".data" and a
// section named exactly ".vectors" at their addresses; the executable sections
// alone set the image's bounds. Stores the processor's code in *cpu_type and,
// with a symbol table given, collects the file's symbols into it.
// Result: the lowest executable address on success; -1 for a file that cannot
// be opened or is refused (with an "ELF Error: " line for a malformed one);
// -2 for a file without the ELF magic.
int32_t read_elf(const char *filename, memory_image *memory, uint8_t *cpu_type,
                 symbol_table *symbols);
