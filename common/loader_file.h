// What the file loaders share: the length of a regular file, a stretch of its
// bytes copied into a memory image, and the end of a load they refuse.
#pragma once

#include <cstdint>
#include <cstdio>

struct memory_image;

// Refuses, with a message, a path that names something other than a regular
// file: a device, a pipe or a folder, which a loader could read without end.
// 0 for a regular file, or for one that does not exist (its loader says so).
int loader_check_path(const char *path);

// Stores the length of the open file into *length: 0, or -1 when it is no
// regular file (a device or a pipe has no length to check offsets against and
// may supply bytes without end).
int loader_file_length(FILE *file, uint64_t *length);

// Writes the length bytes of the file from offset on into the image, from
// address on. Returns the number of bytes copied: fewer than length only when
// the file ended early or could not be read.
uint64_t loader_copy(FILE *file, uint64_t offset, uint64_t length, memory_image *memory,
                     uint32_t address);

// Closes the file and sets both of the image's bounds to 0xFFFFFFFF, the mark
// that nothing was loaded. Returns -1.
int32_t loader_refuse(FILE *file, memory_image *memory);
