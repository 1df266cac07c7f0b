/*
 * Looks parts up in one constant table and returns pointers into it, so they stay valid for the
 * whole run and callers must not free them.
 */
#include "sim/sim_part.h"

#include <cstring>

namespace {

// Order matters: the first row is the default part and --help lists the rows as they stand, so new
// parts belong below lpc1114.
const sim_part parts[] = {
    {"lpc1114", "LPC1114FBD48/302", 0x2540102B, 32 * 1024, 8 * 1024},
    {"lpc1111", "LPC1111FHN33/101", 0x041E502B, 8 * 1024, 2 * 1024},
    {"lpc1115", "LPC1115FBD48/303", 0x00050080, 64 * 1024, 8 * 1024},
    {"lpc1110", "LPC1110FD20", 0x0A07102B, 4 * 1024, 1 * 1024},
    {"lpc1112", "LPC1112FHN33/201", 0x2524902B, 16 * 1024, 4 * 1024},
    {"lpc1113", "LPC1113FBD48/301", 0x2532102B, 24 * 1024, 8 * 1024},
    {"lpc11c24", "LPC11C24FBD48/301", 0x1430102B, 32 * 1024, 8 * 1024},
    {"lpc1114fn28", "LPC1114FN28/102", 0x0A40902B, 32 * 1024, 4 * 1024},
};

} // namespace

const sim_part *sim_part_find(const char *name) {
    for (const sim_part &part : parts) {
        if (std::strcmp(part.name, name) == 0) {
            return &part;
        }
    }
    return nullptr;
}

const sim_part *sim_part_default() {
    return &parts[0];
}

const sim_part *sim_part_list(int *count) {
    *count = static_cast<int>(sizeof parts / sizeof parts[0]);
    return parts;
}
