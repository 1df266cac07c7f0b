// Chip operations: show the chip's identity, start code at an address.
// Each opens the link, runs the handshake and closes the link again, or,
// when it succeeds and hand_over is not nullptr, hands the open link over
// to *hand_over for a terminal to go on with.
#pragma once

#include <cstdint>

#include "programmer/isp/target.h"
#include "programmer/line/serial.h"

// Prints the part ID and name, the boot code version and the unique ID.
// Returns 0, or -1 when the link cannot be opened, the handshake fails, a
// command is refused or a reply line is missing or over-long.
int lpc_info(const lpc_target *target, serial_port *hand_over);

// Unlocks the ISP commands and starts execution at address in Thumb mode.
// Returns 0 when the chip accepted the Go command, -1 on any failure.
int lpc_run(const lpc_target *target, int32_t address, serial_port *hand_over);

// What lpc_run says to the chip, on a link that is open and synchronised
// (after -flash, say). 0 when the chip accepted the Go command, else -1.
int lpc_start_code(serial_port *port, int32_t address);
