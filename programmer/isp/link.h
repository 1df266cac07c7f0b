// The life of a chip operation's link: open it on the target's device, reset
// the chip into ISP mode when control asks for it, run the handshake, and
// close it again or hand it over to the terminal that follows the command.
#pragma once

#include "programmer/isp/target.h"
#include "programmer/line/serial.h"

// Opens the link to the target at its baud rate and with its time-out,
// keeping port->quiet as the caller set it (a quiet target makes the port
// quiet too), and puts the modem-control lines at once at their idle levels
// (RESET and ISP released). On failure prints "Error:
// Cannot open serial port <path>" and, on standard error, a line saying why
// and what to do, and returns -1. Once a signal has asked the run to stop
// (base/interrupt.h), opens nothing, says so and returns -1.
int lpc_open(serial_port *port, const lpc_target *target);

// lpc_open; with target->control, the reset into ISP mode; then the
// handshake, with the target's waits. When the handshake fails, says what to
// try and closes the link again. Returns 0 with the link open and echo off, or -1 with it closed.
int lpc_connect(serial_port *port, const lpc_target *target);

// Ends a chip operation's use of its link, whatever its result: when the
// operation succeeded (result 0) and hand_over is not nullptr, the open link
// moves to *hand_over, for a chained step or a terminal to go on with;
// otherwise it is closed.
// port is closed afterwards either way.
void lpc_close(serial_port *port, serial_port *hand_over, int result);
