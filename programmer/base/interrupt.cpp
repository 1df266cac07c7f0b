#include "programmer/base/interrupt.h"

#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "programmer/base/messages.h"

namespace {

volatile sig_atomic_t noted = 0;
bool reported = false;

// The file to remove before an immediate end; read by the handler, so it is
// only ever changed while removal is off.
char removal_path[PATH_MAX];
volatile sig_atomic_t removal_set = 0;

#if defined(_WIN32)

// The console's events, numbered as the signals that stand for them
// elsewhere; Windows has no SIGHUP or SIGPIPE.
constexpr int console_closed = 1;

// Set once the run may end, so that a handler holding the program open for a
// closing console lets it go.
HANDLE run_over = nullptr;

// Ends the program at once with the status a signal would give.
[[noreturn]] void end_by(int number) {
    ExitProcess(static_cast<UINT>(128 + number));
}

// Runs on a thread of its own. Ctrl-C and Ctrl-Break are noted the first
// time and end the program the second; closing the console (or logging off,
// or shutting down) is noted, and the handler waits for the run to finish
// the transfer, since Windows ends the program as soon as it returns (or at
// the latest a few seconds later).
BOOL WINAPI on_console_event(DWORD event) {
    const int number = event == CTRL_C_EVENT       ? SIGINT
                       : event == CTRL_BREAK_EVENT ? SIGBREAK
                                                   : console_closed;
    if (number != console_closed) {
        if (noted != 0) {
            if (removal_set) {
                DeleteFileA(removal_path);
            }
            end_by(number);
        }
        noted = number;
        return TRUE;
    }
    if (noted == 0) {
        noted = number;
    }
    WaitForSingleObject(run_over, INFINITE);
    return TRUE;
}

#else

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the program by the signal, as its default action does. Safe in a
// signal handler.
void end_by(int number) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, number);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    raise(number);
    // Should the signal not end the program after all, the status says it.
    _exit(128 + number);
}

void on_signal(int number) {
    if (number == SIGPIPE) {
        if (noted == 0) {
            noted = SIGPIPE;
        }
        return;
    }
    if (noted != 0 && noted != SIGPIPE) {
        if (removal_set) {
            unlink(removal_path);
        }
        end_by(number);
    }
    noted = number;
}

void take(int number, bool keep_ignored) {
    struct sigaction old = {};
    if (sigaction(number, nullptr, &old) != 0 || (keep_ignored && old.sa_handler == SIG_IGN)) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // An interrupted write to the output or a file goes on by itself; the
    // link's waits see the signal and go on waiting.
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

#endif

} // namespace

#if defined(_WIN32)

void interrupt_catch() {
    run_over = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

#else

void interrupt_catch() {
    for (const int number : stop_signals) {
        take(number, true);
    }
    // Taken even when the caller ignores it: a closed output still ends the
    // run cleanly instead of letting it run on unseen.
    take(SIGPIPE, false);
}

#endif

int interrupt_signal() {
    return noted;
}

const char *interrupt_name() {
    switch (noted) {
#if defined(_WIN32)
    case SIGINT:
        return "Ctrl-C";
    case SIGBREAK:
        return "Ctrl-Break";
    case console_closed:
        return "the console's closing";
#else
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGPIPE:
        return "SIGPIPE (the output was closed)";
#endif
    default:
        return "";
    }
}

void interrupt_report(const char *format, ...) {
    if (noted == 0 || reported) {
        return;
    }
    reported = true;
    char where[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(where, sizeof where, format, arguments);
    va_end(arguments);
    message_error("Stopped by %s %s", interrupt_name(), where);
}

void interrupt_remove_at_exit(const char *path) {
    removal_set = 0;
    if (path == nullptr || strlen(path) >= sizeof removal_path) {
        return;
    }
    memcpy(removal_path, path, strlen(path) + 1);
    removal_set = 1;
}

void interrupt_end() {
    const int number = noted;
    if (number == 0) {
        return;
    }
    fflush(stdout);
    fflush(stderr);
#if defined(_WIN32)
    SetEvent(run_over);
#endif
    end_by(number);
}
