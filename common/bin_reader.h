// Raw binary loader, for -flash: a file's bytes, unchanged, from an address
// onwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/loader_file.h"

struct memory_image;

// Clears the image (which must carry markers and hold no marked byte) and
// writes every byte from address onwards, each marked 1, and nothing else;
// the bounds become address and address + size - 1.
// Result: 0; -1 with the reason in *error when there are no bytes or they
// would reach flash_end, the end of the largest flash.
int32_t read_bin(const uint8_t *bytes, size_t size, memory_image *memory, uint32_t address,
                 uint64_t flash_end, loader_error *error);
