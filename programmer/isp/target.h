// Which chip a chip operation talks to, and how.
#pragma once

struct lpc_handshake_waits;
struct lpc_identity;
struct serial_port;
struct serial_modem;
struct serial_stream;

struct lpc_target {
    const char *path = nullptr; // serial device, e.g. "/dev/ttyUSB0"
    int baud = 0;               // line rate; 0 selects the link's default (115200)

    // How the board hangs on the adapter's modem-control lines. The usual
    // wiring is DTR to RESET and RTS to ISP (PIO0_1), both active low at the
    // adapter's pins, which an asserted line drives low on the usual adapters.
    // The fields below have defaults, so that {.path = ...} makes a target.
    // control: reset into ISP before the handshake, and to start the program
    // when asked to (-boot). control_invert: the adapter drives a pin high for an
    // asserted line. control_swap: RESET hangs on RTS and ISP on DTR.
    bool control = false;
    bool control_invert = false;
    bool control_swap = false;
    const serial_modem *modem = nullptr; // nullptr: the device's own lines

    // How the link and the handshake wait, and what carries the bytes; a test
    // shortens the waits, or puts an in-memory chip in place of the device.
    // timeout_ms: the answer time-out (-timeout), the longest wait for a byte,
    // of which the shorter waits are shares (serial_share_ms); 0: the link's
    // default.
    int timeout_ms = 0;
    const lpc_handshake_waits *handshake_waits = nullptr; // nullptr: lpc_handshake_waits_of
    const serial_stream *stream = nullptr;                // nullptr: the device at path

    // No trace lines and no notes: only errors, warnings and results.
    bool quiet = false;
    // Notes on how the link was set up (the adapter's latency).
    bool verbose = false;

    // When the handshake finds no boot ROM: looks for what else may hold the
    // chip and hands it back to the boot ROM (lpc_synchronize_or_recover).
    int (*recover)(serial_port *port) = nullptr;

    // A run that keeps a report: the chip's identity, read right after the
    // handshake (isp/commands.h); nullptr: not read.
    lpc_identity *identity = nullptr;
};
