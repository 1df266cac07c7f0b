// Intel HEX writer: dumps the bytes of a memory image that carry a marker.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/memory.h"

// Writes every byte between low_address and high_address whose marker is not -1
// to out as Intel HEX: data records of up to 16 bytes that never cross a 64 KB
// boundary, an extended linear address record whenever the upper 16 address
// bits change from the last announced (0 at the start), and the end-of-file
// record last. Upper-case digits, lines ended by a line feed.
// Returns 0. Write errors stay on the stream (ferror) for the caller, which owns
// the stream and closes it.
int32_t write_hex(memory_image *memory, FILE *out);
