// Network ports on Windows: not supported yet (the TCP stream is written for
// POSIX sockets). A path that names one, rfc2217:// or socket://, fails to
// open with EAFNOSUPPORT, and the open failure says so.
#include <cerrno>

#include "programmer/line/rfc2217.h"
#include "programmer/line/tcp.h"

namespace {

int refuse_open(void *, serial_port *, const char *) {
    errno = EAFNOSUPPORT;
    return -1;
}

// The other calls never come: a port that did not open is not used.
ssize_t refuse_transfer(void *, serial_port *, void *, size_t, int) {
    errno = EBADF;
    return -1;
}

ssize_t refuse_write(void *, serial_port *, const void *, size_t, int) {
    errno = EBADF;
    return -1;
}

int refuse_call(void *, serial_port *) {
    errno = EBADF;
    return -1;
}

void close_nothing(void *, serial_port *) {}

} // namespace

const serial_stream tcp_stream = {.open = refuse_open,
                                  .read = refuse_transfer,
                                  .write = refuse_write,
                                  .drain = refuse_call,
                                  .discard = refuse_call,
                                  .close = close_nothing,
                                  .context = nullptr};

const serial_stream *rfc2217_stream() {
    return &tcp_stream;
}
