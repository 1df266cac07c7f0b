// Serial link to the chip: a raw, exclusive, byte-transparent line with a
// read time-out. It prints nothing; on failure errno says why.
#pragma once

#include <cstddef>

constexpr int SERIAL_DEFAULT_BAUD = 115200;
constexpr int SERIAL_DEFAULT_TIMEOUT_MS = 2000;

struct serial_port {
    int fd;         // open device; 0 while closed
    int baud;       // set before serial_open; 0 selects SERIAL_DEFAULT_BAUD
    int timeout_ms; // longest wait for one byte (read) or for room to write;
                    // 0 or less selects SERIAL_DEFAULT_TIMEOUT_MS. May be changed
                    // while open, e.g. around a command that takes long.
    int quiet;      // 1: the ISP exchange leaves out its trace lines
};

// 1 for the rates the link can set: 9600, 19200, 38400, 57600, 115200, 230400.
int serial_baud_supported(int baud);

// Opens the terminal device at path for exclusive use in raw 8N1 at port->baud,
// without flow control, and discards input that was waiting. Returns 0, or -1
// with errno set (ENOTTY or EISDIR for what is not a terminal, EBUSY when
// another program holds the device, EINVAL for an unsupported rate).
int serial_open(serial_port *port, const char *path);

// Writes exactly length bytes. flag 1 also waits until they have left the
// transmitter; 0 returns once the driver has them. Returns 0, or -1 when a
// write fails or no room comes within the time-out (errno ETIMEDOUT).
int serial_send(serial_port *port, const void *bytes, size_t length, int flag);

// Reads one line, byte by byte, into buffer (capacity + 1 bytes). Returns the
// count stored, line feed included, or capacity when the buffer filled first;
// either way a NUL follows the last byte. Returns -1 when the device fails,
// hangs up, or sends no byte within the time-out (errno ETIMEDOUT); the bytes
// stored so far stay, with no NUL after them.
int serial_read_line(serial_port *port, char *buffer, int capacity);

// Closes the device if it is open; fd is 0 afterwards.
void serial_close(serial_port *port);
