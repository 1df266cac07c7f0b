/*
 * Carries out the calls on a serial_port by passing them to the function table in port->stream, so
 * that the same calls serve a local device, a plain TCP socket and an RFC 2217 server. serial_open
 * picks the table from the path unless the port already has one, and the choice holds until
 * serial_close or a failed open. An fd of 0 marks a closed port, which the transfer and setting
 * calls refuse with EBADF before the stream sees it. DTR, RTS and plain waits can go through a
 * separate modem table instead. Failures come back as -1 with errno.
 */
#include "programmer/line/serial.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "programmer/line/rfc2217.h"
#include "programmer/line/serial_device.h"
#include "programmer/line/tcp.h"

namespace {

// Rates must match an entry exactly: 250000 is refused although it lies between two entries.
constexpr int baud_rates[] = {9600,    19200,   38400,   57600,   115200,  230400,
                              460800,  500000,  576000,  921600,  1000000, 1152000,
                              1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

bool find_baud_rate(int baud) {
    for (const int rate : baud_rates) {
        if (rate == baud) {
            return true;
        }
    }
    return false;
}

// A time-out of zero or less stands for the default, so a zeroed port still waits.
int effective_timeout(const serial_port *port) {
    return port->timeout_ms > 0 ? port->timeout_ms : SERIAL_DEFAULT_TIMEOUT_MS;
}

const serial_modem *modem_of(const serial_port *port) {
    return port->modem != nullptr ? port->modem : &serial_device_modem;
}

const serial_stream *stream_of(const serial_port *port) {
    return port->stream != nullptr ? port->stream : &serial_device_stream;
}

// A modem set on the port comes first, then the stream's own set_line, as for RFC 2217 where the
// server holds the lines. The device's modem is used only when neither is there.
int set_line(serial_port *port, serial_line line, int asserted) {
    if (port->fd == 0) {
        errno = EBADF;
        return -1;
    }
    const serial_stream *stream = stream_of(port);
    if (port->modem == nullptr && stream->set_line != nullptr) {
        return stream->set_line(stream->context, port, line, asserted);
    }
    const serial_modem *modem = modem_of(port);
    return modem->set_line(modem->context, port, line, asserted);
}

const char *const rfc2217_scheme = "rfc2217://";
const char *const socket_scheme = "socket://";

bool starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A stream that the path chose is chosen again by the next open's path.
void forget_path_stream(serial_port *port) {
    // A stream that the caller put on the port has the flag unset and survives a close.
    if (port->stream_from_path) {
        port->stream = nullptr;
        port->stream_from_path = false;
    }
}

} // namespace

int serial_baud_supported(int baud) {
    return find_baud_rate(baud);
}

serial_path_kind serial_path_kind_of(const char *path) {
    if (starts_with(path, rfc2217_scheme)) {
        return SERIAL_PATH_RFC2217;
    }
    return starts_with(path, socket_scheme) ? SERIAL_PATH_SOCKET : SERIAL_PATH_DEVICE;
}

const serial_stream *serial_stream_for_path(const char *path) {
    switch (serial_path_kind_of(path)) {
    case SERIAL_PATH_RFC2217:
        return rfc2217_stream();
    case SERIAL_PATH_SOCKET:
        return &tcp_stream;
    case SERIAL_PATH_DEVICE:
        break;
    }
    return &serial_device_stream;
}

int serial_open(serial_port *port, const char *path) {
    // A baud of 0 means the default rate. The check comes before the stream is chosen, so a
    // refused rate leaves the port as it was.
    if (!find_baud_rate(port->baud != 0 ? port->baud : SERIAL_DEFAULT_BAUD)) {
        errno = EINVAL;
        return -1;
    }
    port->latency = SERIAL_LATENCY_UNKNOWN;
    // The stream the path chooses stays the port's until it closes.
    if (port->stream == nullptr) {
        port->stream = serial_stream_for_path(path);
        port->stream_from_path = true;
    }
    const serial_stream *stream = port->stream;
    if (stream->open(stream->context, port, path) != 0) {
        const int saved = errno;
        forget_path_stream(port);
        errno = saved;
        return -1;
    }
    return 0;
}

// A stream may take only part of the bytes, so the rest is offered again, each write with the full
// time-out. With flag 1 the call also waits for the stream's output to drain; otherwise it returns
// once the stream has taken everything.
int serial_send(serial_port *port, const void *bytes, size_t length, int flag) {
    if (port->fd == 0) {
        errno = EBADF;
        return -1;
    }
    const serial_stream *stream = stream_of(port);
    const char *next = static_cast<const char *>(bytes);
    size_t left = length;
    while (left > 0) {
        const ssize_t written =
            stream->write(stream->context, port, next, left, effective_timeout(port));
        if (written < 0) {
            return -1;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
    if (flag == 1) {
        return stream->drain(stream->context, port);
    }
    return 0;
}

int serial_read_line(serial_port *port, char *buffer, int capacity) {
    if (port->fd == 0 || capacity < 1) {
        errno = port->fd == 0 ? EBADF : EINVAL;
        return -1;
    }
    const serial_stream *stream = stream_of(port);
    int count = 0;
    for (;;) {
        // One byte at a time, so nothing after the newline is taken from the stream. The time-out
        // therefore runs anew for each byte, not for the line.
        if (stream->read(stream->context, port, buffer + count, 1, effective_timeout(port)) < 0) {
            return -1;
        }
        ++count;
        if (count == capacity) {
            buffer[count] = '\0';
            return count;
        }
        if (buffer[count - 1] == '\n') {
            buffer[count] = '\0';
            return count;
        }
    }
}

int serial_set_dtr(serial_port *port, int asserted) {
    return set_line(port, SERIAL_DTR, asserted);
}

int serial_set_rts(serial_port *port, int asserted) {
    return set_line(port, SERIAL_RTS, asserted);
}

// Needs no open port, since only the modem's context is used.
void serial_wait(serial_port *port, int milliseconds) {
    const serial_modem *modem = modem_of(port);
    modem->wait_ms(modem->context, milliseconds);
}

int serial_discard_input(serial_port *port) {
    if (port->fd == 0) {
        errno = EBADF;
        return -1;
    }
    const serial_stream *stream = stream_of(port);
    return stream->discard(stream->context, port);
}

// Succeeds only with all length bytes. timeout_ms limits each read, not the whole: 10 bytes that
// arrive singly with 100 ms allowed may take nearly a second.
int serial_read(serial_port *port, void *buffer, size_t length, int timeout_ms) {
    if (port->fd == 0) {
        errno = EBADF;
        return -1;
    }
    char *next = static_cast<char *>(buffer);
    size_t left = length;
    while (left > 0) {
        const ssize_t got = serial_read_some(port, next, left, timeout_ms);
        if (got < 0) {
            return -1;
        }
        next += got;
        left -= static_cast<size_t>(got);
    }
    return 0;
}

// timeout_ms goes to the stream as given; zero is not replaced by the port's default here.
ssize_t serial_read_some(serial_port *port, void *buffer, size_t length, int timeout_ms) {
    if (port->fd == 0) {
        errno = EBADF;
        return -1;
    }
    const serial_stream *stream = stream_of(port);
    return stream->read(stream->context, port, buffer, length, timeout_ms);
}

int serial_set_xon_xoff(serial_port *port, bool on) {
    if (port->fd == 0) {
        errno = EBADF;
        return -1;
    }
    const serial_stream *stream = stream_of(port);
    // A stream without this call reports success and nothing changes.
    return stream->set_xon_xoff != nullptr ? stream->set_xon_xoff(stream->context, port, on) : 0;
}

int serial_timeout_ms(const serial_port *port) {
    return effective_timeout(port);
}

// Scales default_ms by the ratio of the port's answer time-out to the default one, rounding up: at
// twice the default 50 becomes 100, at half of it 5 becomes 3. The result is at least 1.
int serial_share_ms(const serial_port *port, int default_ms) {
    const long long answer =
        port->answer_timeout_ms > 0 ? port->answer_timeout_ms : SERIAL_DEFAULT_TIMEOUT_MS;
    const long long share =
        (default_ms * answer + SERIAL_DEFAULT_TIMEOUT_MS - 1) / SERIAL_DEFAULT_TIMEOUT_MS;
    return static_cast<int>(std::max(share, 1LL));
}

int serial_set_baud(serial_port *port, int baud) {
    if (port->fd == 0 || !find_baud_rate(baud)) {
        errno = port->fd == 0 ? EBADF : EINVAL;
        return -1;
    }
    const serial_stream *stream = stream_of(port);
    if (stream->set_baud != nullptr && stream->set_baud(stream->context, port, baud) != 0) {
        return -1;
    }
    // Recorded only after the stream has accepted the rate, so a failure leaves the old value.
    port->baud = baud;
    return 0;
}

// Drops input until the line is quiet for quiet_ms, which the read reports as ETIMEDOUT and counts
// as success here. Reaching limit_ms with data still coming also returns 0. The limit is checked
// between reads, so limits of 50 and 200 can last about 250 ms.
int serial_drain_input(serial_port *port, int quiet_ms, int limit_ms) {
    const serial_stream *stream = stream_of(port);
    const long long deadline = serial_clock_ms() + limit_ms;
    while (serial_clock_ms() < deadline) {
        char discard[256];
        if (stream->read(stream->context, port, discard, sizeof discard, quiet_ms) < 0) {
            return errno == ETIMEDOUT ? 0 : -1;
        }
    }
    return 0;
}

void serial_close(serial_port *port) {
    if (port->fd == 0) {
        return;
    }
    const serial_stream *stream = stream_of(port);
    // The stream closes while fd and its state are still in place; fd then becomes 0, which makes
    // a second close do nothing.
    stream->close(stream->context, port);
    port->fd = 0;
    forget_path_stream(port);
    // The next link may have another chip on it.
    port->isp_line_end = 0;
    port->isp_line_end_unsure = false;
    port->isp_echo = false;
    port->isp_echo_leftover = false;
}
