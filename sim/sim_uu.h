// The chip's side of the ISP data lines: uuencoding of up to 45 bytes a line,
// 6 bits a character, most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/lpc_facts.h"

// The character that carries the 6-bit `value`; 0 is the grave accent, as the
// chip sends it.
char sim_uu_char(unsigned value);

// The 6-bit value of `c`; the grave accent and the blank both carry 0.
unsigned sim_uu_value(char c);

// One data line for `count` bytes (at most 45): the length character, then the
// bytes in groups of three as four characters, the last group padded with
// zero bytes. No line end.
std::string sim_uu_encode_line(const uint8_t *data, size_t count);

// Decodes a received data line (without its line end) into `out`. The line
// yields the bytes its length character announces, at most 45 and at most
// `max_bytes`; characters missing from a short line count as zero bits.
// Returns the number of bytes stored.
size_t sim_uu_decode_line(const std::string &line, size_t max_bytes, uint8_t *out);
