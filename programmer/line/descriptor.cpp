/*
 * Gives a descriptor timed waits, reads and draining on top of poll, read and ioctl. Failures come
 * back as -1 with the reason in errno, ETIMEDOUT when time ran out. descriptor_read tries the read
 * first and calls descriptor_wait only on EAGAIN, so its timeout works only on a non-blocking
 * descriptor.
 */
#include "programmer/line/descriptor.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "programmer/line/serial.h"

int descriptor_off_zero(int fd) {
    if (fd != 0) {
        return fd;
    }
    // The 1 is the lowest number fcntl may pick. Descriptor 0 is closed even if the duplication
    // fails, and errno is kept across close so that the caller sees fcntl's reason.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

int descriptor_wait(int fd, short events, int timeout_ms) {
    // A fixed deadline keeps signals from stretching the wait: 100 ms interrupted after 30 resumes
    // with 70. Time already used up becomes 0 below, since poll takes a negative timeout as
    // endless.
    const long long deadline = serial_clock_ms() + timeout_ms;
    for (;;) {
        const long long left = deadline - serial_clock_ms();
        pollfd entry = {fd, events, 0};
        const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // Tested before the error bits, so input that arrives together with a hang-up can still be
        // read.
        if (entry.revents & events) {
            return 0;
        }
        errno = (entry.revents & POLLNVAL) ? EBADF : EIO;
        return -1;
    }
}

// A line is read byte by byte, so most reads find their byte already there:
// only one that finds none waits.
ssize_t descriptor_read(int fd, void *buffer, size_t length, int timeout_ms) {
    for (;;) {
        const ssize_t got = read(fd, buffer, length);
        if (got > 0) {
            return got;
        }
        if (got == 0) {
            errno = EIO; // the other end hung up
            return -1;
        }
        if (errno == EAGAIN) {
            if (descriptor_wait(fd, POLLIN, timeout_ms) != 0) {
                return -1;
            }
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

int descriptor_drain(int fd, int timeout_ms, bool (*restart)(int fd, bool *restarted)) {
    int last = -1;
    long long deadline = 0;
    bool restarted = false;
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
            return -1;
        }
        if (queued == 0) {
            return 0;
        }
        // The deadline moves whenever the queue length changes, so timeout_ms limits a stall, not
        // the whole drain. Starting last at -1 makes the first non-empty count set it.
        if (queued != last) {
            last = queued;
            deadline = serial_clock_ms() + timeout_ms;
        } else if (serial_clock_ms() >= deadline) {
            errno = ETIMEDOUT;
            if (restart == nullptr || !restart(fd, &restarted)) {
                return -1;
            }
            deadline = serial_clock_ms() + timeout_ms;
        }
        descriptor_sleep_ms(1);
    }
}

void descriptor_sleep_ms(int milliseconds) {
    timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
