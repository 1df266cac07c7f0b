// Reading one line from the boot ROM, whatever ends it. ROM revisions end
// their lines with CR LF, LF, CR or LF CR, and echo a received line's end in
// several ways; the exchange above works with the line as a ROM that sends
// CR LF gives it. DC1 and DC3 (XON and XOFF, the ROM's flow control) are
// never part of a line: neither occurs in a number, a status or a uuencoded
// data line.
#pragma once

#include "programmer/line/serial.h"

// Reads one line into buffer (capacity + 1 bytes), as serial_read_line reads
// a line that ends in CR LF: the text, then CR LF and a NUL. Returns the
// count stored, CR LF included, or capacity for an over-long line (a line of
// capacity bytes or more with its CR LF: the buffer ends in '\n' when the
// line end has been read, else the rest of the line is still on the link).
// An empty line is stored as a lone line feed, count 1.
//
// While port->isp_echo is set (the ROM echoes what it gets), a CR or an LF
// ends every line and empty lines are passed over: an echo may end in CR, in
// CR LF or in LF, and an answer may follow it at once or after a spare LF.
// Otherwise the ROM's line end is learnt from its first line that holds text,
// and kept in port->isp_line_end: LF (which ends CR LF, LF and LF CR alike),
// or CR, which becomes LF when the next byte is an LF; until then an empty
// line is passed over, and so are the CRs and LFs before the first line after
// echo went off (port->isp_echo_leftover). After that the other byte of a
// pair is dropped where a line end leaves it: a CR right before the LF, or a
// CR or LF that starts a line (the rest of the last line's end, or of an
// echo's); a CR or LF inside the text stays, as in a line that a CR LF ROM
// sends. Each byte is waited for at most the port's time-out; -1 when one
// does not come or the link fails, with the text read so far in buffer (no
// NUL added).
int lpc_read_line(serial_port *port, char *buffer, int capacity);

// lpc_read_line, except that its first byte is waited for at most
// first_byte_ms.
int lpc_read_line_from(serial_port *port, char *buffer, int capacity, int first_byte_ms);
