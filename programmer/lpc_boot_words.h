// The words of a flash image that the boot ROM acts on at reset: the vector
// table checksum, without which it never starts the code, and the code read
// protection word, which can lock the chip against ISP for good.
#pragma once

#include <cstdint>

#include "common/lpc_facts.h"

struct memory_image;

// When the image's range covers the vector table, stores the word at 0x1C
// that makes the first eight words sum to 0, gives the word it held before
// and the one now there, and returns 1; otherwise returns 0 and changes nothing.
int lpc_set_vector_checksum(memory_image *image, uint32_t *old_value, uint32_t *new_value);

struct lpc_crp_level {
    uint32_t word;
    const char *name;  // "CRP1", ...
    const char *locks; // what the chip would refuse once it holds the word
};

// The protection level that the image's word at 0x2FC would set, or nullptr
// when it sets none.
const lpc_crp_level *lpc_image_crp(memory_image *image);

// Words are little-endian on these parts, whatever the file's byte order.
uint32_t lpc_read_word(memory_image *image, uint32_t address);
