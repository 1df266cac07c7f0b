// The handshake that opens every conversation with the chip's boot ROM:
// "?", "Synchronized", the clock frequency, echo off. Its replies are traced
// as the exchange traces them.
#pragma once

#include "programmer/line/serial.h"

// How long the handshake waits for the chip. A test may shorten them.
struct lpc_handshake_waits {
    // For the first byte of the answer to the first "?", besides the "?"'s
    // own time on the wire. A chip that has not started to answer by then is
    // asked whether it is still in command mode from an earlier run (a line
    // end, which makes the "?" a line that such a chip answers at once, and
    // which a chip that is answering "?" takes for an empty line and ignores);
    // a slow answer to "?" still comes while that is waited for.
    int first_answer_ms;
    // For the answer to each "?" (the first: for the rest of its line). The
    // boot ROM's autobaud can miss one; a chip that answers at all does so
    // within milliseconds.
    int answer_ms[3];
    // After a garbled answer (noise while the board resets, a first byte lost
    // to the autobaud), the boot ROM has gone back to its autobaud: "?" goes
    // out again, up to garbled_retries more times, once the line has been
    // garbled_pause_ms long without anything read. Each takes the wait of the
    // attempt it repeats.
    int garbled_retries;
    int garbled_pause_ms;
    int probe_ms; // for a chip in command mode to answer the end of the line
    // Lines still arriving from an earlier run are gone after stale_quiet_ms
    // of silence; they are read for stale_limit_ms at most.
    int stale_quiet_ms;
    int stale_limit_ms;
    // For a chip that an earlier run left in the middle of a "W" to answer a
    // filler line, besides the line's time on the wire.
    int filler_answer_ms;
};

// The waits of a real chip at the default answer time-out.
extern const lpc_handshake_waits LPC_HANDSHAKE_WAITS;

// LPC_HANDSHAKE_WAITS in proportion to the port's answer time-out
// (serial_share_ms): a slow adapter or a network port gets longer ones.
lpc_handshake_waits lpc_handshake_waits_of(const serial_port *port);

// "?", "Synchronized", the clock frequency, echo off. A chip that has not
// started to answer the first "?" shortly after it has left, or only echoes
// it, may still be in ISP command mode from an earlier run: the line is ended
// with CR LF, and the chip's status for it (after its echo, if echo is on) is
// recognised and echo is switched off again; a late "Synchronized" is taken
// as the answer. When nothing answers that line either, "?" goes out twice
// more, each with a short wait for the answer; a garbled answer is asked
// again after a pause (and a note says so, unless the port is quiet). A chip
// still silent gets the line ended once more; one that answers that line
// with nothing, or "?" or that line with "OK" or "RESEND", may be in the
// middle of a "W" that an earlier run left unfinished: the transfer is ended
// with filler (isp/unfinished_write.h) before echo is switched off. Answers
// that stay garbled, any other answer, or none to the filler either, fail
// with the handshake's messages.
//
// While echo is on, every answer is read as lpc_read_line reads with
// port->isp_echo set: an echo is recognised by its text, whichever line end
// follows it, or none (the answer right after the echoed text), and empty
// lines and spare line ends before an answer are passed over, also before
// the first answer after echo went off. From the start the link honours the
// boot ROM's XON/XOFF flow control (serial_set_xon_xoff); flow control stays
// on after the handshake, for the ISP dialogue. The waits are
// lpc_handshake_waits_of(port). 0 or -1; a network server that closes the
// link before the first "?" makes it return -1 at once with nothing printed,
// errno EBUSY (it said that the port is in use) or ECONNRESET.
int lpc_synchronize(serial_port *port);

// lpc_synchronize with these waits.
int lpc_synchronize_within(serial_port *port, const lpc_handshake_waits *waits);

// lpc_synchronize_within; when "?" finds no boot ROM, first `recover` (when
// not nullptr), which looks for what else may hold the chip (a RAM loader an
// earlier run left running) and returns 0 once it has handed the chip back to
// the boot ROM, the link at its rate; then the handshake again.
int lpc_synchronize_or_recover(serial_port *port, const lpc_handshake_waits *waits,
                               int (*recover)(serial_port *port));
