/*
 * Plays a script on the master side of a pseudo-terminal, in a thread of its own. play hands the
 * script to run, which takes bytes in through take_input and checks or sends them step by step;
 * finish wakes the thread through the stop pipe and joins it. script_, received_, failure_ and
 * stop_requested_ have no lock, so they belong to the thread from play until that join.
 */
#include "tests/support/scripted_peer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

scripted_peer::scripted_peer() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        throw std::runtime_error("cannot create a pseudo-terminal");
    }
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings;
    if (slave_ < 0 || tcgetattr(slave_, &settings) != 0) {
        throw std::runtime_error("cannot open the pseudo-terminal's slave side");
    }
    // Raw mode turns off echo and the translation of line ends, so both sides get the bytes as
    // they were written.
    cfmakeraw(&settings);
    tcsetattr(slave_, TCSANOW, &settings);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
}

scripted_peer::~scripted_peer() {
    finish();
    for (int fd : {master_, slave_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

termios scripted_peer::line_settings() const {
    termios settings = {};
    tcgetattr(slave_, &settings);
    return settings;
}

void scripted_peer::play(std::vector<peer_step> script) {
    script_ = std::move(script);
    thread_ = std::thread([this] { run(); });
}

std::string scripted_peer::finish() {
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!write(stop_pipe_[1], &stop, 1);
        thread_.join();
        // Takes the stop byte back out; left in the pipe, it would stop the next script as it
        // starts.
        char ignored;
        (void)!read(stop_pipe_[0], &ignored, 1);
        stop_requested_ = false;
    }
    return failure_;
}

bool scripted_peer::take_input(bool expecting) {
    // A pty hands bytes on to the master side a little after the write that
    // sent them returned, so a stop still waits for bytes in flight: long for
    // bytes an expectation needs, briefly for anything after the script.
    const int wait_ms = !stop_requested_ ? 1000 : expecting ? 5000 : 50;
    pollfd entries[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Once a stop is noted, its byte is still in the pipe and would make poll return at once, so
    // only the master is watched from then on.
    if (poll(entries, stop_requested_ ? 1 : 2, wait_ms) < 0) {
        return errno == EINTR;
    }
    if (entries[0].revents & POLLIN) {
        char chunk[256];
        const ssize_t got = read(master_, chunk, sizeof chunk);
        if (got > 0) {
            received_.append(chunk, static_cast<size_t>(got));
        }
        return got > 0;
    }
    if (stop_requested_) {
        return false;
    }
    // A timeout without a stop also returns true, so that the caller keeps waiting.
    stop_requested_ = (entries[1].revents & POLLIN) != 0;
    return true;
}

void scripted_peer::run() {
    // received_ keeps the bytes of earlier scripts, which must not count for this one.
    size_t matched = received_.size(); // bytes that expectations have taken
    for (size_t step_number = 0; step_number < script_.size(); ++step_number) {
        const peer_step &step = script_[step_number];
        if (step.what == peer_step::kind::expect) {
            // The loop ends short of bytes only when the input stopped. If 4 bytes are wanted and
            // 2 came, got holds those 2, the comparison fails and the message shows them.
            while (received_.size() - matched < step.bytes.size() && take_input(true)) {
            }
            const std::string got = received_.substr(matched, step.bytes.size());
            matched += got.size();
            if (got != step.bytes) {
                failure_ += expectation_failure(step_number + 1, step.bytes, got);
                break;
            }
        } else if (step.what == peer_step::kind::send) {
            size_t done = 0;
            while (done < step.bytes.size()) {
                const ssize_t sent =
                    write(master_, step.bytes.data() + done, step.bytes.size() - done);
                if (sent < 0 && errno != EINTR) {
                    break;
                }
                done += sent > 0 ? static_cast<size_t>(sent) : 0;
            }
        } else if (step.what == peer_step::kind::silent) {
            break;
        } else {
            // Returns without the recording loop, because nothing can be read once the master is
            // closed.
            close(master_);
            master_ = -1;
            return;
        }
    }
    // Goes on recording after a finished, failed or silent script, until a stop was requested and
    // 50 ms pass without input.
    while (take_input(false)) {
    }
}
