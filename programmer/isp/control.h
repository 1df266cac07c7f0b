// Reset and ISP entry through the serial adapter's modem-control lines.
//
// Many boards wire the adapter's DTR output to the chip's RESET pin and RTS to
// its ISP pin (PIO0_1); both pins are active low, and the usual logic-level
// adapters drive a pin low while its line is asserted. The boot ROM samples
// the ISP pin when the chip leaves reset: low starts the ISP command handler,
// high starts the program in flash (when it has a valid vector table).
// lpc_target's control_invert and control_swap describe other adapters and
// boards; the sequences below are written in terms of the two pins.
#pragma once

#include "programmer/isp/target.h"
#include "programmer/line/serial.h"

// How long RESET is held low, and how long the boot ROM is given after it to
// start and sample the ISP pin before ISP is released.
constexpr int LPC_CONTROL_RESET_MS = 100;
constexpr int LPC_CONTROL_BOOT_MS = 100;

// Releases both pins (the lines' idle levels): ISP first, so that a chip held
// in reset when the device was opened does not come up in the boot ROM. Done
// as soon as the device is open, with or without control. 0 or -1 (errno set,
// nothing printed: a device without modem-control lines fails here).
int lpc_control_idle(serial_port *port, const lpc_target *target);

// With control: says so, holds ISP low, pulses RESET, waits for the boot ROM
// to start, releases ISP and discards what the chip sent before. Without
// control it does nothing. Returns 0, or -1 after printing why the lines could not be set.
int lpc_control_enter_isp(serial_port *port, const lpc_target *target);

// The step that starts a newly programmed chip: with control, says so,
// switches the link's XON/XOFF flow control off (what follows is the
// program's), releases ISP and pulses RESET, so that the boot ROM starts the
// program in flash. Without control it does nothing. Returns 0, or -1 after printing why.
int lpc_start_program(serial_port *port, const lpc_target *target);
