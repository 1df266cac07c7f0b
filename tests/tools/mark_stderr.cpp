// Runs a command and prints what it writes, standard output and standard
// error in the order the writes were made, each line of standard error
// behind a marker. The command's two streams are datagram sockets that feed
// one receiving socket, whose queue keeps the order of the writes and tells
// their senders apart; two pipes would not keep the order between them.
//
//   lorva_mark_stderr MARKER COMMAND [ARGUMENT...]
//
// Exits with the command's exit status (128 + the signal that ended it).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "lorva_mark_stderr: %s: %s\n", what, strerror(errno));
    exit(125);
}

sockaddr_un address_of(const std::string &path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail(path.c_str());
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int bound_socket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        fail(path.c_str());
    }
    return fd;
}

// A sender named path whose writes go to the receiver at receiver_path.
int sender(const std::string &path, const std::string &receiver_path) {
    const int fd = bound_socket(path);
    const sockaddr_un receiver = address_of(receiver_path);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&receiver), sizeof receiver) != 0) {
        fail(path.c_str());
    }
    return fd;
}

void write_out(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stdout);
}

// Prints what each datagram carries; a line of standard error gets the
// marker in front, and a switch of streams in the middle of a line ends it.
struct printer {
    const char *marker;
    bool line_start = true;
    bool last_was_error = false;

    void print(const char *bytes, size_t length, bool error) {
        if (!line_start && error != last_was_error) {
            write_out("\n");
            line_start = true;
        }
        last_was_error = error;
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            if (line_start && error) {
                text += marker;
            }
            text += bytes[i];
            line_start = bytes[i] == '\n';
        }
        write_out(text);
    }
};

// Reads the datagrams waiting in the queue, or waits up to wait_ms for one.
// Returns false when none came.
bool take_datagrams(int receiver, const std::string &error_path, printer *out, int wait_ms) {
    pollfd entry = {receiver, POLLIN, 0};
    if (poll(&entry, 1, wait_ms) <= 0) {
        return false;
    }
    static char buffer[1 << 20];
    for (;;) {
        sockaddr_un from = {};
        socklen_t from_length = sizeof from;
        const ssize_t got = recvfrom(receiver, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &from_length);
        if (got < 0) {
            return true;
        }
        out->print(buffer, static_cast<size_t>(got), error_path == from.sun_path);
    }
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 3) {
        fprintf(stderr, "usage: lorva_mark_stderr MARKER COMMAND [ARGUMENT...]\n");
        return 125;
    }
    const char *tmp = getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lorva-streams.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        fail("mkdtemp");
    }
    const std::string receiver_path = folder + "/in";
    const std::string output_path = folder + "/1";
    const std::string error_path = folder + "/2";
    const int receiver = bound_socket(receiver_path);
    const int output = sender(output_path, receiver_path);
    const int error = sender(error_path, receiver_path);

    const pid_t child = fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        if (dup2(output, STDOUT_FILENO) < 0 || dup2(error, STDERR_FILENO) < 0) {
            _exit(125);
        }
        execvp(argv[2], argv + 2);
        fprintf(stderr, "lorva_mark_stderr: %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    close(output);
    close(error);

    printer out = {argv[1]};
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        take_datagrams(receiver, error_path, &out, 50);
    }
    // What the command wrote before it ended is still queued.
    while (take_datagrams(receiver, error_path, &out, 0)) {
    }
    fflush(stdout);
    close(receiver);
    unlink(receiver_path.c_str());
    unlink(output_path.c_str());
    unlink(error_path.c_str());
    rmdir(folder.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
