/*
 * Starts the simulator in replay mode with its standard output on a pipe and its standard error in
 * a file, then takes the device path from the first line printed. Stopping ends the child first,
 * then joins what is left in the pipe with the file to form the report.
 */
#include "tests/support/replay_device.h"

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "tests/support/device_peer.h"
#include "tests/support/process_runner.h"
#include "tests/support/sim_device.h"

replay_device::replay_device(const std::string &log) {
    int pipe_fds[2];
    const int err_fd = open(files_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (err_fd < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot set up the replay's output");
    }
    pid_ =
        spawn_process(lorva_sim_path, {"--replay", log}, -1, pipe_fds[1], err_fd);
    // The parent gives up its copy of the write end, so that the child's exit can show as end of
    // file on out_.
    close(pipe_fds[1]);
    close(err_fd);
    out_ = pipe_fds[0];
    const std::string line = pid_ > 0 ? peer_line(out_, 30000) : "";
    path_ = line.substr(0, line.empty() ? 0 : line.size() - 1);
    if (path_.empty()) {
        stop();
        throw std::runtime_error("lorva_sim --replay named no device: " + report_);
    }
}

replay_device::~replay_device() {
    stop();
}

int replay_device::stop() {
    if (pid_ > 0) {
        status_ = end_process(pid_, SIGTERM);
        pid_ = -1;
        // Must come before out_ is closed below; pid_ is -1 from here on, so a later call keeps
        // this report.
        report_ = peer_read(out_, SIZE_MAX, 5000) + read_file(files_.file("stderr"));
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    return status_;
}
