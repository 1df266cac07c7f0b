// Strict Intel HEX reader, for -flash: a file is loaded only when every line
// is one well-formed record, so that a damaged or partial file is never taken
// for an image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/loader_file.h"

struct memory_image;

// Clears the image and loads the data records of text (a whole HEX file).
// Every non-blank line must be exactly one record: ':', the byte count,
// address, type (00 to 05), data and checksum in hexadecimal digits, as long
// as the byte count says, with a checksum that matches, followed by nothing
// but the line's end (LF or CR LF). The file holds exactly one end-of-file
// record, and nothing but blank lines after it. Extended segment (02) and
// extended linear (04) address records set the base of the data records that
// follow; start address records (03, 05) are checked and not used. A data
// record must not run past the end of its 64 KB segment, put a byte where an
// earlier record has, or reach flash_end, the end of the largest flash (the
// record is refused before it is stored).
//
// Each byte written is marked with the number of the line that supplied it.
// The bounds become the lowest and highest address of a data byte; records
// with no data set none, and both stay 0xFFFFFFFF when there is none.
// Returns 0; or -1 at the first violation, with its line (and column, where
// it helps) and what is wrong in *error.
int32_t read_hex_strict(const uint8_t *text, size_t size, memory_image *memory, uint64_t flash_end,
                        loader_error *error);
