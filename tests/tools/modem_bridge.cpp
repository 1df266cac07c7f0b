// A preload library for end-to-end runs of lorva_prog's -control and -boot
// against the simulated chip. A pseudo-terminal has no modem-control lines,
// so this library takes over the program's DTR and RTS requests on terminal
// devices (TIOCMBIS, TIOCMBIC, TIOCMSET, TIOCMGET) and carries every change
// of a pin to the simulated chip's control socket, as the wires of a board
// would: DTR drives RESET and RTS drives ISP (PIO0_1), and an asserted line
// pulls its pin low.
//
//   LD_PRELOAD=liblorva_modem_bridge.so LORVA_MODEM_BRIDGE=SOCKET lorva_prog ...
//
// LORVA_MODEM_BRIDGE_WIRING may name "inverted" (the adapter drives a pin high
// for an asserted line) and "swapped" (RESET on RTS, ISP on DTR). Each change
// is appended to the file LORVA_MODEM_BRIDGE_LOG, if given, as "RESET low" or
// "ISP high". LORVA_MODEM_BRIDGE=unwired keeps the lines without carrying
// them anywhere: an adapter with DTR and RTS that nothing hangs on. Without
// LORVA_MODEM_BRIDGE every request goes to the system.
// An ASan build of the program needs ASAN_OPTIONS=verify_asan_link_order=0,
// since this library then comes before the sanitizer's.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using ioctl_function = int (*)(int, unsigned long, ...);

// The lines as the program set them, and the pins as the chip sees them: at
// first both released, which on an inverting adapter takes asserted lines.
bool started = false;
int line_bits = 0;
bool reset_low = false;
bool isp_low = false;
int control_fd = -1;

ioctl_function system_ioctl() {
    static const auto next = reinterpret_cast<ioctl_function>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

bool wiring_has(const char *word) {
    const char *wiring = getenv("LORVA_MODEM_BRIDGE_WIRING");
    return wiring != nullptr && strstr(wiring, word) != nullptr;
}

int connect_control(const char *path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || strlen(path) >= sizeof address.sun_path) {
        return -1;
    }
    memcpy(address.sun_path, path, strlen(path) + 1);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one control line and waits for its answer. 0 for "ok ...".
int tell_chip(const std::string &line) {
    if (control_fd < 0) {
        control_fd = connect_control(getenv("LORVA_MODEM_BRIDGE"));
    }
    const std::string sent = line + "\n";
    if (control_fd < 0 || send(control_fd, sent.data(), sent.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(sent.size())) {
        return -1;
    }
    std::string answer;
    char byte = 0;
    pollfd ready = {control_fd, POLLIN, 0};
    while (answer.empty() || answer.back() != '\n') {
        // A hang guard only: a live chip answers at once.
        if (poll(&ready, 1, 10000) != 1 || read(control_fd, &byte, 1) != 1) {
            return -1;
        }
        answer += byte;
    }
    return answer.rfind("ok", 0) == 0 ? 0 : -1;
}

void log_change(const char *pin, bool low) {
    const char *path = getenv("LORVA_MODEM_BRIDGE_LOG");
    if (path == nullptr) {
        return;
    }
    if (FILE *log = fopen(path, "a"); log != nullptr) {
        fprintf(log, "%s %s\n", pin, low ? "low" : "high");
        fclose(log);
    }
}

// Moves a pin to its new level; a wire passes on nothing else.
int drive(bool *pin, bool low, const char *name, const char *command) {
    if (*pin == low) {
        return 0;
    }
    *pin = low;
    log_change(name, low);
    if (strcmp(getenv("LORVA_MODEM_BRIDGE"), "unwired") == 0) {
        return 0;
    }
    return tell_chip(std::string(command) + (low ? " low" : " high"));
}

int set_lines(int bits) {
    line_bits = bits & (TIOCM_DTR | TIOCM_RTS);
    const bool swapped = wiring_has("swapped");
    const bool inverted = wiring_has("inverted");
    const bool reset_asserted = (line_bits & (swapped ? TIOCM_RTS : TIOCM_DTR)) != 0;
    const bool isp_asserted = (line_bits & (swapped ? TIOCM_DTR : TIOCM_RTS)) != 0;
    if (drive(&isp_low, isp_asserted != inverted, "ISP", "isp") != 0 ||
        drive(&reset_low, reset_asserted != inverted, "RESET", "reset") != 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    const bool modem_request =
        request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET || request == TIOCMGET;
    if (!modem_request || getenv("LORVA_MODEM_BRIDGE") == nullptr || isatty(fd) != 1) {
        return system_ioctl()(fd, request, argument);
    }
    if (!started) {
        started = true;
        line_bits = wiring_has("inverted") ? TIOCM_DTR | TIOCM_RTS : 0;
    }
    int *bits = static_cast<int *>(argument);
    switch (request) {
    case TIOCMGET:
        *bits = line_bits;
        return 0;
    case TIOCMBIS:
        return set_lines(line_bits | *bits);
    case TIOCMBIC:
        return set_lines(line_bits & ~*bits);
    default:
        return set_lines(*bits);
    }
}
