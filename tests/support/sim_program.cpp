#include "tests/support/sim_program.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr int hang_guard_ms = 30000;

// Reads up to a line feed; "" when none comes within the hang guard.
std::string read_line(int fd) {
    std::string line;
    for (;;) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, hang_guard_ms) <= 0) {
            return "";
        }
        char byte;
        const ssize_t got = read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return "";
        }
        if (byte == '\n') {
            return line;
        }
        line += byte;
    }
}

int connect_to(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

} // namespace

sim_program::sim_program(const std::vector<std::string> &arguments) {
    const std::string socket_path = files_.file("control");
    std::vector<std::string> strings = {LORVA_BINARY_DIR "/sim/lorva_sim", "--control",
                                        socket_path};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot create a pipe";
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    out_ = out_pipe[0];
    device_ = read_line(out_);
    EXPECT_NE(device_, "") << "lorva_sim did not start";
    control_ = connect_to(socket_path);
    EXPECT_GE(control_, 0) << "cannot connect to " << socket_path;
}

sim_program::~sim_program() {
    if (control_ >= 0) {
        close(control_);
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (waitpid(pid_, nullptr, WNOHANG) != 0) {
                break;
            }
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec > hang_guard_ms / 1000) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            usleep(10000);
        }
    }
    if (out_ >= 0) {
        close(out_);
    }
}

std::string sim_program::control(const std::string &line) {
    if (control_ < 0) {
        return "";
    }
    const std::string sent = line + "\n";
    if (send(control_, sent.data(), sent.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sent.size())) {
        return "";
    }
    return read_line(control_);
}

void sim_program::wire(modem_recorder *recorder, board_wiring wiring) {
    recorder->on_change([this, wiring](const serial_port *, const modem_event &event) {
        const pin_event pin = pin_of(event, wiring);
        const std::string line =
            (pin.pin == "RESET" ? "reset " : "isp ") + std::string(pin.low ? "low" : "high");
        EXPECT_EQ(control(line), "ok") << line;
    });
}

std::string write_valid_flash(const temp_dir &dir) {
    // Initial stack pointer, reset handler, five more vectors, and the word
    // that makes the eight sum to 0.
    uint32_t vectors[8] = {0x10001000, 0x000000C1, 0x000000C3, 0x000000C5, 0, 0, 0, 0};
    uint32_t sum = 0;
    for (int index = 0; index < 7; ++index) {
        sum += vectors[index];
    }
    vectors[7] = 0u - sum;
    std::string image;
    for (const uint32_t word : vectors) {
        for (int shift = 0; shift < 32; shift += 8) {
            image += static_cast<char>((word >> shift) & 0xFF); // the chip is little-endian
        }
    }
    return dir.write_file("flash.bin", image);
}
