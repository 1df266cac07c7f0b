// Intel HEX reader: loads the data records of a HEX file into a memory image.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/memory.h"

// Clears the image, then loads every data record of the file at its absolute
// address (types 00, 01, 02 and 04; other types are only checksummed) and stores
// the lowest and highest address covered by data records into low_address and
// high_address (both 0xFFFFFFFF when there was none).
// Returns 0 when the file was read to its end, -4 after the first checksum
// failure (reported on standard output, with what was read before it kept in
// the image), -1 when the file cannot be opened or a read fails.
int32_t read_hex(const char *filename, memory_image *memory);

// read_hex of an open stream, read to its end; the caller closes it.
int32_t read_hex_stream(FILE *file, memory_image *memory);

// The value of a hexadecimal digit (either case), or -1 for any other
// character.
int read_hex_digit(int c);

// Reads up to n hexadecimal digits (either case), most significant first.
// Returns their value, -1 when the end of the file comes first, or -2 when a
// character that is no digit comes (that character is consumed). 0 for n <= 0.
int32_t read_hex_field(FILE *file, int n);
