#include "programmer/isp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "programmer/decimal.h"
#include "programmer/lpc_control.h"
#include "programmer/messages.h"

const char *const lpc_status_names[LPC_STATUS_COUNT] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
};

namespace {

// Leaves the reply text: the line without its carriage return and line feed,
// or nothing when there is no whole line end to cut.
void cut_line_end(char *buffer, int count) {
    buffer[count >= 2 ? count - 2 : 0] = '\0';
}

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

constexpr open_failure open_failures[] = {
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

void print_open_failure(int error) {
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

void print_handshake_hints(const lpc_target *target) {
    if (target->control != 0) {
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

// What to do about a status that the user can do something about.
struct status_hint {
    int code;
    const char *hint;
};

constexpr const char *use_flash = "Flash must be erased and its sectors prepared before a copy: "
                                  "-write does neither; -flash does both.";

constexpr status_hint status_hints[] = {
    {8, use_flash},
    {9, use_flash},
    {19, "The chip's code read protection refuses this command: erase the whole flash with "
         "-erase, then reset the chip."},
};

void print_status_hint(int code) {
    for (const status_hint &entry : status_hints) {
        if (entry.code == code) {
            message_hint("%s", entry.hint);
        }
    }
}

struct sync_step {
    const char *bytes;
    size_t length;
    bool echoed; // the chip repeats the line before it answers
    const char *reply;
    const char *mismatch;
};

constexpr sync_step sync_steps[] = {
    {"?", 1, false, "Synchronized", "Error: Cannot synchronize.  Try resetting chip."},
    {"Synchronized\r\n", 14, true, "OK",
     "Error: Cannot synchronize (No sync OK).  Try resetting chip."},
    {"10000\r\n", 7, true, "OK", "Error: Cannot synchronize (No freq OK).  Try resetting chip."},
    {"A 0\r\n", 5, true, "0", "Error: Cannot synchronize (No echo OK).  Try resetting chip."},
};
constexpr const sync_step &opening_step = sync_steps[0];
constexpr const sync_step &echo_step = sync_steps[3];

// The boot ROM's autobaud can miss a "?", so it is sent a few times. A chip
// that answers at all does so within milliseconds; the first wait is longer
// so that a slow answer to it is not taken for a miss.
constexpr int sync_waits_ms[] = {250, 100, 100};
// How long a chip in command mode may take to answer the end of the line.
constexpr int probe_wait_ms = 250;

// Lines still arriving from an earlier run are gone after this much silence.
constexpr int stale_quiet_ms = 20;
constexpr int stale_limit_ms = 500;

// A chip left in ISP command mode by an earlier run takes "?" as the start of
// a command line: it stays silent, or echoes it, until the line ends.
enum sync_answer { ANSWER_LINE, ANSWER_NONE, ANSWER_ECHO, ANSWER_NOISE, ANSWER_SEND_FAILED };

bool only_question_marks(const char *text) {
    return text[strspn(text, "?")] == '\0';
}

// Reads one line, waiting at most wait_ms for each byte. The buffer is
// cleared first, so that what arrived before a time-out can be looked at.
int read_line_within(serial_port *port, char *buffer, int wait_ms) {
    const int saved = port->timeout_ms;
    if (saved <= 0 || saved > wait_ms) {
        port->timeout_ms = wait_ms;
    }
    memset(buffer, 0, LPC_REPLY_BUFFER_SIZE);
    const int count = serial_read_line(port, buffer, LPC_REPLY_CAPACITY);
    port->timeout_ms = saved;
    return count;
}

// What lpc_read_reply does with a line it has read.
void take_reply(const serial_port *port, char *buffer, int count) {
    if (count == LPC_REPLY_CAPACITY) {
        message_fixed("Error: read error(128)\n");
        return;
    }
    // The trace must not hide why a read failed.
    const int error = errno;
    cut_line_end(buffer, count);
    lpc_trace(port, "buffer='%s'\n", buffer);
    errno = error;
}

// Sends "?" until the chip answers with a line, echoes it, or the attempts run
// out. A line, whole or not, is left in buffer with its count in *count.
sync_answer open_dialogue(serial_port *port, char *buffer, int *count) {
    for (const int wait_ms : sync_waits_ms) {
        if (serial_send(port, opening_step.bytes, opening_step.length, 1) < 0) {
            return ANSWER_SEND_FAILED;
        }
        *count = read_line_within(port, buffer, wait_ms);
        if (*count >= 0) {
            return ANSWER_LINE;
        }
        if (buffer[0] != '\0') {
            return only_question_marks(buffer) ? ANSWER_ECHO : ANSWER_NOISE;
        }
    }
    return ANSWER_NONE;
}

int fail_step(const sync_step &step) {
    printf("%s\n", step.mismatch);
    return -1;
}

bool is_echo_off_echo(const char *text) {
    return strcmp(text, "A 0") == 0;
}

// Reads the chip's answer to a line, passing over up to echo_lines lines that
// is_echo takes for the line's echo, and reports it as lpc_read_reply does.
void read_past_echo(serial_port *port, char *buffer, int wait_ms, bool (*is_echo)(const char *),
                    int echo_lines) {
    for (int line = 0;; ++line) {
        const int count = read_line_within(port, buffer, wait_ms);
        if (count < 0 || count == LPC_REPLY_CAPACITY || line == echo_lines) {
            take_reply(port, buffer, count);
            return;
        }
        cut_line_end(buffer, count);
        if (!is_echo(buffer)) {
            lpc_trace(port, "buffer='%s'\n", buffer);
            return;
        }
    }
}

// The chip is in command mode: ends the pending line of "?" and expects the
// chip's status for it, after the line's echo if echo is on (the line end
// alone, or the whole line). Then switches echo off, as the handshake's last
// step does.
int resume_command_mode(serial_port *port, char *buffer) {
    if (serial_send(port, "\r\n", 2, 1) < 0) {
        return -1;
    }
    read_past_echo(port, buffer, probe_wait_ms, only_question_marks, 2);
    // INVALID_COMMAND for the line of "?", or another code when an earlier run
    // left part of a command line behind.
    if (!lpc_is_status(buffer, "")) {
        return fail_step(opening_step);
    }
    if (port->quiet != 1) {
        message_note("The chip was still in ISP command mode; carrying on without a reset.");
    }
    if (serial_send(port, echo_step.bytes, echo_step.length, 1) < 0) {
        return -1;
    }
    read_past_echo(port, buffer, port->timeout_ms, is_echo_off_echo, 1);
    return strcmp(buffer, echo_step.reply) == 0 ? 0 : fail_step(echo_step);
}

} // namespace

void lpc_trace(const serial_port *port, const char *format, ...) {
    if (port->quiet == 1) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
}

const char *lpc_status_name(int code) {
    return code >= 0 && code < LPC_STATUS_COUNT ? lpc_status_names[code] : "???";
}

bool lpc_is_status(const char *text, const char *rest) {
    const size_t digits = strspn(text, "0123456789");
    return digits > 0 && digits <= 2 && decimal_value(text) < LPC_STATUS_COUNT &&
           strcmp(text + digits, rest) == 0;
}

const char *lpc_link_failure(int error) {
    if (error == ETIMEDOUT) {
        return "timed out";
    }
    if (error == EIO) {
        return "the device hung up";
    }
    return strerror(error);
}

int lpc_open(serial_port *port, const lpc_target *target) {
    port->baud = target->baud;
    port->modem = target->modem;
    if (target->quiet != 0) {
        port->quiet = 1;
    }
    if (serial_open(port, target->path) != 0) {
        const int error = errno;
        printf("Error: Cannot open serial port %s\n", target->path);
        print_open_failure(error);
        return -1;
    }
    // Opening raised DTR and RTS, which holds a board wired to them in reset.
    // A device without these lines has nothing to release.
    lpc_control_idle(port, target);
    return 0;
}

int lpc_connect(serial_port *port, const lpc_target *target) {
    if (lpc_open(port, target) != 0) {
        return -1;
    }
    if (lpc_control_enter_isp(port, target) != 0) {
        serial_close(port);
        return -1;
    }
    if (lpc_synchronize(port) != 0) {
        print_handshake_hints(target);
        serial_close(port);
        return -1;
    }
    return 0;
}

void lpc_close(serial_port *port, const lpc_target *target, int result) {
    if (result == 0 && target->hand_over != nullptr && port->fd != 0) {
        *target->hand_over = *port;
        port->fd = 0;
        return;
    }
    serial_close(port);
}

int lpc_synchronize(serial_port *port) {
    // A chip may still be sending lines that an earlier run left unread (the
    // unique ID's last words, say); they would be taken for the answer to "?".
    serial_drain_input(port, stale_quiet_ms, stale_limit_ms);
    char buffer[LPC_REPLY_BUFFER_SIZE];
    int count = -1;
    const sync_answer answer = open_dialogue(port, buffer, &count);
    if (answer == ANSWER_SEND_FAILED) {
        return -1;
    }
    if (answer == ANSWER_NONE || answer == ANSWER_ECHO) {
        return resume_command_mode(port, buffer);
    }
    take_reply(port, buffer, count);
    if (strcmp(buffer, opening_step.reply) != 0) {
        return fail_step(opening_step);
    }
    for (const sync_step &step : sync_steps) {
        if (&step == &opening_step) {
            continue;
        }
        if (serial_send(port, step.bytes, step.length, 1) < 0) {
            return -1;
        }
        if (step.echoed) {
            serial_read_line(port, buffer, LPC_REPLY_CAPACITY);
        }
        lpc_read_reply(port, buffer);
        if (strcmp(buffer, step.reply) != 0) {
            return fail_step(step);
        }
    }
    return 0;
}

int lpc_send_command(serial_port *port, const char *command) {
    int code = 0;
    return lpc_send_command_code(port, command, &code);
}

int lpc_send_command_code(serial_port *port, const char *command, int *status) {
    *status = -1;
    lpc_trace(port, "lpc_send_command command='%s'\n", command);
    const std::string line = std::string(command) + "\r\n";
    if (serial_send(port, line.data(), line.size(), 1) < 0) {
        message_fixed("Error: serial port problem\n");
        message_hint("The adapter stopped taking data: check that it is still plugged in.");
        return -1;
    }
    char buffer[LPC_REPLY_BUFFER_SIZE];
    const int count = serial_read_line(port, buffer, LPC_REPLY_CAPACITY);
    const int read_error = errno;
    if (count == LPC_REPLY_CAPACITY) {
        message_fixed("Error: read error (128)\n");
        return -1;
    }
    cut_line_end(buffer, count);
    const int code = static_cast<int32_t>(decimal_value(buffer));
    const char *name = lpc_status_name(code);
    lpc_trace(port, "buffer='%s'  %s (%d)\n", buffer, name, code);
    if (lpc_is_status(buffer, "")) {
        *status = code;
    }
    if (strcmp(buffer, "0") == 0) {
        return 0;
    }
    message_fixed("Error: lpc_send_command(%s) error status='%s' %s (%d).\n", command, buffer, name,
                  code);
    if (count < 0) {
        message_hint("No reply from the chip (%s): check that it is powered, connected and still "
                     "in ISP mode.",
                     lpc_link_failure(read_error));
    } else {
        print_status_hint(code);
    }
    return -1;
}

int lpc_send_commandf(serial_port *port, const char *format, ...) {
    char command[64];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(command, sizeof command, format, arguments);
    va_end(arguments);
    return lpc_send_command(port, command);
}

int lpc_read_reply(serial_port *port, char *buffer) {
    const int count = serial_read_line(port, buffer, LPC_REPLY_CAPACITY);
    take_reply(port, buffer, count);
    return count;
}
