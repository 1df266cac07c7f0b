// Which chip a chip operation talks to, and how.
#pragma once

struct serial_modem;
struct serial_port;

struct lpc_target {
    const char *path; // serial device, e.g. "/dev/ttyUSB0"
    int baud;         // line rate; 0 selects the link's default (115200)

    // How the board hangs on the adapter's modem-control lines. The usual
    // wiring is DTR to RESET and RTS to ISP (PIO0_1), both active low at the
    // adapter's pins, which an asserted line drives low on the usual adapters.
    // The fields below have defaults, so that {path, baud} still makes a target.
    int control = 0;                     // 1: reset into ISP before the handshake, reset to
                                         // start the program after programming
    int control_invert = 0;              // 1: the adapter drives a pin high for an asserted line
    int control_swap = 0;                // 1: RESET hangs on RTS and ISP on DTR
    const serial_modem *modem = nullptr; // nullptr: the device's own lines

    // Not nullptr: an operation that succeeds hands its open link over to
    // this port instead of closing it, so that a terminal can go on at once.
    serial_port *hand_over = nullptr;

    // 1: no trace lines and no notes, only errors, warnings and results.
    int quiet = 0;
};
