// A program's end of a serial device or a socket, for tests that talk to the
// simulated chip byte by byte: the device opened as a serial program opens
// it, whole writes, and reads that give up after a hang guard.
#pragma once

#include <cstddef>
#include <string>

// Opens the device raw at the given rate, stale input flushed. Returns the
// descriptor, or -1.
int peer_open(const std::string &path, int baud = 115200);

// Writes all of text; false when the descriptor fails.
bool peer_write(int fd, const std::string &text);

// Reads until count bytes came, the other end closed, or timeout_ms passed.
std::string peer_read(int fd, size_t count, int timeout_ms = 5000);

// Reads one line with its line feed; "" when none is complete within
// timeout_ms or the other end closed first.
std::string peer_line(int fd, int timeout_ms = 5000);

// Whether nothing at all arrives within ms.
bool peer_silent(int fd, int ms);

// Connects to the Unix socket at path. Returns the descriptor, or -1.
int peer_connect(const std::string &path);
