#include "tests/support/sim_device.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string sim_program = LORVA_BINARY_DIR "/sim/lorva_sim";

// The first line the process writes, without its line feed; empty when none
// comes within the hang guard.
std::string first_line(int fd) {
    std::string line;
    for (;;) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 30000) <= 0) {
            return "";
        }
        char c;
        if (read(fd, &c, 1) != 1) {
            return "";
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

} // namespace

sim_device::sim_device(const std::vector<std::string> &options) {
    std::vector<char *> argv = {const_cast<char *>(sim_program.c_str())};
    for (const std::string &option : options) {
        argv.push_back(const_cast<char *>(option.c_str()));
    }
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipe_fds[1], 1);
        execv(sim_program.c_str(), argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    out_ = pipe_fds[0];
    path_ = pid_ > 0 ? first_line(out_) : "";
    if (path_.empty()) {
        stop();
        throw std::runtime_error("lorva_sim named no device");
    }
}

sim_device::~sim_device() {
    stop();
}

int sim_device::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int wait_status = 0;
        for (int waited_ms = 0; waitpid(pid_, &wait_status, WNOHANG) == 0; waited_ms += 10) {
            if (waited_ms == 30000) {
                kill(pid_, SIGKILL);
            }
            usleep(10000);
        }
        status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        pid_ = -1;
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    return status_;
}
