// The terminal on Windows: the console's keys come raw (Ctrl-C as a byte
// for the chip, arrows as escape sequences), read on a thread of their own
// so that one loop can wait for the link and pass on what was typed. A
// console event that the run notes (base/interrupt.h: Ctrl-Break, closing the
// console; Ctrl-C when the input is no console) ends the copy.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <io.h>
#include <string>
#include <windows.h>

#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/frontend/terminal.h"
#include "programmer/frontend/terminal_outcome.h"

namespace {

// How long one wait for the chip's bytes lasts before the loop looks at the
// keys again: short enough for typing to feel direct.
constexpr int link_wait_ms = 10;

// What the reader thread has taken from the input and the loop not yet sent.
struct typed_input {
    CRITICAL_SECTION lock;
    HANDLE handle;
    bool console; // a console's read of nothing is a key without a character
    std::string pending;
    bool ended = false; // the end of the input, or a failed read
};

DWORD WINAPI read_input(void *context) {
    typed_input *input = static_cast<typed_input *>(context);
    for (;;) {
        char buffer[1024];
        DWORD got = 0;
        const bool read = ReadFile(input->handle, buffer, sizeof buffer, &got, nullptr);
        EnterCriticalSection(&input->lock);
        if (read && got > 0) {
            input->pending.append(buffer, got);
        } else if (!read || !input->console) {
            input->ended = true;
        }
        const bool ended = input->ended;
        LeaveCriticalSection(&input->lock);
        if (ended) {
            return 0;
        }
    }
}

// Takes what was typed; true while the input may bring more.
bool take_typed(typed_input *input, std::string *typed) {
    EnterCriticalSection(&input->lock);
    typed->swap(input->pending);
    input->pending.clear();
    const bool open = !input->ended;
    LeaveCriticalSection(&input->lock);
    return open || !typed->empty();
}

bool write_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        const int written = _write(fd, bytes, static_cast<unsigned>(length));
        if (written < 0) {
            return false;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

int copy(serial_port *port, typed_input *input, int out_fd, terminal_outcome *outcome) {
    char buffer[4096];
    bool input_open = true;
    long long quiet_until = 0;
    long long linger_until = 0;
    for (;;) {
        if (interrupt_signal() != 0) {
            return 0;
        }
        if (!input_open && serial_clock_ms() >= std::min(quiet_until, linger_until)) {
            return 0;
        }
        const ssize_t got = serial_read_some(port, buffer, sizeof buffer, link_wait_ms);
        if (got > 0) {
            if (!write_all(out_fd, buffer, static_cast<size_t>(got))) {
                outcome->why = terminal_failure("Cannot write what the chip sent", strerror(errno));
                return -1;
            }
            outcome->mid_line = buffer[got - 1] != '\n';
            quiet_until = serial_clock_ms() + TERMINAL_QUIET_MS;
        } else if (errno != ETIMEDOUT) {
            terminal_link_failed(outcome, errno);
            return -1;
        }
        if (!input_open) {
            continue;
        }
        std::string typed;
        input_open = take_typed(input, &typed);
        const size_t end = typed.find(TERMINAL_END);
        const size_t length = end != std::string::npos ? end : typed.size();
        if (length > 0 && serial_send(port, typed.data(), length, 0) != 0) {
            terminal_link_failed(outcome, errno);
            return -1;
        }
        if (end != std::string::npos) {
            return 0;
        }
        if (!input_open) {
            // The end of the input: let what was typed go out, then show the
            // answers to it.
            serial_send(port, buffer, 0, 1);
            quiet_until = serial_clock_ms() + TERMINAL_QUIET_MS;
            linger_until = serial_clock_ms() + TERMINAL_LINGER_MS;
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
    // The reader thread may still wait on the input when the copy ends; it
    // then waits until the program ends, with a record that outlives this run.
    typed_input *input = new typed_input;
    InitializeCriticalSection(&input->lock);
    input->handle = reinterpret_cast<HANDLE>(_get_osfhandle(in_fd));
    DWORD saved_mode = 0;
    const bool console = GetConsoleMode(input->handle, &saved_mode);
    input->console = console;
    if (console) {
        // Keys byte by byte, unechoed, Ctrl-C included; arrows and the like
        // as the escape sequences a terminal on Linux sends.
        SetConsoleMode(input->handle, (saved_mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                      ENABLE_PROCESSED_INPUT)) |
                                          ENABLE_VIRTUAL_TERMINAL_INPUT);
    }
    HANDLE reader = CreateThread(nullptr, 0, read_input, input, 0, nullptr);
    terminal_outcome outcome;
    int result = 0;
    if (reader == nullptr) {
        outcome.why = terminal_failure("Cannot read the input", "no thread for it");
        result = -1;
    } else {
        CloseHandle(reader);
        result = copy(port, input, out_fd, &outcome);
    }
    // On a screen, what follows (the prompt) starts on a line of its own.
    if (outcome.mid_line && _isatty(out_fd)) {
        write_all(out_fd, "\n", 1);
    }
    if (console) {
        SetConsoleMode(input->handle, saved_mode);
    }
    if (result != 0) {
        terminal_report(&outcome);
    }
    return result;
}
