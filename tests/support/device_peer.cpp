/*
 * Opens a serial device or a Unix socket and moves strings through the descriptor, which the
 * caller owns and must close. Both readers first wait in one poll helper and then read. They fix
 * their deadline once, at the start, so data that trickles in cannot stretch the timeout. Failures
 * show only in the return value: -1, false, or a text that is shorter or empty.
 */
#include "tests/support/device_peer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A rate not listed here becomes 115200 without a word, so a test at a new rate needs its own
// case.
speed_t speed_of(int baud) {
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 230400:
        return B230400;
    default:
        return B115200;
    }
}

using clock_type = std::chrono::steady_clock;

// Waits until fd has something to read or the deadline passed; false then.
bool readable_before(int fd, clock_type::time_point deadline) {
    for (;;) {
        // Worked out anew in each round, so an interrupted poll goes on with the time left instead
        // of starting over.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now())
                .count();
        // The cast drops fractions: with less than 1 ms left the wait is over, and a timeout of 0
        // returns false without a poll even when input is there.
        if (left <= 0) {
            return false;
        }
        pollfd entry = {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        // A hang-up or an error also counts as ready; the read that follows tells them from data.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

} // namespace

int peer_open(const std::string &path, int baud) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios settings;
    tcgetattr(fd, &settings);
    // Without raw mode the terminal layer would hold input back until a line ends, echo it and
    // translate line ends.
    cfmakeraw(&settings);
    cfsetspeed(&settings, speed_of(baud));
    tcsetattr(fd, TCSANOW, &settings);
    // Last, so that input which came in under the old settings goes too.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

bool peer_write(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

std::string peer_read(int fd, size_t count, int timeout_ms) {
    std::string text;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (text.size() < count && readable_before(fd, deadline)) {
        char buffer[4096];
        // Never asks for more than is missing, so bytes beyond count stay for the next call.
        const ssize_t got = read(fd, buffer, std::min(sizeof buffer, count - text.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

std::string peer_line(int fd, int timeout_ms) {
    std::string line;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (line.empty() || line.back() != '\n') {
        if (!readable_before(fd, deadline)) {
            return "";
        }
        char c;
        // One byte at a time, so nothing after the line feed is taken. A line cut short by the
        // deadline is lost: its bytes are consumed but not returned.
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1) {
            return "";
        }
        line += c;
    }
    return line;
}

bool peer_silent(int fd, int ms) {
    // A byte that does arrive is consumed by the check.
    return peer_read(fd, 1, ms).empty();
}

int peer_connect(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
