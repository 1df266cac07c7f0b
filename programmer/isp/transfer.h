// Data transfer with the boot ROM: the uuencoded lines that follow an
// accepted "W" (to the chip) or "R" (from the chip). A line carries up to 45
// bytes, 6 bits a character as code 32 + value, most significant bit first,
// after a length character of code 32 + its byte count. A block is 20 lines
// (900 bytes) or what is left; after every block comes its checksum line, the
// decimal sum of its bytes, answered "OK" or "RESEND" (the block again).
//
// A signal that asks the run to stop (base/interrupt.h) ends a transfer between
// two blocks, the way one given up on is ended (below), and the transfer
// fails.
//
// Every failure prints an "Error: " line. The transfer's fixed messages ("Can't
// send data over serial." and "Checksum failure <line> <sum>") go to standard
// output with the trace; the program's own error lines, and the line after a
// fixed one, go to standard error and name the address of the block concerned
// (the image address of its first byte) and, for a link failure, why. Trace
// lines and notes are left out on a quiet port; errors always print.
#pragma once

#include <cstdint>

#include "common/lpc_facts.h"
#include "common/memory.h"
#include "programmer/line/serial.h"

// How often one block is sent or asked for again before the transfer fails.
constexpr int LPC_BLOCK_RETRIES = 3;

// Told of every block that the chip accepted (to the chip) or that arrived
// whole and was answered "OK" (from the chip), with its size in bytes: the
// progress of a transfer.
struct lpc_transfer_observer {
    void (*block_done)(void *context, uint32_t bytes);
    void *context;
};

// After an accepted "W <ram address> <length>": sends the length bytes of the
// image from address on (image_read_byte, so never-written bytes go as the
// image's fill), tracing "coded_data=<line>" for every line, "checksum=<sum>"
// and "Received: <answer>" for every block. A block answered "RESEND" is sent
// again from its start, line for line, up to LPC_BLOCK_RETRIES times; any
// other answer but "OK" is a failure. Length 0 sends nothing. Returns 0 once
// the chip has accepted every block, else -1; the caller closes the link.
// Giving up on a chip that still answers, it first ends the chip's transfer
// with filler (erased bytes; the chip's RAM only stages data, and the caller copies
// nothing to flash after a failure), so that the chip takes commands again;
// when even that fails it says that the chip needs a reset.
int lpc_send_data(serial_port *port, memory_image *image, uint32_t address, uint32_t length,
                  const lpc_transfer_observer *observer = nullptr);

// After an accepted "R <address> <count>": receives count bytes into the image
// from address on, printing "buffer='<line>'" for every line. A block whose
// checksum disagrees, or that holds a damaged line (one announcing or carrying
// other than the bytes due), is asked for again with "RESEND" up to
// LPC_BLOCK_RETRIES times. Only the bytes of a block whose checksum agreed go
// into the image, each written with image_write_byte and marked 1, once the
// block has been answered "OK". Returns 0 once every block was accepted; -1
// when a block never comes right, the link fails or the transfer ends early,
// with the blocks accepted before in the image. Count 0 receives nothing.
// Giving up on a chip that still answers, it first reads the rest of the
// transfer without storing it, answering every block "OK", so that the chip
// takes commands again; when even that fails it says that the chip needs a
// reset. An over-long line is always read to its end.
int lpc_receive_data(serial_port *port, memory_image *image, uint32_t address, uint32_t count,
                     const lpc_transfer_observer *observer = nullptr);

// After a "W" for length bytes whose status came garbled: the chip may have
// taken the command and wait for the data, or refused it. Ends such a
// transfer with filler, as lpc_send_data does with one it gives up on; a chip
// in command mode answers the filler's lines as commands, which changes
// nothing. Returns 0 when the chip takes commands again.
int lpc_end_unclear_write(serial_port *port, uint32_t length);

// After an "R" for count bytes whose status came garbled: when the chip sends
// data, the transfer is read to its end without storing anything, every block
// answered "OK"; a chip that sends nothing within the time-out took the
// command as refused. Returns 0 when the chip takes commands again.
int lpc_end_unclear_read(serial_port *port, uint32_t count);
