// A serial terminal on an open link: what the chip sends goes to the user's
// output, what the user types goes to the chip.
#pragma once

#include "programmer/line/serial.h"

// The byte that ends the terminal: Ctrl-] (group separator, 0x1d).
constexpr char TERMINAL_END = 0x1d;

// After the end of input, what the chip still sends is shown until it has
// been quiet this long, but no longer than TERMINAL_LINGER_MS in all.
constexpr int TERMINAL_QUIET_MS = 1000;
constexpr int TERMINAL_LINGER_MS = 10000;

// Copies between the link and the user until Ctrl-] in the input, the end of
// the input, or a terminating signal, every byte as it is (the link's XON/XOFF
// flow control is switched off first). While it runs, in_fd is in raw mode if
// it is a terminal (keys go to the chip as they are typed, Ctrl-C included);
// its settings are restored on every way out. A signal (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE) ends the copy, and after the restore it takes its
// usual course. Returns 0, or -1 after printing why the link or the user's
// side failed.
int terminal_run(serial_port *port, int in_fd, int out_fd);
