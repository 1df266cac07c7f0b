#include "programmer/line/wire_log.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/wire_log_format.h"
#include "programmer/line/serial_device.h"

namespace {

long long clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The name of an error number as the log writes it; the number for one
// without a name here.
std::string errno_name(int error) {
    static const struct {
        int error;
        const char *name;
    } names[] = {
        {EIO, "EIO"},
        {ETIMEDOUT, "ETIMEDOUT"},
        {ENOTTY, "ENOTTY"},
        {EBADF, "EBADF"},
        {EINVAL, "EINVAL"},
        {EBUSY, "EBUSY"},
        {ENOENT, "ENOENT"},
        {EACCES, "EACCES"},
        {EPERM, "EPERM"},
        {EAGAIN, "EAGAIN"},
        {EINTR, "EINTR"},
        {ENXIO, "ENXIO"},
        {ENODEV, "ENODEV"},
        {EPIPE, "EPIPE"},
        {EISDIR, "EISDIR"},
        {ENOSPC, "ENOSPC"},
        {ECONNRESET, "ECONNRESET"},
        {ECONNREFUSED, "ECONNREFUSED"},
        {ENOTCONN, "ENOTCONN"},
        {EHOSTUNREACH, "EHOSTUNREACH"},
        {ENETUNREACH, "ENETUNREACH"},
    };
    for (const auto &entry : names) {
        if (entry.error == error) {
            return entry.name;
        }
    }
    return std::to_string(error);
}

wire_log *log_of(void *context) {
    return static_cast<wire_log *>(context);
}

void put_line(wire_log *log, const std::string &line) {
    if (fputs((line + "\n").c_str(), log->file) < 0 || fflush(log->file) != 0) {
        if (log->write_error == 0) {
            log->write_error = errno != 0 ? errno : EIO;
        }
    }
}

void put_event(wire_log *log, long long at_us, wire_event_kind kind, const std::string &bytes,
               long long value = 0, const std::string &text = "") {
    wire_event event;
    event.us = log->opened_us < 0 ? 0 : at_us - log->opened_us;
    event.kind = kind;
    event.bytes = bytes;
    event.value = value;
    event.text = text;
    put_line(log, wire_log_line(&event));
}

// Ends the burst of received bytes: its line goes out.
void end_burst(wire_log *log) {
    if (log->received.empty()) {
        return;
    }
    put_event(log, log->received_us, WIRE_RECEIVED, log->received);
    log->received.clear();
}

// Writes an event of the link, after the burst that came before it. errno
// is kept for the caller.
void note(wire_log *log, wire_event_kind kind, long long value = 0, const std::string &bytes = "") {
    const int saved = errno;
    end_burst(log);
    put_event(log, clock_us(), kind, bytes, value);
    errno = saved;
}

// A call of the link that failed, with its errno (kept for the caller).
void note_failure(wire_log *log, const char *operation) {
    const int saved = errno;
    end_burst(log);
    put_event(log, clock_us(), WIRE_ERROR, "", 0, std::string(operation) + " " + errno_name(saved));
    errno = saved;
}

// Each wrapper below passes its call on and notes what it did.

int log_open(void *context, serial_port *port, const char *path) {
    wire_log *log = log_of(context);
    if (log->opened_us < 0) {
        log->opened_us = clock_us();
    }
    const int baud = port->baud != 0 ? port->baud : SERIAL_DEFAULT_BAUD;
    note(log, WIRE_OPEN, baud, path);
    log->inner_stream =
        log->given_stream != nullptr ? log->given_stream : serial_stream_for_path(path);
    if (log->inner_stream->open(log->inner_stream->context, port, path) != 0) {
        note_failure(log, "open");
        return -1;
    }
    return 0;
}

// A read that finds bytes at once adds them to the burst; one that has to
// wait ends the burst first, so that the log holds everything received
// while the link waits (and when a run is killed in a wait).
ssize_t log_read(void *context, serial_port *port, void *buffer, size_t length, int timeout_ms) {
    wire_log *log = log_of(context);
    const serial_stream *inner = log->inner_stream;
    ssize_t got = inner->read(inner->context, port, buffer, length, 0);
    if (got < 0 && errno == ETIMEDOUT && timeout_ms > 0) {
        const int saved = errno;
        end_burst(log);
        errno = saved;
        got = inner->read(inner->context, port, buffer, length, timeout_ms);
    }
    if (got < 0) {
        if (errno == ETIMEDOUT) {
            // A look at what is there already (the terminal's) is no wait.
            if (timeout_ms > 0) {
                note(log, WIRE_TIMEOUT, timeout_ms);
            }
        } else {
            note_failure(log, "read");
        }
        return -1;
    }
    if (log->received.empty()) {
        log->received_us = clock_us();
    }
    log->received.append(static_cast<const char *>(buffer), static_cast<size_t>(got));
    // The caller that does not wait here may wait elsewhere (the terminal).
    if (timeout_ms <= 0) {
        end_burst(log);
    }
    return got;
}

ssize_t log_write(void *context, serial_port *port, const void *bytes, size_t length,
                  int timeout_ms) {
    wire_log *log = log_of(context);
    const serial_stream *inner = log->inner_stream;
    end_burst(log);
    const long long at_us = clock_us();
    const ssize_t written = inner->write(inner->context, port, bytes, length, timeout_ms);
    if (written < 0) {
        note_failure(log, "write");
        return -1;
    }
    put_event(log, at_us, WIRE_SENT,
              std::string(static_cast<const char *>(bytes), static_cast<size_t>(written)));
    return written;
}

int log_drain(void *context, serial_port *port) {
    wire_log *log = log_of(context);
    end_burst(log);
    if (log->inner_stream->drain(log->inner_stream->context, port) != 0) {
        note_failure(log, "drain");
        return -1;
    }
    return 0;
}

int log_discard(void *context, serial_port *port) {
    wire_log *log = log_of(context);
    note(log, WIRE_FLUSH);
    if (log->inner_stream->discard(log->inner_stream->context, port) != 0) {
        note_failure(log, "flush");
        return -1;
    }
    return 0;
}

void log_close(void *context, serial_port *port) {
    wire_log *log = log_of(context);
    note(log, WIRE_CLOSE);
    log->inner_stream->close(log->inner_stream->context, port);
}

int log_set_xon_xoff(void *context, serial_port *port, bool on) {
    wire_log *log = log_of(context);
    note(log, WIRE_XON_XOFF, on ? 1 : 0);
    const serial_stream *inner = log->inner_stream;
    if (inner->set_xon_xoff != nullptr && inner->set_xon_xoff(inner->context, port, on) != 0) {
        note_failure(log, "xonxoff");
        return -1;
    }
    return 0;
}

int log_set_baud(void *context, serial_port *port, int baud) {
    wire_log *log = log_of(context);
    note(log, WIRE_BAUD, baud);
    const serial_stream *inner = log->inner_stream;
    if (inner->set_baud != nullptr && inner->set_baud(inner->context, port, baud) != 0) {
        note_failure(log, "baud");
        return -1;
    }
    return 0;
}

int log_set_line(void *context, const serial_port *port, serial_line line, int asserted) {
    wire_log *log = log_of(context);
    note(log, line == SERIAL_DTR ? WIRE_DTR : WIRE_RTS, asserted != 0 ? 1 : 0);
    // Without a modem record the stream's own lines serve when it has them
    // (a network port's, at the far end), as for a port without a log.
    const serial_stream *stream = log->inner_stream;
    const serial_modem *inner = log->inner_modem;
    const int result = log->given_modem == nullptr && stream->set_line != nullptr
                           ? stream->set_line(stream->context, port, line, asserted)
                           : inner->set_line(inner->context, port, line, asserted);
    if (result != 0) {
        note_failure(log, line == SERIAL_DTR ? "dtr" : "rts");
        return -1;
    }
    return 0;
}

void log_wait_ms(void *context, int milliseconds) {
    const serial_modem *inner = log_of(context)->inner_modem;
    inner->wait_ms(inner->context, milliseconds);
}

// A new file, or one that is no regular file (a pipe, /dev/stderr): a log
// of an earlier run is not written over.
FILE *create_file(const char *path) {
    struct stat status;
    const bool exists = stat(path, &status) == 0;
    if (exists && S_ISREG(status.st_mode)) {
        errno = EEXIST;
        return nullptr;
    }
    int flags = O_WRONLY | (exists ? 0 : O_CREAT | O_EXCL);
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC | O_NOCTTY;
#endif
#ifdef O_BINARY
    flags |= O_BINARY; // lines end in LF on every platform
#endif
    const int fd = open(path, flags, 0644);
    if (fd < 0) {
        return nullptr;
    }
    FILE *file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

} // namespace

int wire_log_open(wire_log *log, const char *path, const serial_stream *inner_stream,
                  const serial_modem *inner_modem) {
    *log = {};
    log->file = create_file(path);
    if (log->file == nullptr) {
        return -1;
    }
    log->given_stream = inner_stream;
    log->inner_stream = inner_stream != nullptr ? inner_stream : &serial_device_stream;
    log->given_modem = inner_modem;
    log->inner_modem = inner_modem != nullptr ? inner_modem : &serial_device_modem;
    log->stream = {.open = log_open,
                   .read = log_read,
                   .write = log_write,
                   .drain = log_drain,
                   .discard = log_discard,
                   .close = log_close,
                   .context = log,
                   .set_xon_xoff = log_set_xon_xoff,
                   .set_baud = log_set_baud};
    log->modem = {.set_line = log_set_line, .wait_ms = log_wait_ms, .context = log};
    put_line(log, WIRE_LOG_HEADER);
    if (log->write_error != 0) {
        const int saved = log->write_error;
        fclose(log->file);
        log->file = nullptr;
        errno = saved;
        return -1;
    }
    return 0;
}

void wire_log_comment(wire_log *log, const std::string &text) {
    end_burst(log);
    put_line(log, "# " + wire_log_escape(text));
}

int wire_log_close(wire_log *log) {
    if (log->file == nullptr) {
        return 0;
    }
    end_burst(log);
    int error = log->write_error;
    if (fclose(log->file) != 0 && error == 0) {
        error = errno;
    }
    log->file = nullptr;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}
