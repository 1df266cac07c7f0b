// The boot ROM's ISP commands, one function each: it formats the command's
// line, sends it through the exchange (which traces it and reads its status)
// and reads the number lines that follow the status of "J", "K" and "N". The
// data that follows an accepted "W" or "R" goes through lpc_transfer.
#pragma once

#include <cstdint>

#include "programmer/line/serial.h"

// How a command that answers with number lines went.
enum lpc_answer {
    LPC_ANSWER_WHOLE,   // accepted, and every number line came whole
    LPC_ANSWER_REFUSED, // no "0" status (the exchange has said why); no number was read
    // Accepted, but a number line was missing or over-long; the numbers are
    // those of what was read (0 for nothing).
    LPC_ANSWER_DAMAGED,
};

// "J": the part ID.
lpc_answer lpc_isp_part_id(serial_port *port, uint32_t *id);

// "K": the boot code version. The chip sends the number before the point
// first.
lpc_answer lpc_isp_boot_version(serial_port *port, uint32_t *major, uint32_t *minor);

// "N": the first of the four words of the unique ID. The other three are left
// on the link; the handshake of the next run passes over them.
lpc_answer lpc_isp_unique_id(serial_port *port, uint32_t *first_word);

// "N" read whole: the four words of the unique ID.
lpc_answer lpc_isp_unique_id_words(serial_port *port, uint32_t words[4]);

// What a run's report says of the chip: read with "J", "K" and "N" right
// after the handshake when the run keeps a report.
struct lpc_identity {
    bool known; // all three answers came whole
    uint32_t part_id;
    uint32_t boot_major;
    uint32_t boot_minor;
    uint32_t uid[4];
};

// Fills *identity from the chip; 0, or -1 (identity->known false) when an
// answer did not come whole.
int lpc_isp_read_identity(serial_port *port, lpc_identity *identity);

// The commands below return 0 when the chip accepted the command, else -1.

// "U 23130": unlocks the commands that change flash or start code.
int lpc_isp_unlock(serial_port *port);

// "W address length": the chip takes length bytes for RAM at address, which
// follow with lpc_send_data. A status that came garbled may hide an accepted
// command: the chip is first taken out of the transfer it may be in
// (lpc_end_unclear_write), and the result is -1.
int lpc_isp_write(serial_port *port, uint32_t address, uint32_t length);

// "R address count" (both unsigned decimal, unchecked: the chip decides): the
// chip sends count bytes from address, which follow with lpc_receive_data.
// status, if not nullptr, receives the status code the chip answered (-1
// when the reply was no status). A garbled status is taken as "W"'s is
// (lpc_end_unclear_read).
int lpc_isp_read(serial_port *port, uint32_t address, uint32_t count, int *status = nullptr);

// "P first last": prepares the sectors first to last for an erase or a copy.
int lpc_isp_prepare(serial_port *port, uint32_t first, uint32_t last);

// "E first last": erases the sectors first to last, prepared before. The
// chip answers once they are erased, so the wait for its status grows with
// their number.
int lpc_isp_erase(serial_port *port, uint32_t first, uint32_t last);

// "C flash ram count": copies count bytes of RAM at ram to flash at flash.
int lpc_isp_copy(serial_port *port, uint32_t flash, uint32_t ram, uint32_t count);

// "M first second count": compares count bytes at the two addresses. 0 when
// they match; LPC_CODE_READ_PROTECTION_ENABLED, with no error line, when the
// chip's code read protection refuses the comparison; -1 otherwise.
int lpc_isp_compare(serial_port *port, uint32_t first, uint32_t second, uint32_t count);

// "M" of one word of flash against itself, which a chip without code read
// protection always accepts: tells whether the protection (CRP1 and above)
// is on before anything changes. lpc_isp_compare's results.
int lpc_isp_probe_read_protection(serial_port *port);

// "G address T": starts the code at address in Thumb mode (address as signed
// decimal), the line ended by LF alone (lpc_exchange_lf), so that the code
// receives no LF of it. The link's XON/XOFF flow control goes off first: what
// follows is the code's.
int lpc_isp_go(serial_port *port, int32_t address);
