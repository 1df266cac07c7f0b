/*
 * Runs ser2net as a child that serves one device on two local TCP ports, and watches it from
 * outside through /proc. The constructor picks the ports, writes the configuration, forks, and
 * returns only once both ports show as listening. The resolved device name is used twice: in the
 * configuration, and later to recognise the device among the child's open descriptors. pid_ is
 * above 0 only while there is a child to end.
 */
#include "tests/support/ser2net_server.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string bridge = LORVA_BINARY_DIR "/tests/tools/liblorva_modem_bridge.so";

// Falls back to the path as given when it cannot be resolved. The links under /proc/PID/fd show
// resolved names, so wait_until_idle would not recognise a device named through a link.
std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

} // namespace

// The address leaves the port at 0, which makes the kernel choose a free one; getsockname then
// tells which. Returns 0 when a call fails.
int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

bool tcp_port_listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        // "sl local_address rem_address st ...": 0A is LISTEN.
        char local[64] = {};
        char remote[64] = {};
        unsigned state = 0;
        // The table's heading does not start with a number, so it fails the scan and is passed
        // over.
        if (sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) == 3 &&
            std::string(local) == wanted && state == 0x0A) {
            return true;
        }
    }
    return false;
}

ser2net_server::ser2net_server(const std::string &device, const std::string &control,
                               const std::string &pins_log)
    : device_(real_path(device)), rfc2217_(free_tcp_port()), raw_(free_tcp_port()) {
    const std::string &served = device_;
    const std::string config =
        files_.write_file("ser2net.yaml", "connection: &rfc\n"
                                          "  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                                              std::to_string(rfc2217_) +
                                              "\n"
                                              "  connector: serialdev," +
                                              served +
                                              ",115200n81,local\n"
                                              "connection: &raw\n"
                                              "  accepter: tcp,127.0.0.1," +
                                              std::to_string(raw_) +
                                              "\n"
                                              "  connector: serialdev," +
                                              served + ",115200n81,local\n");
    pid_ = fork();
    if (pid_ == 0) {
        // Set after the fork, so the bridge is loaded into ser2net and not into the test itself.
        setenv("LD_PRELOAD", bridge.c_str(), 1);
        setenv("LORVA_MODEM_BRIDGE", control.c_str(), 1);
        setenv("LORVA_MODEM_BRIDGE_LOG", pins_log.c_str(), 1);
        // "Unable to start mdns" and the like are not the test's business.
        freopen("/dev/null", "w", stderr);
        execlp("ser2net", "ser2net", "-n", "-d", "-c", config.c_str(),
               static_cast<char *>(nullptr));
        // Reached only when ser2net could not be started. _exit leaves the test's exit handlers
        // and buffered output, copied by the fork, alone; the parent's waitpid then notices the
        // end.
        _exit(127);
    }
    // A hang guard, not a measure.
    for (int wait = 0; wait < 1000; ++wait) {
        if (tcp_port_listening(rfc2217_) && tcp_port_listening(raw_)) {
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("ser2net ended at once");
        }
        usleep(10000);
    }
    // A constructor that throws gets no destructor call, so the child has to be ended here.
    kill_now();
    throw std::runtime_error("ser2net does not listen");
}

ser2net_server::~ser2net_server() {
    kill_now();
}

bool ser2net_server::wait_until_idle() const {
    const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
    for (int wait = 0; wait < 1000; ++wait) {
        bool open = false;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
            std::error_code unreadable;
            // A descriptor closed between the listing and this read gives an empty path, which
            // does not match. One match is enough to keep open true for this round.
            open = open || std::filesystem::read_symlink(entry.path(), unreadable) == device_;
        }
        if (!open) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

void ser2net_server::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Waits for the killed child so that it does not stay a zombie. Clearing pid_ afterwards
        // keeps a second call from signalling a process that got the same number.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}
