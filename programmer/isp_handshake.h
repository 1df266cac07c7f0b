// The handshake that opens every conversation with the chip's boot ROM:
// "?", "Synchronized", the clock frequency, echo off. Its replies are traced
// as the exchange traces them.
#pragma once

#include "programmer/serial.h"

// "?", "Synchronized", the clock frequency, echo off. "?" goes out up to three
// times, each with a short wait for the answer. A chip that stays silent or
// only echoes it is taken to be still in ISP command mode from an earlier run:
// the line is ended with CR LF, the chip's status for it (after its echo, if
// echo is on) is recognised and echo is switched off again. Any other answer,
// or none to that line either, fails with the handshake's messages. 0 or -1.
int lpc_synchronize(serial_port *port);
