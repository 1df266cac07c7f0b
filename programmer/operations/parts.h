// The parts the programmer knows, by the ID the chip answers to "J".
#pragma once

#include <cstdint>

struct lpc_part {
    uint32_t id;
    const char *name;    // the part names sharing this ID, comma-separated
    uint32_t flash_size; // bytes; where the names differ, the smallest part's
    uint32_t ram_size;   // bytes; likewise
};

// 39 parts in a fixed order, then a row with id 0 and no name.
extern const lpc_part lpc_parts[];

// The first row with this ID, or nullptr; 0 is never found.
const lpc_part *lpc_find_part(uint32_t id);
