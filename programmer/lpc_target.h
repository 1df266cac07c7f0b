// Which chip a chip operation talks to, and how.
#pragma once

struct serial_modem;

struct lpc_target {
    const char *path = nullptr; // serial device, e.g. "/dev/ttyUSB0"
    int baud = 0;               // line rate; 0 selects the link's default (115200)

    // How the board hangs on the adapter's modem-control lines. The usual
    // wiring is DTR to RESET and RTS to ISP (PIO0_1), both active low at the
    // adapter's pins, which an asserted line drives low on the usual adapters.
    // The fields below have defaults, so that {.path = ...} makes a target.
    bool control = false;                // reset into ISP before the handshake, reset to start the
                                         // program after programming
    bool control_invert = false;         // the adapter drives a pin high for an asserted line
    bool control_swap = false;           // RESET hangs on RTS and ISP on DTR
    const serial_modem *modem = nullptr; // nullptr: the device's own lines
};
