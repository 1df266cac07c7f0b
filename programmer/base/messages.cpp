#include "programmer/base/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/lpc_facts.h"

namespace {

bool line_held = false;
int errors_printed = 0;
std::string last_error;

void end_held_line() {
    if (line_held) {
        fputc('\n', stdout);
        line_held = false;
    }
}

// Writes the prefix, the formatted text and a line feed in one piece. Standard
// output goes first, so that where both streams share a screen or a file each
// line still follows the one it is about.
void write_line(const char *prefix, const char *format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = prefix;
    if (length > 0) {
        const size_t start = line.size();
        line.resize(start + static_cast<size_t>(length) + 1);
        vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, arguments);
        line.resize(start + static_cast<size_t>(length));
    }
    if (std::strcmp(prefix, "Error: ") == 0) {
        last_error = line;
    }
    line += '\n';
    end_held_line();
    fflush(stdout);
    fwrite(line.data(), 1, line.size(), stderr);
}

// Prints a fixed line of standard output; an "Error" line is remembered as
// the last error.
void write_fixed(const char *format, va_list arguments) {
    end_held_line();
    va_list copy;
    va_copy(copy, arguments);
    char text[512];
    vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (std::strncmp(text, "Error", 5) == 0) {
        last_error.assign(text, strcspn(text, "\n"));
    }
    vprintf(format, arguments);
}

} // namespace

void message_error(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line(errors_printed++ == 0 ? "Error: " : "  ", format, arguments);
    va_end(arguments);
}

void message_new_run() {
    errors_printed = 0;
}

int message_errors_printed() {
    return errors_printed;
}

void message_hint(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line("  ", format, arguments);
    va_end(arguments);
}

void message_warning(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line("Warning: ", format, arguments);
    va_end(arguments);
}

void message_note(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line("", format, arguments);
    va_end(arguments);
}

void message_fixed_error(const char *format, ...) {
    ++errors_printed;
    va_list arguments;
    va_start(arguments, format);
    write_fixed(format, arguments);
    va_end(arguments);
}

void message_fixed(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_fixed(format, arguments);
    va_end(arguments);
}

const char *message_last_error() {
    return last_error.c_str();
}

void message_hold_line() {
    line_held = true;
}

void message_end_held_line() {
    end_held_line();
}

const char *message_link_failure(int error) {
    if (error == ETIMEDOUT) {
        return "timed out";
    }
    if (error == EIO) {
        return "the device hung up";
    }
    if (error == ECONNRESET) {
        return "the network connection was lost";
    }
    return strerror(error);
}

namespace {

// Why an open failed, in the user's terms, and what to do about it.
struct open_failure {
    int error;
    const char *reason; // nullptr: the system's text for the error
    const char *advice;
};

constexpr const char *plug_in = "check that the serial adapter is plugged in, or name its device "
                                "with -port";
constexpr const char *ask_access =
    "ask for access to the device (often membership of its group, such as dialout)";
constexpr const char *not_serial = "name the serial adapter's device with -port";

constexpr const char *check_server = "check the host and port in -port, and that the server "
                                     "(such as ser2net) serves the board's port there";

constexpr open_failure open_failures[] = {
    {EDESTADDRREQ, "Not a network port",
     "write -port rfc2217://HOST:PORT or socket://HOST:PORT, an IPv6 address in brackets"},
    {EADDRNOTAVAIL, "Unknown host", check_server},
    {ECONNREFUSED, "Connection refused", check_server},
    {ETIMEDOUT, "No answer in time", check_server},
    {EHOSTUNREACH, nullptr, check_server},
    {ENETUNREACH, nullptr, check_server},
    {ECONNRESET, "The server closed the connection",
     "check the server's log: it may not reach the board's device"},
    {EPROTONOSUPPORT, "The server refused the Telnet options of RFC 2217",
     "serve the port with ser2net's telnet(rfc2217) accepter, or name a raw TCP port "
     "socket://HOST:PORT"},
    {EAFNOSUPPORT, "Network ports are not supported on Windows yet",
     "name a COM port with -port, or run lorva_prog on Linux for rfc2217:// and socket://"},
    {ENOENT, nullptr, plug_in},
    {ENODEV, nullptr, plug_in},
    {ENXIO, nullptr, plug_in},
    {EBUSY, "Device busy", "another program has it open"},
    {EACCES, nullptr, ask_access},
    {EPERM, nullptr, ask_access},
    {ENOTTY, "Not a serial device", not_serial},
    {EISDIR, "Not a serial device", not_serial},
    {EINVAL, nullptr, "the device refused the line settings; try another rate with -baud"},
};

// What to do about a status that the user can do something about.
struct status_hint {
    int code;
    const char *hint;
};

constexpr const char *use_flash = "Flash must be erased and its sectors prepared before a copy: "
                                  "-write does neither; -flash does both.";

constexpr status_hint status_hints[] = {
    {LPC_SECTOR_NOT_BLANK, use_flash},
    {LPC_SECTOR_NOT_PREPARED, use_flash},
    {LPC_CODE_READ_PROTECTION_ENABLED, "The chip's code read protection refuses this command: "
                                       "erase the whole flash with -erase, then reset the chip."},
};

} // namespace

void message_open_failure(int error) {
    const char *reason = nullptr;
    const char *advice = "check the serial adapter and the device named with -port";
    for (const open_failure &failure : open_failures) {
        if (failure.error == error) {
            reason = failure.reason;
            advice = failure.advice;
            break;
        }
    }
    message_hint("%s: %s", reason != nullptr ? reason : strerror(error), advice);
}

void message_handshake_hints(bool control) {
    if (control) {
        message_hint("The chip was reset into ISP mode but did not answer: check that DTR "
                     "drives RESET and RTS drives ISP (PIO0_1), or try -control-swap or "
                     "-control-invert.");
    } else {
        message_hint("Start the chip's boot ROM: reset it with ISP (PIO0_1) held low, or use "
                     "-control if the adapter's DTR and RTS drive RESET and ISP.");
    }
    message_hint("Still no answer: check the wiring (adapter TXD to RXD, RXD to TXD, GND) and "
                 "try a lower rate with -baud.");
}

void message_send_failure() {
    message_hint("The adapter stopped taking data: check that it is still plugged in.");
}

void message_no_reply(int error) {
    message_hint("No reply from the chip (%s): check that it is powered, connected and still in "
                 "ISP mode.",
                 message_link_failure(error));
}

void message_status_hint(int code) {
    for (const status_hint &entry : status_hints) {
        if (entry.code == code) {
            message_hint("%s", entry.hint);
        }
    }
}
