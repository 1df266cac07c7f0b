// A "W" that an earlier run left unfinished (killed, or its host lost): the
// boot ROM takes every line as data until it has all the bytes announced, so
// it answers neither "?" nor the end of the handshake's line. This program
// never stages more than one copy (4096 bytes) at once, so such a transfer can
// be ended with filler lines and correct checksums, after which the chip is
// back in command mode. The filler is zero bytes, whose checksum is 0 however
// many of them the chip took; as a command a filler line is "M" or "!"
// without numbers, which changes nothing.
#pragma once

#include "programmer/line/serial.h"

// Ends such a transfer, or finds that there is none: 0 once the chip answers
// a filler line with a status code, as a chip in command mode does; -1 when
// nothing answers the lines a block holds, or something answers other than a
// boot ROM in a "W" does ("OK", "RESEND"), when the link fails, or when the
// filler exceeds what any unfinished "W" of this program can still want. The last block that the
// earlier run sent may still be on its way to the chip, ahead of the filler. answer_ms: how long
// the chip may take to answer a line, besides the line's own time on the wire. *silent tells
// whether nothing at all answered the first lines. Prints nothing.
int lpc_end_unfinished_write(serial_port *port, int answer_ms, bool *silent);
