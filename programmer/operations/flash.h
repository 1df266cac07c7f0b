// Chip operations that program flash the way the chip needs it: erased by
// sector, staged in RAM above the boot ROM's own, copied in the sizes the
// chip accepts, checked after every copy, the vector table last. Each prints
// a concise report rather than the exchange, unless asked to be verbose.
#pragma once

#include <cstdint>

#include "programmer/isp/target.h"
#include "programmer/line/serial.h"
#include "programmer/operations/flash_next.h"

struct memory_image;

struct lpc_flash_options {
    bool verify;  // read the programmed range back and compare it with the image
    bool verbose; // trace the exchange as the other chip operations do
    // The fields below have defaults, so that {verify, verbose} still makes
    // the options.
    bool erase_all = false; // erase the whole flash first, not only the sectors the image needs
    bool quiet = false;     // no report but the last line; errors and warnings as ever
    // Through the RAM loader at fast_baud (-fast, operations/fast_flash.h), where
    // the part has the RAM for it; 0 selects LPC_FAST_DEFAULT_BAUD.
    bool fast = false;
    uint32_t fast_baud = 0;
    lpc_flash_next next = LPC_NEXT_NONE;
    lpc_flash_stats *stats = nullptr; // filled in when not nullptr
};

// Reads the part ID and refuses, before anything is erased, an unknown part,
// an image that does not fit its flash, a part whose RAM cannot stage the
// smallest copy, and, when the chip's code read protection is on, a run that
// needs what it refuses: the read-back of verify, or staging below the RAM
// that "W" may reach (the LPC1110). Then erases the sectors the image
// touches, programs every copy unit that is not all erased bytes and compares
// it with the chip's M command (verify: reads the range back as well); when
// the protection refuses M, the run goes on without comparing and ends with
// a warning that says how much was not compared. Bytes the image leaves out
// must read as erased (its fill).
// With options->fast the RAM loader does the work; when the link to it is
// lost, target->control resets the chip into ISP and the boot ROM's path
// finishes it.
// The chip stays in ISP mode, its ISP synchronised for a "G" when next is
// LPC_NEXT_GO, unless the RAM loader started the code (LPC_NEXT_RESET without
// target->control). When all went well and hand_over is not nullptr, the open
// link moves to *hand_over, so that the code can be started on it or a
// terminal can go on with it.
// Returns 0 only when the whole image is in flash and checked; -1 otherwise,
// after an error saying what failed and at which address.
int lpc_program_flash(const lpc_target *target, memory_image *image,
                      const lpc_flash_options *options, serial_port *hand_over);

// Erases every sector of the part's flash. 0 or -1. quiet: no report but the
// last line.
int lpc_erase_flash(const lpc_target *target, bool verbose, bool quiet = false);
