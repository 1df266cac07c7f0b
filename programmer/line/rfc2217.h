// "rfc2217://HOST:PORT": the serial port of a Telnet server with the
// COM-PORT-OPTION (RFC 2217, ser2net's telnet(rfc2217) accepter) as the
// link's stream. Its open connects, agrees on BINARY both ways,
// SUPPRESS-GO-AHEAD and COM-PORT-OPTION, and sets the port to the rate and
// 8N1 without flow control, dropping what the server had received. Every
// request waits for the server's answer and checks it: a rate, a setting or a
// line is in force once the server has said so. Bytes 255 (IAC) are doubled
// on the way out and undoubled on the way in.
//
// What the streams' calls do here: set_baud asks for SET-BAUDRATE once what
// was written has been taken; set_line SET-CONTROL DTR or RTS ON or OFF;
// set_xon_xoff SET-CONTROL XON/XOFF or none, which the server applies at the
// far end, where a DC3 from the chip stops the output at once; discard
// PURGE-DATA of the server's receive buffer, dropping what came before the
// answer. The failures, by errno: ECONNRESET when the server closes the
// connection, EBUSY when it does so after saying that the port is in use,
// EPROTONOSUPPORT when it refuses BINARY or COM-PORT-OPTION, EINVAL when its
// answer differs from the request (a rate it cannot set), ETIMEDOUT when it
// does not answer within the port's time-out.
#pragma once

#include "programmer/line/serial.h"

// The client over a transport that carries the Telnet bytes (opened with
// the same path): TCP, or an in-memory server in a test.
serial_stream rfc2217_stream_over(const serial_stream *transport);

// The client over TCP (line/tcp.h): what -port rfc2217://HOST:PORT opens.
const serial_stream *rfc2217_stream();
