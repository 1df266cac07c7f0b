// ELF32 loader by program headers: places a linked image the way it is stored
// in flash, initialised data at its load address included.
#pragma once

#include <cstdint>

struct memory_image;

// Clears the image and writes the file bytes of every PT_LOAD segment with a
// non-zero file size at its physical address, and nothing else; the image's
// bounds become the lowest and highest address written and its endian the
// file's byte order. Prints nothing on success.
// Result: 0; -1 with a message for a file that cannot be opened or is
// refused; -2 without a message for a file without the ELF magic.
int32_t read_elf_segments(const char *filename, memory_image *memory);
