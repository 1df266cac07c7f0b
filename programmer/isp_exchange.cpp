/*
 * Sends one command line to the chip, reads its status line and sorts the outcome into success, an
 * expected refusal or an error. The public senders differ only in what they pass to
 * exchange_command, which does the work; data lines that follow a status are fetched one at a time
 * with lpc_read_reply. The port must therefore be read in that order, status first, or a data line
 * would be judged as a status.
 */
#include "programmer/isp_exchange.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "programmer/decimal.h"
#include "programmer/isp_reply_line.h"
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

void lpc_trace(const serial_port *port, const char *format, ...) {
    if (port->quiet) {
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

// Requiring one or two digits before the value is looked at keeps long digit runs out: "19" is a
// status, while "20", "007" and an empty text are not.
bool lpc_is_status(const char *text, const char *rest) {
    const size_t digits = strspn(text, "0123456789");
    return digits > 0 && digits <= 2 && decimal_value(text) < LPC_STATUS_COUNT &&
           strcmp(text + digits, rest) == 0;
}

void lpc_cut_line_end(char *buffer, int count) {
    // With count 3, "0\r\n" is cut at index 1 and leaves "0". Counts of 1, 0 and -1 all cut at
    // index 0, so a failed read yields an empty string and never an index before the buffer.
    buffer[count >= 2 ? count - 2 : 0] = '\0';
}

void lpc_take_reply(const serial_port *port, char *buffer, int count) {
    if (count == LPC_REPLY_CAPACITY) {
        message_fixed("Error: read error(128)\n");
        return;
    }
    // The trace must not hide why a read failed.
    const int error = errno;
    lpc_cut_line_end(buffer, count);
    lpc_trace(port, "buffer='%s'\n", buffer);
    errno = error;
}

namespace {

// The exchange of lpc_send_command: the status code the chip answered goes
// to *status (-1 when no status line came), and a reply of exactly `refusal`
// (-1: none) is returned as it is.
int exchange_command(serial_port *port, const char *command, int refusal, int *status) {
    *status = -1;
    lpc_trace(port, "lpc_send_command command='%s'\n", command);
    const std::string line = std::string(command) + "\r\n";
    if (serial_send(port, line.data(), line.size(), 1) < 0) {
        message_fixed("Error: serial port problem\n");
        message_send_failure();
        return -1;
    }
    char buffer[LPC_REPLY_BUFFER_SIZE];
    const int count = lpc_read_line(port, buffer, LPC_REPLY_CAPACITY);
    // Saved at once, because the trace below may change errno before message_no_reply needs the
    // reason.
    const int read_error = errno;
    if (count == LPC_REPLY_CAPACITY) {
        message_fixed("Error: read error (128)\n");
        return -1;
    }
    lpc_cut_line_end(buffer, count);
    const int code = static_cast<int32_t>(decimal_value(buffer));
    const char *name = lpc_status_name(code);
    lpc_trace(port, "buffer='%s'  %s (%d)\n", buffer, name, code);
    // An over-long reply has already returned above, so *status stays -1 for it, as it does for
    // text that is no status code.
    if (lpc_is_status(buffer, "")) {
        *status = code;
    }
    // The text is compared, not the number, so a reply such as "00" counts as a status code but
    // not as success.
    if (strcmp(buffer, "0") == 0) {
        return 0;
    }
    if (refusal >= 0 && buffer == std::to_string(refusal)) {
        return refusal;
    }
    message_fixed("Error: lpc_send_command(%s) error status='%s' %s (%d).\n", command, buffer, name,
                  code);
    // A failed read also arrives here, with an empty text that matches neither comparison above;
    // only count still tells it from a reply that came but was not wanted.
    if (count < 0) {
        message_no_reply(read_error);
    } else {
        message_status_hint(code);
    }
    return -1;
}

} // namespace

int lpc_send_command(serial_port *port, const char *command) {
    int code = 0;
    return exchange_command(port, command, -1, &code);
}

int lpc_send_command_code(serial_port *port, const char *command, int *status) {
    return exchange_command(port, command, -1, status);
}

int lpc_send_command_refusable(serial_port *port, const char *command, int refusal) {
    int code = 0;
    return exchange_command(port, command, refusal, &code);
}

int lpc_send_commandf(serial_port *port, const char *format, ...) {
    // Holds 63 characters and the terminator; vsnprintf cuts anything longer, and the shortened
    // command would still be sent.
    char command[64];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(command, sizeof command, format, arguments);
    va_end(arguments);
    return lpc_send_command(port, command);
}

int lpc_read_reply(serial_port *port, char *buffer) {
    const int count = lpc_read_line(port, buffer, LPC_REPLY_CAPACITY);
    lpc_take_reply(port, buffer, count);
    return count;
}
