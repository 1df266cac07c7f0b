// Waiting on a descriptor that does not block (a terminal device or a
// socket), shared by the streams of the line layer.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Descriptor 0 means "closed" in serial_port, so a link must not sit on it
// (it can when the program was started with standard input closed): fd, or a
// copy of it above 0 (fd closed), or -1 with errno.
int descriptor_off_zero(int fd);

// Waits until fd is ready for events. A signal does not extend the wait.
// Returns 0, or -1 with errno ETIMEDOUT, or EIO when the other end hung up.
int descriptor_wait(int fd, short events, int timeout_ms);

// Reads up to length bytes, waiting at most timeout_ms when none is there:
// the count (at least 1), or -1 with errno (ETIMEDOUT; EIO when the other end
// hung up).
ssize_t descriptor_read(int fd, void *buffer, size_t length, int timeout_ms);

// Waits until the output queue of fd (TIOCOUTQ: what a terminal has not sent,
// or a socket has not had acknowledged) is empty: 0. -1 with errno ETIMEDOUT
// once it has not moved for timeout_ms, unless restart (nullptr: none) starts
// it again (true), after which it gets another timeout_ms; restart's flag
// starts false and is its own. -1 with errno when the queue cannot be read.
int descriptor_drain(int fd, int timeout_ms, bool (*restart)(int fd, bool *restarted));

// Sleeps, also through signals.
void descriptor_sleep_ms(int milliseconds);
