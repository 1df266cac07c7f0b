// Chip operations that program flash the way the chip needs it: erased by
// sector, staged in RAM above the boot ROM's own, copied in the sizes the
// chip accepts, checked after every copy, the vector table last. Each prints
// a concise report rather than the exchange, unless asked to be verbose.
#pragma once

#include "programmer/lpc_target.h"

struct memory_image;

struct lpc_flash_options {
    int verify;  // read the programmed range back and compare it with the image
    int verbose; // trace the exchange as the other chip operations do
    // The fields below have defaults, so that {verify, verbose} still makes
    // the options.
    int erase_all = 0; // erase the whole flash first, not only the sectors the image needs
    int quiet = 0;     // no report but the last line; errors and warnings as ever
};

// Reads the part ID and refuses, before anything is erased, an unknown part,
// an image that does not fit its flash, or a part whose RAM cannot stage a
// block. Then erases the sectors the image touches, programs every block that
// is not all 0xFF and compares it with the chip's M command (verify: reads the
// range back as well). Bytes the image leaves out must read 0xFF (its fill).
// The chip stays in ISP mode; a target->hand_over receives the open link, so
// that the code can be started on it or a terminal can go on.
// Returns 0 only when the whole image is in flash and checked; -1 otherwise,
// after an error saying what failed and at which address.
int lpc_program_flash(const lpc_target *target, memory_image *image,
                      const lpc_flash_options *options);

// Erases every sector of the part's flash. 0 or -1. quiet: no report but the
// last line.
int lpc_erase_flash(const lpc_target *target, int verbose, int quiet = 0);
