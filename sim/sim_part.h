// The parts the simulated chip can be: identity and memory sizes.
#pragma once

#include <cstdint>

struct sim_part {
    const char *name;        // option value, such as "lpc1114"
    const char *description; // the part it stands for
    uint32_t part_id;        // answered to "J"
    uint32_t flash_size;     // bytes, a multiple of the 4 KB sector
    uint32_t ram_size;       // bytes, at 0x10000000
};

// The part called `name`, or nullptr.
const sim_part *sim_part_find(const char *name);

// The default part (an LPC1114/302).
const sim_part *sim_part_default();

// The known parts, in the order the help text lists them; `count` receives their number.
const sim_part *sim_part_list(int *count);
