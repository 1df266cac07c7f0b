// Serial link to the chip: a raw, exclusive, byte-transparent line with a
// read time-out. It prints nothing; on failure errno says why.
#pragma once

#include <cstddef>
#include <sys/types.h>

constexpr int SERIAL_DEFAULT_BAUD = 115200;
constexpr int SERIAL_DEFAULT_TIMEOUT_MS = 2000;

struct serial_port;

// The two modem-control outputs of a serial adapter.
enum serial_line { SERIAL_DTR, SERIAL_RTS };

// How the link drives the modem-control lines and waits between two changes of
// them. A port without one uses the device's own lines (TIOCMBIS / TIOCMBIC)
// and sleeps; a test puts a double here that records the changes instead.
struct serial_modem {
    // Asserts (1) or clears (0) one line. Returns 0, or -1 with errno set.
    int (*set_line)(void *context, const serial_port *port, serial_line line, int asserted);
    void (*wait_ms)(void *context, int milliseconds);
    void *context; // passed back to both
};

// How the link moves its bytes. A port without one uses the device that
// serial_open opens by path (poll, read, write, TIOCOUTQ, tcflush, termios); a
// test puts an in-memory peer here. A read or write waits at most timeout_ms.
struct serial_stream {
    // Opens the link for the port and sets port->fd (a stream without a
    // device sets a descriptor of its own, so that the port reads as open).
    // 0, or -1 with errno set.
    int (*open)(void *context, serial_port *port, const char *path);
    // Reads up to length bytes: the count (at least 1), or -1 with errno
    // ETIMEDOUT when none came in time, EIO when the other end hung up.
    ssize_t (*read)(void *context, serial_port *port, void *buffer, size_t length, int timeout_ms);
    // Writes up to length bytes: the count (at least 1), or -1 with errno.
    ssize_t (*write)(void *context, serial_port *port, const void *bytes, size_t length,
                     int timeout_ms);
    // Waits until what was written has left the transmitter, giving up when
    // none of it has left for the port's time-out. 0, or -1 (errno ETIMEDOUT
    // when it stopped leaving).
    int (*drain)(void *context, serial_port *port);
    // Drops what was received and not read yet. 0 or -1.
    int (*discard)(void *context, serial_port *port);
    // Closes what open opened; port->fd is cleared afterwards.
    void (*close)(void *context, serial_port *port);
    void *context; // passed back to all of them
    // Has the link honour XON/XOFF from the other end (on), or carry every
    // byte as it is (off). nullptr: the stream has no flow control of its own.
    int (*set_xon_xoff)(void *context, serial_port *port, bool on) = nullptr;
    // Changes the rate of the open link. 0 or -1. nullptr: the stream has no
    // rate (an in-memory peer), and the change is only recorded.
    int (*set_baud)(void *context, serial_port *port, int baud) = nullptr;
    // Asserts (1) or clears (0) a modem-control line at the far end of the
    // link, for a port without a modem record. 0, or -1 with errno set.
    // nullptr: the device's own lines.
    int (*set_line)(void *context, const serial_port *port, serial_line line,
                    int asserted) = nullptr;
};

// What a path names: a local device, or a port served on the network.
enum serial_path_kind {
    SERIAL_PATH_DEVICE,
    SERIAL_PATH_RFC2217, // "rfc2217://HOST:PORT": Telnet with the serial port's settings
    SERIAL_PATH_SOCKET,  // "socket://HOST:PORT": the bytes alone, on raw TCP
};
serial_path_kind serial_path_kind_of(const char *path);

// What the open found about the latency of a local adapter's driver.
enum serial_latency {
    SERIAL_LATENCY_UNKNOWN, // not a local device, or not open
    SERIAL_LATENCY_LOW,     // the driver now hands on bytes at once
    SERIAL_LATENCY_REFUSED, // the driver keeps its own latency (a pty, another driver)
};

struct serial_port {
    int fd;         // open device; 0 while closed
    int baud;       // set before serial_open; 0 selects SERIAL_DEFAULT_BAUD
    int timeout_ms; // longest wait for one byte (read) or for room to write;
                    // 0 or less selects SERIAL_DEFAULT_TIMEOUT_MS. May be changed
                    // while open, e.g. around a command that takes long.
    bool quiet;     // the ISP exchange leaves out its trace lines
    // The answer time-out the user chose (-timeout), which timeout_ms starts
    // at; the shorter waits of the dialogue are shares of it, so that they
    // grow with it on a slow adapter or a network port (serial_share_ms).
    // 0 or less selects SERIAL_DEFAULT_TIMEOUT_MS.
    int answer_timeout_ms = 0;
    // The byte that ends the boot ROM's lines, '\n' (after CR or not) or
    // '\r' alone: learnt from its first line (isp/reply_line.h); 0 until then.
    char isp_line_end = 0;
    // A first line that ended in CR: an LF as the next byte makes it CR LF.
    bool isp_line_end_unsure = false;
    // The boot ROM echoes what it receives (until the handshake has switched
    // echo off): a CR or an LF ends each line, empty lines carry nothing.
    bool isp_echo = false;
    // Echo has just gone off: the CRs and LFs that it left before the next
    // line are no line of their own.
    bool isp_echo_leftover = false;
    const serial_modem *modem = nullptr;   // nullptr: the device's own lines
    const serial_stream *stream = nullptr; // nullptr: what the path names
    // The open took stream from the path (serial_stream_for_path); the close
    // clears it again, for the next open's path to choose.
    bool stream_from_path = false;
    // What the stream's open made for this link (a network link's state);
    // its close frees it.
    void *stream_state = nullptr;
    serial_latency latency = SERIAL_LATENCY_UNKNOWN;
    int latency_error = 0;        // errno of a refused low-latency request
    bool latency_restore = false; // close clears the driver's low latency again
};

// The stream that a port without one of its own opens path with: the
// RFC 2217 client for "rfc2217://HOST:PORT" (line/rfc2217.h), raw TCP for
// "socket://HOST:PORT" (line/tcp.h), the device's (serial_device.h) for any
// other path. A record that passes its
// calls on (line/wire_log.h) opens the same, so that it works for every kind
// of port that a path can name.
const serial_stream *serial_stream_for_path(const char *path);

// 1 for the rates the link can set: 9600, 19200, 38400, 57600, 115200,
// 230400, 460800 and 500000.
int serial_baud_supported(int baud);

// Opens the terminal device at path for exclusive use in raw 8N1 at port->baud,
// without flow control, and discards input that was waiting. Closing it later
// leaves the modem-control lines as they are (no hang-up), so that a board
// wired to them is not reset by the end of a run. Returns 0, or -1
// with errno set (ENOTTY or EISDIR for what is not a terminal, EBUSY when
// another program holds the device, EINVAL for an unsupported rate). A port
// with a stream opens that instead, once the rate has been checked; a port
// without one opens the stream its path names (serial_stream_for_path), so a
// network port (rfc2217:// or socket://) connects. On a local adapter it asks
// the driver for low latency and notes in port->latency whether it got it.
int serial_open(serial_port *port, const char *path);

// Writes exactly length bytes. flag 1 also waits until they have left the
// device's output queue (the adapter may still hold the last few); 0 returns
// once the driver has them. Returns 0, or -1 when a write fails, or no room
// comes or the queue stops emptying for the time-out (errno ETIMEDOUT).
int serial_send(serial_port *port, const void *bytes, size_t length, int flag);

// Reads one line, byte by byte, into buffer (capacity + 1 bytes). Returns the
// count stored, line feed included, or capacity when the buffer filled first;
// either way a NUL follows the last byte. Returns -1 when the device fails,
// hangs up, or sends no byte within the time-out (errno ETIMEDOUT); the bytes
// stored so far stay, with no NUL after them.
int serial_read_line(serial_port *port, char *buffer, int capacity);

// Sets the DTR or RTS line: asserted 1 or cleared 0. The level at the adapter's
// pin is the adapter's business; on the usual logic-level adapters an asserted
// line drives its pin low. Returns 0, or -1 with errno set (ENOTTY for a
// device without modem-control lines, such as a pseudo-terminal).
int serial_set_dtr(serial_port *port, int asserted);
int serial_set_rts(serial_port *port, int asserted);

// Waits while the lines settle, through the port's modem record if it has one.
void serial_wait(serial_port *port, int milliseconds);

// Drops what the device has received and nobody has read yet. 0 or -1.
int serial_discard_input(serial_port *port);

// Reads exactly length bytes, waiting at most timeout_ms for each. 0, or -1
// when the link fails or a byte does not come in time (errno ETIMEDOUT); the
// bytes read so far stay in buffer.
int serial_read(serial_port *port, void *buffer, size_t length, int timeout_ms);

// Reads what has come, up to length bytes, waiting at most timeout_ms for the
// first: the count (at least 1), or -1 when the link fails or nothing came in
// time (errno ETIMEDOUT).
ssize_t serial_read_some(serial_port *port, void *buffer, size_t length, int timeout_ms);

// Software flow control from the other end: on, a DC3 (XOFF) it sends stops
// what the link sends until a DC1 (XON) comes; the kernel keeps DC1 and DC3
// from the reads (the termios IXON, which the usual USB adapters' drivers
// carry out in the adapter itself). Any other byte does not end the pause
// (no IXANY): a boot ROM echoes the bytes it takes after its XOFF. Output
// that stays held for the port's time-out is restarted once (tcflow TCOON)
// before a send gives up: a DC3 in line noise, or an XON lost, cannot hold
// the line. Off, every byte goes and comes as it is, and output that an XOFF
// held goes on. 0, or -1 with errno set.
int serial_set_xon_xoff(serial_port *port, bool on);

// Sets the rate of the open link to baud (a supported rate), once what was
// written has left. 0, or -1 with errno set (EINVAL for an unsupported rate).
int serial_set_baud(serial_port *port, int baud);

// Reads and drops whatever arrives until the line has been quiet for quiet_ms,
// or limit_ms have passed. 0, or -1 when a read fails.
int serial_drain_input(serial_port *port, int quiet_ms, int limit_ms);

// The longest wait for one byte: port->timeout_ms, or the default.
int serial_timeout_ms(const serial_port *port);

// A wait that is default_ms long at the default answer time-out
// (SERIAL_DEFAULT_TIMEOUT_MS), in proportion to the port's answer_timeout_ms;
// at least 1 ms.
int serial_share_ms(const serial_port *port, int default_ms);

// Milliseconds of a clock that only moves forward, for the link's waits.
long long serial_clock_ms();

// Closes the device if it is open; fd and the isp_ fields are cleared afterwards.
void serial_close(serial_port *port);
