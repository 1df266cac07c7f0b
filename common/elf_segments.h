// ELF32 loader by program headers, for -flash: places a linked image the way
// it is stored in flash, initialised data at its load address included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/loader_file.h"

struct memory_image;

// Clears the image (which must carry markers and hold no marked byte) and
// writes the file bytes of every PT_LOAD segment with a non-zero file size at
// its physical address, and nothing else, each byte marked with its segment's
// index + 1; the bounds become the lowest and highest address written. Only a
// 32-bit little-endian ARM executable is loaded. A segment that reaches
// flash_end, the end of the largest flash, or puts a byte where an earlier
// segment has, is refused before it is stored.
// Result: 0; -2 for bytes without the ELF magic (*error untouched); -1 with
// the reason in *error for an ELF file that is refused.
int32_t read_elf_segments(const uint8_t *bytes, size_t size, memory_image *memory,
                          uint64_t flash_end, loader_error *error);
