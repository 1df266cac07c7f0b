#include "programmer/frontend/terminal.h"
#include "programmer/frontend/terminal_outcome.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"

namespace {

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr size_t ending_signal_count = std::size(ending_signals);

volatile sig_atomic_t caught_signal = 0;

void catch_signal(int number) {
    caught_signal = number;
}

// What the terminal changes on the user's side, to be put back.
struct user_side {
    int in_fd;
    bool raw; // in_fd's settings were changed
    termios saved;
    struct sigaction old_actions[ending_signal_count];
    bool caught[ending_signal_count]; // our handler is installed
    sigset_t old_mask;
};

// Catches the ending signals (those not ignored already) and keeps them
// blocked except while waiting, so that none can slip in unseen between a
// check and the wait; then puts a terminal input into raw mode.
void take_over(user_side *side) {
    caught_signal = 0;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (size_t index = 0; index < ending_signal_count; ++index) {
        struct sigaction *old = &side->old_actions[index];
        side->caught[index] = false;
        if (sigaction(ending_signals[index], nullptr, old) != 0 || old->sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = catch_signal;
        sigemptyset(&action.sa_mask);
        if (sigaction(ending_signals[index], &action, nullptr) == 0) {
            side->caught[index] = true;
            sigaddset(&blocked, ending_signals[index]);
        }
    }
    sigprocmask(SIG_BLOCK, &blocked, &side->old_mask);
    // A stop that the run was asked for before (base/interrupt.h) ends the
    // terminal at once; none can slip in between, now that they are blocked.
    if (interrupt_signal() != 0) {
        caught_signal = interrupt_signal();
    }

    side->raw = false;
    if (isatty(side->in_fd) && tcgetattr(side->in_fd, &side->saved) == 0) {
        termios raw = side->saved;
        // Input byte by byte and untouched; output as the terminal had it, so
        // that the chip's lines still look like lines.
        raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
        raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        side->raw = tcsetattr(side->in_fd, TCSANOW, &raw) == 0;
    }
}

void give_back(user_side *side) {
    if (side->raw) {
        tcsetattr(side->in_fd, TCSANOW, &side->saved);
    }
    fflush(stdout);
    for (size_t index = 0; index < ending_signal_count; ++index) {
        if (side->caught[index]) {
            sigaction(ending_signals[index], &side->old_actions[index], nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &side->old_mask, nullptr);
}

// Writes all of bytes; false on an error or when a signal ends the terminal.
bool write_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR && caught_signal == 0) {
                continue;
            }
            return false;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Waits until one of the two entries has input (a negative descriptor is
// left out), with the signals of mask let in while it waits.
int wait_for_input(pollfd entries[2], const timespec *wait, const sigset_t *mask) {
#if defined(__linux__)
    return ppoll(entries, 2, wait, mask);
#else
    // macOS has no ppoll: pselect does the same job on descriptor sets.
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    for (int index = 0; index < 2; ++index) {
        if (entries[index].fd >= 0) {
            FD_SET(entries[index].fd, &readable);
            highest = std::max(highest, entries[index].fd);
        }
    }
    const int ready = pselect(highest + 1, &readable, nullptr, nullptr, wait, mask);
    for (int index = 0; index < 2; ++index) {
        entries[index].revents =
            ready > 0 && entries[index].fd >= 0 && FD_ISSET(entries[index].fd, &readable) ? POLLIN
                                                                                          : 0;
    }
    return ready;
#endif
}

// The copy itself. Returns 0, or -1 with why it failed and what to do in
// *outcome.
int copy(serial_port *port, int in_fd, int out_fd, const sigset_t *wait_mask,
         terminal_outcome *outcome) {
    char buffer[4096];
    bool input_open = true;
    long long quiet_until = 0;
    long long linger_until = 0;
    for (;;) {
        if (caught_signal != 0) {
            return 0;
        }
        timespec wait = {};
        if (!input_open) {
            const long long left = std::min(quiet_until, linger_until) - serial_clock_ms();
            if (left <= 0) {
                return 0;
            }
            wait = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        }
        // What the link holds already (a network link keeps what came with
        // its commands) goes before a wait for more; through the link, not
        // the descriptor, so that a wire log records it.
        const ssize_t got = serial_read_some(port, buffer, sizeof buffer, 0);
        if (got > 0) {
            if (!write_all(out_fd, buffer, static_cast<size_t>(got))) {
                if (caught_signal != 0) {
                    return 0;
                }
                outcome->why = terminal_failure("Cannot write what the chip sent", strerror(errno));
                return -1;
            }
            outcome->mid_line = buffer[got - 1] != '\n';
            quiet_until = serial_clock_ms() + TERMINAL_QUIET_MS;
            continue;
        }
        if (errno != ETIMEDOUT && errno != EINTR && errno != EAGAIN) {
            terminal_link_failed(outcome, errno);
            return -1;
        }
        pollfd entries[2] = {{port->fd, POLLIN, 0}, {input_open ? in_fd : -1, POLLIN, 0}};
        if (wait_for_input(entries, input_open ? nullptr : &wait, wait_mask) < 0) {
            if (errno == EINTR) {
                continue;
            }
            outcome->why =
                terminal_failure("Cannot wait for the serial link", message_link_failure(errno));
            return -1;
        }
        if (input_open && entries[1].revents != 0) {
            const ssize_t got = read(in_fd, buffer, sizeof buffer);
            if (got > 0) {
                const void *end = memchr(buffer, TERMINAL_END, static_cast<size_t>(got));
                const size_t length = end != nullptr ? static_cast<const char *>(end) - buffer
                                                     : static_cast<size_t>(got);
                if (length > 0 && serial_send(port, buffer, length, 0) != 0) {
                    terminal_link_failed(outcome, errno);
                    return -1;
                }
                if (end != nullptr) {
                    return 0;
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The end of the input (or a terminal that went away): let
                // what was typed go out, then show the answers to it.
                input_open = false;
                serial_send(port, buffer, 0, 1);
                quiet_until = serial_clock_ms() + TERMINAL_QUIET_MS;
                linger_until = serial_clock_ms() + TERMINAL_LINGER_MS;
            }
        }
    }
}

} // namespace

int terminal_run(serial_port *port, int in_fd, int out_fd) {
    // What runs on the chip now is no boot ROM: its bytes come as they are,
    // DC1 and DC3 included, and none of them holds what the user types.
    if (serial_set_xon_xoff(port, false) != 0) {
        message_error("%s",
                      terminal_failure("Cannot set up the serial link", strerror(errno)).c_str());
        return -1;
    }
    fflush(stdout);
    user_side side = {};
    side.in_fd = in_fd;
    take_over(&side);
    terminal_outcome outcome;
    const int result = copy(port, in_fd, out_fd, &side.old_mask, &outcome);
    // On a screen, what follows (the shell's prompt) starts on a line of its own.
    if (outcome.mid_line && isatty(out_fd)) {
        write_all(out_fd, "\n", 1);
    }
    give_back(&side);
    // The signal goes on to the handler it was taken from; one that the run
    // has noted already ends the program once the run is over.
    if (caught_signal != 0 && caught_signal != interrupt_signal()) {
        raise(caught_signal);
    }
    if (result != 0) {
        terminal_report(&outcome);
    }
    return result;
}
