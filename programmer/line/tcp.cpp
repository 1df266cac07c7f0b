#include "programmer/line/tcp.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "programmer/line/descriptor.h"

namespace {

bool port_text(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-';
    });
}

// One address of the name: a connection that has not come within timeout_ms
// is given up.
int connect_one(const addrinfo *entry, int timeout_ms) {
    int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    entry->ai_protocol);
    if (fd < 0 || (fd = descriptor_off_zero(fd)) < 0) {
        return -1;
    }
    int error = 0;
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            socklen_t length = sizeof error;
            error = descriptor_wait(fd, POLLOUT, timeout_ms) != 0                ? errno
                    : getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ? errno
                                                                                 : error;
            // A refused connection shows as a hang-up before SO_ERROR is read.
            if (error == EIO) {
                socklen_t size = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                error = error != 0 ? error : ECONNREFUSED;
            }
        }
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The raw link's state: the first bytes, held until they are known not to
// be a server's word that the port is busy.
struct tcp_link {
    std::string held;
    bool first_checked = false;
};

tcp_link *link_of(serial_port *port) {
    return static_cast<tcp_link *>(port->stream_state);
}

// The end of the connection, as the link's callers know it.
ssize_t lost_as_reset(ssize_t result) {
    if (result < 0 && (errno == EIO || errno == EPIPE)) {
        errno = ECONNRESET;
    }
    return result;
}

bool may_be_busy_answer(const std::string &held) {
    const std::string start = "Port";
    if (held.size() > 80) {
        return false;
    }
    if (held.size() <= start.size()) {
        return start.starts_with(held);
    }
    return held.starts_with(start) &&
           (held.find('\n') == std::string::npos || tcp_busy_answer(held));
}

// Reads the first bytes until they cannot be the busy answer (0), or are it
// and the server closes the connection after them (-1, EBUSY). -1 with
// ETIMEDOUT while it cannot tell yet; what came stays held.
int check_first_bytes(serial_port *port, tcp_link *link, int timeout_ms) {
    while (may_be_busy_answer(link->held)) {
        char bytes[64];
        const ssize_t got = descriptor_read(port->fd, bytes, sizeof bytes, timeout_ms);
        if (got < 0) {
            if (errno == EIO && tcp_busy_answer(link->held)) {
                errno = EBUSY;
                return -1;
            }
            return static_cast<int>(lost_as_reset(got));
        }
        link->held.append(bytes, static_cast<size_t>(got));
    }
    link->first_checked = true;
    return 0;
}

int tcp_open(void *, serial_port *port, const char *path) {
    tcp_address address;
    if (tcp_parse_address(&address, path) != 0) {
        return -1;
    }
    const int fd = tcp_connect(&address, serial_timeout_ms(port));
    if (fd < 0) {
        return -1;
    }
    port->fd = fd;
    port->stream_state = new tcp_link;
    return 0;
}

ssize_t tcp_read(void *, serial_port *port, void *buffer, size_t length, int timeout_ms) {
    tcp_link *link = link_of(port);
    if (!link->first_checked && check_first_bytes(port, link, timeout_ms) != 0) {
        if (errno != ETIMEDOUT || link->held.empty()) {
            return -1;
        }
        link->first_checked = true; // what came in time goes on
    }
    if (!link->held.empty()) {
        const size_t count = std::min(length, link->held.size());
        memcpy(buffer, link->held.data(), count);
        link->held.erase(0, count);
        return static_cast<ssize_t>(count);
    }
    return lost_as_reset(descriptor_read(port->fd, buffer, length, timeout_ms));
}

ssize_t tcp_write(void *, serial_port *port, const void *bytes, size_t length, int timeout_ms) {
    for (;;) {
        const ssize_t sent = send(port->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EAGAIN) {
            if (descriptor_wait(port->fd, POLLOUT, timeout_ms) != 0) {
                return lost_as_reset(-1);
            }
        } else if (errno != EINTR) {
            return lost_as_reset(-1);
        }
    }
}

// What was written has left when the server has taken it all: the socket's
// queue holds what is not yet acknowledged.
int tcp_drain(void *, serial_port *port) {
    return descriptor_drain(port->fd, serial_timeout_ms(port), nullptr);
}

// Only what has come so far can go: the far end's buffer is out of reach.
int tcp_discard(void *, serial_port *port) {
    tcp_link *link = link_of(port);
    if (!link->first_checked) {
        if (check_first_bytes(port, link, 0) != 0 && errno != ETIMEDOUT) {
            return -1;
        }
        if (!link->first_checked) {
            return 0; // perhaps the server's word that the port is busy: kept for a read
        }
    }
    link->held.clear();
    char bytes[1024];
    while (descriptor_read(port->fd, bytes, sizeof bytes, 0) > 0) {
    }
    return errno == ETIMEDOUT ? 0 : static_cast<int>(lost_as_reset(-1));
}

void tcp_close(void *, serial_port *port) {
    close(port->fd);
    delete link_of(port);
    port->stream_state = nullptr;
}

int tcp_set_baud(void *, serial_port *port, int baud) {
    if (baud == (port->baud != 0 ? port->baud : SERIAL_DEFAULT_BAUD)) {
        return 0;
    }
    errno = EOPNOTSUPP;
    return -1;
}

int tcp_set_line(void *, const serial_port *, serial_line, int) {
    errno = EOPNOTSUPP;
    return -1;
}

} // namespace

int tcp_parse_address(tcp_address *address, const char *path) {
    const char *start = strstr(path, "://");
    errno = EDESTADDRREQ;
    if (start == nullptr) {
        return -1;
    }
    const std::string rest = start + 3;
    size_t colon = 0;
    if (rest.starts_with("[")) {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return -1;
        }
        address->host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.find(':');
        if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos) {
            return -1; // an IPv6 address goes in brackets
        }
        address->host = rest.substr(0, colon);
    }
    address->port = rest.substr(colon + 1);
    if (address->host.empty() || !port_text(address->port)) {
        return -1;
    }
    return 0;
}

int tcp_connect(const tcp_address *address, int timeout_ms) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int lookup = getaddrinfo(address->host.c_str(), address->port.c_str(), &hints, &found);
    if (lookup != 0) {
        errno = lookup == EAI_SERVICE ? EDESTADDRREQ : lookup == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
        return -1;
    }
    const long long deadline = serial_clock_ms() + timeout_ms;
    int fd = -1;
    int error = EADDRNOTAVAIL;
    for (const addrinfo *entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        const long long left = deadline - serial_clock_ms();
        if (left <= 0) {
            error = ETIMEDOUT;
            break;
        }
        fd = connect_one(entry, static_cast<int>(left));
        if (fd < 0) {
            error = errno;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        errno = error;
    }
    return fd;
}

bool tcp_busy_answer(const std::string &bytes) {
    return bytes.ends_with("already in use\r\n");
}

const serial_stream tcp_stream = {.open = tcp_open,
                                  .read = tcp_read,
                                  .write = tcp_write,
                                  .drain = tcp_drain,
                                  .discard = tcp_discard,
                                  .close = tcp_close,
                                  .context = nullptr,
                                  .set_xon_xoff = nullptr,
                                  .set_baud = tcp_set_baud,
                                  .set_line = tcp_set_line};
