// Decimal numbers as the command line and the chip's replies write them.
#pragma once

#include <cstdint>

// Converts like the standard atoi (optional white space and sign, then the
// leading decimal digits; none give 0), but defined for every input: the value
// is taken modulo 2^32, so words up to 4294967295 come out whole and a cast to
// int32_t gives what atoi gives within its range.
uint32_t decimal_value(const char *text);
