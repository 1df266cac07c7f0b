// A port served on the network: the TCP connection to it, and the stream of
// "socket://HOST:PORT", the serial port's bytes alone on raw TCP (ser2net's
// raw mode), whose rate and modem lines are set at the far end.
#pragma once

#include <string>

#include "programmer/line/serial.h"

// Where a network port is: HOST is a name, an IPv4 address or an IPv6 address
// in brackets; PORT a number or a service name.
struct tcp_address {
    std::string host;
    std::string port;
};

// Takes the address from "SCHEME://HOST:PORT". 0, or -1 with errno
// EDESTADDRREQ when the text is not written so.
int tcp_parse_address(tcp_address *address, const char *path);

// Connects to the address within timeout_ms, with Nagle's delay off (the
// boot ROM's exchange is small requests that wait for their answers). The
// descriptor, non-blocking and never 0, or -1 with errno: EADDRNOTAVAIL for a
// name that has no address, ECONNREFUSED, ETIMEDOUT, or the system's.
int tcp_connect(const tcp_address *address, int timeout_ms);

// The bytes a server sends just before it closes a connection because
// another client has the port: a line ending with "already in use".
bool tcp_busy_answer(const std::string &bytes);

// The raw stream of socket://HOST:PORT. Its open connects with the port's
// time-out; its reads end with ECONNRESET when the server closes the
// connection, and with EBUSY when it does so after telling that the port is in
// use. Its drain waits until the server has taken what was written. It has no
// rate and no modem lines: a rate change other than to the rate it has, and
// DTR and RTS, fail with EOPNOTSUPP. XON/XOFF is the far end's business.
extern const serial_stream tcp_stream;
