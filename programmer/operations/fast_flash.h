// -flash ... -fast: programming through the RAM loader (loader/) instead of
// the boot ROM's ISP commands. The loader goes into RAM with "W", starts with
// "G", and takes the line at a higher rate; the sectors whose CRC32 on the
// chip already matches the image are left alone, the others are erased (when
// they are not blank) and programmed in the order of the flash plan, sector 0
// erased first and written last, each copy compared on the chip; -verify
// compares the CRC32 of the whole range. At the end the loader hands the chip
// back to the boot ROM's ISP, which waits for the handshake of the next run,
// or starts the code by a system reset (-boot without -control).
#pragma once

#include <cstdint>
#include <string>

#include "programmer/isp/target.h"
#include "programmer/line/serial.h"
#include "programmer/operations/flash_next.h"

struct lpc_part;
struct memory_image;

// The rate -fast asks for unless told otherwise: exact from the loader's
// 48 MHz main clock.
constexpr uint32_t LPC_FAST_DEFAULT_BAUD = 1000000;

// The rates above the boot ROM's that the loader may run at, as far as its
// clock's divisors give them (lpc_fast_baud_supported) and the link sets them.
constexpr uint32_t LPC_FAST_RATES[] = {230400,  460800,  500000,  576000,  750000,
                                       921600,  1000000, 1152000, 1500000, 2000000,
                                       2500000, 3000000, 3500000, 4000000};

// The RAM a part needs for the loader, its buffer and the boot ROM's top.
constexpr uint32_t LPC_FAST_MIN_RAM = 4096;

// True for the rates -fast offers: those of LPC_FAST_RATES that legal
// divisors give from the loader's 48 MHz, exactly or within 0.2 %
// (common/lpc_uart_divisors.h), and that the link can set.
bool lpc_fast_baud_supported(uint32_t baud);

// When the handshake meets no boot ROM: looks for a RAM loader that an
// earlier run left running (a FAST_PING at each rate it may run at, then at
// the link's) and hands the chip back to the boot ROM's ISP through it, the
// link back at its rate. 0 when it did, -1 when no loader answered.
int lpc_fast_find_loader(serial_port *port);

enum lpc_fast_outcome {
    LPC_FAST_DONE,        // the loader did the work, well or not (the result says)
    LPC_FAST_NOT_STARTED, // the loader was not started: the chip is in the ISP as before
    LPC_FAST_LOST,        // the loader was started, and the link to it was lost
};

struct lpc_fast_request {
    const lpc_part *part;
    memory_image *image;
    uint32_t baud;       // the loader's rate
    bool verify;         // compare the CRC32 of the image's whole range
    bool verbose;        // the exchange is traced: no progress line in place
    bool quiet;          // no report but errors and warnings
    bool erase_all;      // erase the whole flash and program every chunk, skipping none
    lpc_flash_next next; // what follows on the link
    // -control: a lost link will be recovered by a reset into ISP (worth a
    // warning, not an error), and the code is started by a reset through it.
    // Without it, LPC_NEXT_RESET is the loader's system reset.
    bool control;
    lpc_flash_stats *stats; // filled in when not nullptr
};

struct fast_link;
struct fast_greeting;

// Starts the loader on a link synchronised with the boot ROM (for -read
// -fast; the request's verify, erase_all and next are not used, and without
// an image the loader goes without its inflater).
// LPC_FAST_DONE: it greeted, the link is at its rate; LPC_FAST_NOT_STARTED
// with *reason why not (the chip is in the ISP as before); LPC_FAST_LOST:
// it did not come up, as said.
lpc_fast_outcome lpc_fast_start(serial_port *port, const lpc_fast_request *request, fast_link *link,
                                fast_greeting *greeting, std::string *reason);

// Hands the chip back to the boot ROM's ISP and the link to isp_baud. 0, or
// -1 after saying so.
int lpc_fast_back_to_isp(fast_link *link, int isp_baud);

// Programs the image through the loader on a link synchronised with the boot
// ROM. With LPC_FAST_DONE, *result is 0 when the chip holds the image, or -1
// after an error. The chip is then back in the boot ROM's ISP (waiting for
// "?", or synchronised for LPC_NEXT_GO), or runs its code after the loader's
// reset (LPC_NEXT_RESET without control).
// LPC_FAST_NOT_STARTED and LPC_FAST_LOST have said why; after LPC_FAST_LOST
// the chip needs a reset into ISP.
lpc_fast_outcome lpc_fast_program(serial_port *port, const lpc_fast_request *request, int *result);
