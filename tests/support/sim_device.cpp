/*
 * Runs the simulator as a child, learns its device path from a pipe, and follows its state by
 * reading a text file again and again. The options are searched for a state file first, so that
 * the name the child is given and the one read here are the same. Stopping keeps the exit status
 * for later calls.
 */
#include "tests/support/sim_device.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/device_peer.h"
#include "tests/support/process_runner.h"

const std::string lorva_sim_path = LORVA_BINARY_DIR "/sim/lorva_sim";

namespace {

// The state file the options name, or "".
std::string state_option(const std::vector<std::string> &options) {
    // Takes both spellings, the first one found winning: "--state a.txt" and "--state=a.txt" both
    // give "a.txt". A "--state" with no word after it counts as no name.
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "--state" && i + 1 < options.size()) {
            return options[i + 1];
        }
        if (options[i].rfind("--state=", 0) == 0) {
            return options[i].substr(8);
        }
    }
    return "";
}

std::vector<std::string> with_state(const std::vector<std::string> &options,
                                    const std::string &state_file) {
    std::vector<std::string> all = options;
    if (state_option(options).empty()) {
        all.insert(all.end(), {"--state", state_file});
    }
    return all;
}

} // namespace

// files_ is declared before state_file_ and so is ready when this initializer asks it for a name.
sim_device::sim_device(const std::vector<std::string> &options)
    : state_file_(state_option(options).empty() ? files_.file("state.txt")
                                                : state_option(options)) {
    const std::vector<std::string> all = with_state(options, state_file_);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
    pid_ = spawn_process(lorva_sim_path, all, -1, pipe_fds[1], -1);
    close(pipe_fds[1]);
    out_ = pipe_fds[0];
    // The device's name, up to the line feed; the hang guard is generous.
    const std::string line = pid_ > 0 ? peer_line(out_, 30000) : "";
    // Drops the line feed; an empty line, from a failed start or no answer, stays empty and leads
    // to the throw.
    path_ = line.substr(0, line.empty() ? 0 : line.size() - 1);
    if (path_.empty()) {
        stop();
        throw std::runtime_error("lorva_sim named no device");
    }
}

sim_device::~sim_device() {
    stop();
}

std::string sim_device::state() const {
    return read_file(state_file_);
}

bool sim_device::wait_for_state(const std::string &line, int timeout_ms) const {
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // The line feeds around both sides make only a whole line match, the first one included. A
        // last line still without its line feed does not count yet.
        if (("\n" + state()).find("\n" + line + "\n") != std::string::npos) {
            return true;
        }
        // Checked after the look at the file, so even a timeout of 0 looks once.
        if (monotonic_ms() >= deadline) {
            return false;
        }
        usleep(1000);
    }
}

int sim_device::stop(int signal_number) {
    if (pid_ > 0) {
        // It saves its files and exits within milliseconds.
        status_ = end_process(pid_, signal_number);
        pid_ = -1;
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    return status_;
}

uint64_t sim_state_number(const std::string &state, const std::string &key) {
    // The added line feed shifts the text by one, so at is the place of the key itself in state.
    // With "a 1\nxoffs_sent 3" it is 4, and 4 + 10 + 1 = 15 is where the "3" stands.
    const size_t at = ("\n" + state).find("\n" + key + " ");
    return at == std::string::npos ? 0 : std::stoull(state.substr(at + key.size() + 1));
}
