// Raw binary loader: a file's bytes, unchanged, from an address onwards.
#pragma once

#include <cstdint>

struct memory_image;

// Clears the image and writes every byte of the file from address onwards,
// and nothing else; the bounds become address and address + length - 1.
// Result: 0; -1 with a message for a file that cannot be opened or read, is
// not a regular file, is empty or does not fit below 4 GB from address.
int32_t read_bin(const char *filename, memory_image *memory, uint32_t address);
