/*
 * Connects to a Unix stream socket and sends three command lines in turn, each of which must get a
 * line starting with "ok" before the next goes out. The pin level goes first so that it is in
 * place at the reset.
 */
#include "sim/sim_tell.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Applies to each byte awaited, not to the whole answer.
constexpr int ANSWER_TIMEOUT_MS = 5000;

// One line and its answer line; false with `error` set when none comes.
bool exchange(int fd, const std::string &line, std::string *answer, std::string *error) {
    std::string sent = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    if (send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
        *error = std::string("cannot send to the control socket: ") + std::strerror(errno);
        return false;
    }
    answer->clear();
    char c = 0;
    // Reads single bytes so that nothing after the newline is consumed.
    while (c != '\n') {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, ANSWER_TIMEOUT_MS) <= 0 || read(fd, &c, 1) != 1) {
            *error = "no answer from the control socket to '" + line + "'";
            return false;
        }
        if (c != '\n') {
            *answer += c;
        }
    }
    if (answer->rfind("ok", 0) != 0) {
        *error = "the chip answered '" + *answer + "' to '" + line + "'";
        return false;
    }
    return true;
}

} // namespace

int sim_tell(const std::string &socket_path, bool isp_low, std::string *answer,
             std::string *error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, as the copy includes the terminating NUL.
    if (socket_path.size() >= sizeof address.sun_path) {
        *error = "control socket path too long: " + socket_path;
        return -1;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error =
            "cannot connect to the control socket " + socket_path + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    bool ok = exchange(fd, isp_low ? "isp low" : "isp high", answer, error) &&
              exchange(fd, "reset", answer, error) && exchange(fd, "state", answer, error);
    close(fd);
    return ok ? 0 : -1;
}
