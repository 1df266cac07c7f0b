// Waiting on a descriptor that does not block (a terminal device or a
// socket), shared by the streams of the line layer.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Waits until fd is ready for events. A signal does not extend the wait.
// Returns 0, or -1 with errno ETIMEDOUT, or EIO when the other end hung up.
int descriptor_wait(int fd, short events, int timeout_ms);

// Reads up to length bytes, waiting at most timeout_ms when none is there:
// the count (at least 1), or -1 with errno (ETIMEDOUT; EIO when the other end
// hung up).
ssize_t descriptor_read(int fd, void *buffer, size_t length, int timeout_ms);

// Sleeps, also through signals.
void descriptor_sleep_ms(int milliseconds);
