// What the file loaders share: the length of a regular file, and a stretch of
// its bytes copied into a memory image.
#pragma once

#include <cstdint>
#include <cstdio>

struct memory_image;

// Stores the length of the open file into *length: 0, or -1 when it is no
// regular file (a device or a pipe has no length to check offsets against and
// may supply bytes without end).
int loader_file_length(FILE *file, uint64_t *length);

// Writes the length bytes of the file from offset on into the image, from
// address on. Returns the number of bytes copied: fewer than length only when
// the file ended early or could not be read.
uint64_t loader_copy(FILE *file, uint64_t offset, uint64_t length, memory_image *memory,
                     uint32_t address);
