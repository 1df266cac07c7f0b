/*
 * Starts child processes and collects what they print and how they end. run_process gives the
 * child three pipes, serves them all in one poll loop until both outputs are closed, and then
 * waits for the exit. Its time limit is measured with monotonic_ms and covers both phases.
 * spawn_process does the fork and exec, and can also be used on its own with other descriptors, as
 * end_process can with its pid.
 */
#include "tests/support/process_runner.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void close_if_open(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Reads what is there; closes the descriptor at end of file.
void drain(int *fd, std::string *into) {
    // One read for each report from poll, so it does not block; whatever remains is reported again
    // in the next round.
    char chunk[4096];
    const ssize_t got = read(*fd, chunk, sizeof chunk);
    if (got > 0) {
        into->append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_if_open(fd);
    }
}

} // namespace

process_result run_process(const std::string &program, const std::vector<std::string> &arguments,
                           const std::string &input, int timeout_ms) {
    process_result result;
    // A child that stops reading its input must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    // Close-on-exec keeps the parent's ends out of the program. Otherwise it would hold the write
    // end of its own input and never see end of file. The copies that dup2 makes do not inherit
    // the flag.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = "pipe failed";
        return result;
    }
    const pid_t pid = spawn_process(program, arguments, in_pipe[0], out_pipe[1], err_pipe[1]);
    if (pid < 0) {
        result.err = "fork failed";
        for (int fd :
             {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        return result;
    }
    // The parent must give up the child's ends, or its reads would not reach end of file when the
    // child exits.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int to_child = in_pipe[1], from_out = out_pipe[0], from_err = err_pipe[0];
    // A blocking write of a large input could stall while the child itself waits for its output to
    // be read.
    fcntl(to_child, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) {
        close_if_open(&to_child);
    }

    const long long deadline = monotonic_ms() + timeout_ms;
    while (from_out >= 0 || from_err >= 0) {
        const long long left = deadline - monotonic_ms();
        if (left <= 0 && !result.timed_out) {
            result.timed_out = true;
            kill(pid, SIGKILL);
        }
        if (left <= -5000) {
            break; // something else holds the pipes open; give up on them
        }
        // poll skips negative descriptors and sets their revents to 0, so a closed stream needs no
        // special case.
        pollfd entries[3] = {{from_out, POLLIN, 0}, {from_err, POLLIN, 0}, {to_child, POLLOUT, 0}};
        if (poll(entries, 3, 100) < 0) {
            continue;
        }
        if (entries[0].revents != 0) {
            drain(&from_out, &result.out);
        }
        if (entries[1].revents != 0) {
            drain(&from_err, &result.err);
        }
        // This is also reached when the child has closed its input: the write then fails with
        // EPIPE and the rest of the input is dropped.
        if (entries[2].revents != 0) {
            const ssize_t sent = write(to_child, input.data() + written, input.size() - written);
            if (sent > 0) {
                written += static_cast<size_t>(sent);
            }
            if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close_if_open(&to_child);
            }
        }
    }
    close_if_open(&to_child);
    close_if_open(&from_out);
    close_if_open(&from_err);

    // A child can close its outputs and go on running, so the wait polls and still enforces the
    // deadline.
    int wait_status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &wait_status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) {
            break;
        }
        if (monotonic_ms() >= deadline && !result.timed_out) {
            result.timed_out = true;
            kill(pid, SIGKILL);
        }
        usleep(1000);
    }
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
    return result;
}

// Returns the exit status, or -1 when a signal ended the process. SIGKILL follows after 30000
// rounds of at least 1 ms, and just once, as the count goes on past that value.
int end_process(pid_t pid, int signal_number) {
    kill(pid, signal_number);
    int wait_status = 0;
    for (int waited_ms = 0; waitpid(pid, &wait_status, WNOHANG) == 0; ++waited_ms) {
        if (waited_ms == 30000) {
            kill(pid, SIGKILL);
        }
        usleep(1000);
    }
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Returns the child's pid, or -1 when fork fails; the child itself never returns from here. A
// negative descriptor leaves that standard stream as inherited.
pid_t spawn_process(const std::string &program, const std::vector<std::string> &arguments,
                    int in_fd, int out_fd, int err_fd, const std::function<void()> &setup) {
    // Built before the fork: the child only calls what is safe after one.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // Runs in the child before the standard streams are replaced, so it still sees the inherited
    // ones.
    if (setup) {
        setup();
    }
    const int fds[] = {in_fd, out_fd, err_fd};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0) {
            dup2(fds[target], target);
        }
    }
    execv(program.c_str(), argv.data());
    // Reached when exec fails; 127 is also the shell's status for a command not found. _exit
    // leaves out the exit handlers and the flushing of buffers copied from the parent.
    _exit(127);
}

std::string quoted_arguments(const std::vector<std::string> &arguments) {
    std::string text;
    for (const std::string &argument : arguments) {
        text += " '" + argument + "'";
    }
    return text;
}
