/*
 * Implements the serial_stream callbacks on two strings and two functions. A write is recorded and
 * handed to the peer, which may call answer before the write returns; a read takes from the unread
 * answers and, if there are none, first lets idle produce some. The context pointer is this
 * object, so it must stay in place while a port uses it.
 */
#include "tests/support/memory_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

memory_stream::memory_stream(std::function<void(const std::string &bytes)> peer,
                             std::function<void(int timeout_ms)> idle)
    : stream_{.open = open,
              .read = read,
              .write = write,
              .drain = drain,
              .discard = discard,
              .close = close,
              .context = this},
      peer_(std::move(peer)), idle_(std::move(idle)) {}

void memory_stream::answer(const std::string &bytes) {
    unread_ += bytes;
}

void memory_stream::hang_up() {
    hung_up_ = true;
}

int memory_stream::open(void *context, serial_port *port, const char *) {
    memory_stream *self = static_cast<memory_stream *>(context);
    if (self->hung_up_) {
        errno = ENXIO;
        return -1;
    }
    // A descriptor of its own, so that the port reads as open (never 0, which
    // means closed); nothing goes through it.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd == 0) {
        // Asks for the lowest free descriptor from 1 up, then gives 0 back; if that fails, fd is
        // -1 and the check below reports it.
        fd = fcntl(0, F_DUPFD_CLOEXEC, 1);
        ::close(0);
    }
    if (fd < 0) {
        return -1;
    }
    // As the device does, what was waiting is dropped.
    self->unread_.clear();
    port->fd = fd;
    return 0;
}

ssize_t memory_stream::read(void *context, serial_port *, void *buffer, size_t length,
                            int timeout_ms) {
    memory_stream *self = static_cast<memory_stream *>(context);
    if (self->unread_.empty() && self->idle_ && !self->hung_up_) {
        self->idle_(timeout_ms);
    }
    // Looked at again because idle may have answered or hung up. Answers still waiting are
    // delivered before a hang-up shows as EIO.
    if (self->unread_.empty()) {
        errno = self->hung_up_ ? EIO : ETIMEDOUT;
        return -1;
    }
    // A short read is normal: with 10 bytes waiting and a length of 4, it returns 4 and leaves 6
    // for the next call.
    const size_t count = std::min(length, self->unread_.size());
    memcpy(buffer, self->unread_.data(), count);
    self->unread_.erase(0, count);
    return static_cast<ssize_t>(count);
}

ssize_t memory_stream::write(void *context, serial_port *, const void *bytes, size_t length, int) {
    memory_stream *self = static_cast<memory_stream *>(context);
    if (self->hung_up_) {
        errno = EIO;
        return -1;
    }
    const std::string written(static_cast<const char *>(bytes), length);
    // Recorded before the peer runs, so a peer that looks at received() finds these bytes in it.
    self->received_ += written;
    self->peer_(written);
    return static_cast<ssize_t>(length);
}

// Nothing can be left to drain, as write hands over its bytes before it returns.
int memory_stream::drain(void *, serial_port *) {
    return 0;
}

int memory_stream::discard(void *context, serial_port *) {
    static_cast<memory_stream *>(context)->unread_.clear();
    return 0;
}

void memory_stream::close(void *, serial_port *port) {
    ::close(port->fd);
}
