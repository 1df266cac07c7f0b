// The words of a flash image that the boot ROM acts on at reset: the vector
// table checksum, without which it never starts the code, and the code read
// protection word, which can lock the chip against ISP for good.
#pragma once

#include <cstdint>

#include "common/lpc_facts.h"

struct memory_image;

// How much of the vector table an image supplies. A byte is supplied when its
// marker is set, as the -flash loaders mark every byte that a file gives.
enum lpc_vector_supply {
    LPC_VECTORS_NONE,     // no byte in sector 0, whose vectors stay as they are
    LPC_VECTORS_COMPLETE, // every byte of words 0 to 6, which the checksum covers
    LPC_VECTORS_PARTIAL,  // bytes in sector 0, but not every byte of words 0 to 6
};
lpc_vector_supply lpc_image_vectors(memory_image *image);

// When the image supplies every byte of words 0 to 6, stores the word at 0x1C
// that makes the first eight words sum to 0, gives the word it held before
// and the one now there, and returns 1; otherwise returns 0 and changes
// nothing: a checksum over words the file did not give would make the ROM
// start whatever erased flash holds.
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
