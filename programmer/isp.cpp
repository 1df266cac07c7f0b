#include "programmer/isp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "programmer/decimal.h"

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
    printf("  %s: %s\n", reason != nullptr ? reason : strerror(error), advice);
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
    if (serial_open(port, target->path) != 0) {
        const int error = errno;
        printf("Error: Cannot open serial port %s\n", target->path);
        print_open_failure(error);
        return -1;
    }
    return 0;
}

int lpc_connect(serial_port *port, const lpc_target *target) {
    if (lpc_open(port, target) != 0) {
        return -1;
    }
    if (lpc_synchronize(port) != 0) {
        serial_close(port);
        return -1;
    }
    return 0;
}

int lpc_synchronize(serial_port *port) {
    char buffer[LPC_REPLY_BUFFER_SIZE];
    for (const sync_step &step : sync_steps) {
        if (serial_send(port, step.bytes, step.length, 1) < 0) {
            return -1;
        }
        if (step.echoed) {
            serial_read_line(port, buffer, LPC_REPLY_CAPACITY);
        }
        lpc_read_reply(port, buffer);
        if (strcmp(buffer, step.reply) != 0) {
            printf("%s\n", step.mismatch);
            return -1;
        }
    }
    return 0;
}

int lpc_send_command(serial_port *port, const char *command) {
    lpc_trace(port, "lpc_send_command command='%s'\n", command);
    const std::string line = std::string(command) + "\r\n";
    if (serial_send(port, line.data(), line.size(), 1) < 0) {
        printf("Error: serial port problem\n");
        return -1;
    }
    char buffer[LPC_REPLY_BUFFER_SIZE];
    const int count = serial_read_line(port, buffer, LPC_REPLY_CAPACITY);
    const int error = errno;
    if (count == LPC_REPLY_CAPACITY) {
        printf("Error: read error (128)\n");
        return -1;
    }
    cut_line_end(buffer, count);
    const int code = static_cast<int32_t>(decimal_value(buffer));
    const char *name = lpc_status_name(code);
    lpc_trace(port, "buffer='%s'  %s (%d)\n", buffer, name, code);
    if (strcmp(buffer, "0") == 0) {
        return 0;
    }
    printf("Error: lpc_send_command(%s) error status='%s' %s (%d).\n", command, buffer, name, code);
    if (count < 0) {
        printf("  The chip sent no reply (%s)\n", lpc_link_failure(error));
    }
    return -1;
}

int lpc_read_reply(serial_port *port, char *buffer) {
    const int count = serial_read_line(port, buffer, LPC_REPLY_CAPACITY);
    if (count == LPC_REPLY_CAPACITY) {
        printf("Error: read error(128)\n");
        return count;
    }
    // The trace must not hide why a read failed.
    const int error = errno;
    cut_line_end(buffer, count);
    lpc_trace(port, "buffer='%s'\n", buffer);
    errno = error;
    return count;
}
