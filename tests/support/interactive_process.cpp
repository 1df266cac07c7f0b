/*
 * Runs a program that a test can talk to while it runs, over three pipes or over a
 * pseudo-terminal. Output is collected only when take_output runs, which the waits and finish call
 * in short slices; each call appends to output_ and err_, which hold everything since the start. A
 * pid_ above 0 means a child that has not been reaped yet: finish reaps it and sets -1, otherwise
 * the destructor kills it.
 */
#include "tests/support/interactive_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The -1 keeps a second call from closing a number that the system has meanwhile given to another
// file.
void close_fd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

} // namespace

interactive_process::interactive_process(const std::string &program,
                                         const std::vector<std::string> &arguments, input kind,
                                         unsigned short columns)
    : kind_(kind) {
    ::signal(SIGPIPE, SIG_IGN); // a child that stops reading must not kill the test
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    std::string slave_name;
    if (kind == input::terminal) {
        to_child_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (to_child_ < 0 || grantpt(to_child_) != 0 || unlockpt(to_child_) != 0 ||
            ptsname_r(to_child_, name, sizeof name) != 0) {
            throw std::runtime_error("cannot create a pseudo-terminal");
        }
        slave_name = name;
        // Kept open for as long as this object lives: settings reads the terminal through it, and
        // the master does not report a hang-up when the child exits.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Taken before the child starts, so initial_ holds settings that it has not touched.
        if (slave_ < 0 || tcgetattr(slave_, &initial_) != 0) {
            throw std::runtime_error("cannot open the pseudo-terminal's slave side");
        }
        const winsize size = {24, columns, 0, 0};
        // With 0 columns the terminal keeps the size it was created with.
        if (columns != 0 && ioctl(slave_, TIOCSWINSZ, &size) != 0) {
            throw std::runtime_error("cannot set the pseudo-terminal's width");
        }
        // Both directions use the one master; a copy lets each descriptor be closed by itself. dup
        // does not carry over close-on-exec, so it is set again.
        from_child_ = dup(to_child_);
        fcntl(from_child_, F_SETFD, FD_CLOEXEC);
    } else if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
               pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot create pipes");
    }
    if (kind == input::terminal) {
        // A session of its own, with the pty as its controlling terminal.
        pid_ = spawn_process(program, arguments, -1, -1, -1, [&slave_name] {
            // Must come before TIOCSCTTY, which only a session leader without a controlling
            // terminal may use.
            setsid();
            const int terminal = open(slave_name.c_str(), O_RDWR);
            ioctl(terminal, TIOCSCTTY, 0);
            // Standard error goes to the terminal as well, so its text arrives in output_ and err_
            // stays empty.
            for (int target = 0; target < 3; ++target) {
                dup2(terminal, target);
            }
        });
    } else {
        pid_ = spawn_process(program, arguments, in_pipe[0], out_pipe[1], err_pipe[1]);
    }
    if (pid_ < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (kind == input::pipe) {
        // The child has its own copies of these ends. Were the write ends left open here, reading
        // would never reach the end of the output; with the read end open, writing to a dead child
        // would not fail.
        close(in_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        to_child_ = in_pipe[1];
        from_child_ = out_pipe[0];
        from_err_ = err_pipe[0];
    }
}

interactive_process::~interactive_process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaps the killed child, which would otherwise stay as a zombie until the test program
        // ends.
        waitpid(pid_, nullptr, 0);
    }
    for (int *fd : {&to_child_, &from_child_, &from_err_, &slave_}) {
        close_fd(fd);
    }
}

// For a terminal only: with pipes the constructor opens no slave_.
termios interactive_process::settings() const {
    termios now = {};
    tcgetattr(slave_, &now);
    return now;
}

void interactive_process::type(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size() && to_child_ >= 0) {
        const ssize_t written = write(to_child_, bytes.data() + done, bytes.size() - done);
        // An interrupted write adds 0 and is tried again; after another error the rest of the
        // bytes is dropped without notice.
        if (written < 0 && errno != EINTR) {
            break;
        }
        done += written > 0 ? static_cast<size_t>(written) : 0;
    }
}

void interactive_process::close_input() {
    // On a terminal this does nothing: from_child_ is a copy of the same master, so closing
    // to_child_ would not end the input. A test types the end-of-file character instead.
    if (kind_ == input::pipe) {
        close_fd(&to_child_);
    }
}

void interactive_process::signal(int number) {
    if (pid_ > 0) {
        kill(pid_, number);
    }
}

// Returns the number of bytes taken, 0 when none came within wait_ms, or -1 once both streams are
// closed.
int interactive_process::take_output(int wait_ms) {
    if (from_child_ < 0 && from_err_ < 0) {
        return -1;
    }
    // poll skips negative descriptors, so a stream already closed here leaves its revents at 0.
    pollfd entries[2] = {{from_child_, POLLIN, 0}, {from_err_, POLLIN, 0}};
    if (poll(entries, 2, wait_ms) <= 0) {
        return 0;
    }
    char chunk[4096];
    int *fds[2] = {&from_child_, &from_err_};
    std::string *into[2] = {&output_, &err_};
    int taken = 0;
    for (int index = 0; index < 2; ++index) {
        // A hang-up also sets revents; the read then returns 0 and the stream is closed below.
        if (entries[index].revents == 0) {
            continue;
        }
        const ssize_t got = read(*fds[index], chunk, sizeof chunk);
        if (got > 0) {
            into[index]->append(chunk, static_cast<size_t>(got));
            taken += static_cast<int>(got);
        } else if (got == 0 || errno != EINTR) {
            close_fd(fds[index]);
        }
    }
    return taken;
}

bool interactive_process::wait_for(const std::string *taken, const std::string &text,
                                   int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    // Searches all the output since the start, so text printed before the call matches at once.
    while (taken->find(text) == std::string::npos) {
        if (monotonic_ms() >= deadline || take_output(10) < 0) {
            return taken->find(text) != std::string::npos;
        }
    }
    return true;
}

bool interactive_process::wait_for_output(const std::string &text, int timeout_ms) {
    return wait_for(&output_, text, timeout_ms);
}

bool interactive_process::wait_for_error(const std::string &text, int timeout_ms) {
    return wait_for(&err_, text, timeout_ms);
}

process_result interactive_process::finish(int timeout_ms) {
    process_result result;
    const long long deadline = monotonic_ms() + timeout_ms;
    int wait_status = 0;
    while (pid_ > 0) {
        const pid_t ended = waitpid(pid_, &wait_status, WNOHANG);
        if (ended == pid_) {
            pid_ = -1;
            break;
        }
        if (monotonic_ms() >= deadline) {
            result.timed_out = true;
            // The loop goes on after the kill until waitpid has the child, so a run that timed out
            // normally also reports SIGKILL as its signal.
            kill(pid_, SIGKILL);
        }
        // Keeps the pipes moving while waiting: a child blocked on a full pipe would never exit.
        take_output(10);
    }
    // What it wrote last may still be on its way.
    while (take_output(50) > 0) {
    }
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
    result.out = output_;
    result.err = err_;
    return result;
}
