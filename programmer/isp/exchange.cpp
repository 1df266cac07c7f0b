#include "programmer/isp/exchange.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "programmer/base/decimal.h"
#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/isp/reply_line.h"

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

int lpc_wire_ms(const serial_port *port, size_t bytes) {
    const long long baud = port->baud > 0 ? port->baud : SERIAL_DEFAULT_BAUD;
    return static_cast<int>(
        (static_cast<long long>(bytes) * LPC_UART_FRAME_BITS * 1000 + baud - 1) / baud);
}

std::string lpc_shown(const char *bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 32 && byte < 127) {
            text += static_cast<char>(byte);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

std::string lpc_shown_reply(const char *buffer, int count) {
    if (count == LPC_REPLY_CAPACITY) {
        return lpc_shown(buffer, static_cast<size_t>(count));
    }
    return lpc_shown(buffer, count >= 2 ? static_cast<size_t>(count - 2) : 0);
}

const char *lpc_status_name(int code) {
    return code >= 0 && code < LPC_STATUS_COUNT ? lpc_status_names[code] : "???";
}

bool lpc_is_status(const char *text, const char *rest) {
    const size_t digits = strspn(text, "0123456789");
    return digits > 0 && digits <= 2 && decimal_value(text) < LPC_STATUS_COUNT &&
           strcmp(text + digits, rest) == 0;
}

void lpc_cut_line_end(char *buffer, int count) {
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
    lpc_trace(port, "buffer='%s'\n", lpc_shown_reply(buffer, count).c_str());
    errno = error;
}

namespace {

// A refusal as the chip writes it: a code from 1 to 19, without leading zeros.
bool is_refusal(const char *text) {
    const uint32_t code = decimal_value(text);
    return code > 0 && code < LPC_STATUS_COUNT && text == std::to_string(code);
}

// lpc_exchange with the line ended by line_end, except for a reply of
// exactly `refusal` (-1: none): that is traced like any status and returned
// as LPC_STATUS_REFUSED, with no error line or hint.
lpc_status exchange(serial_port *port, const char *command, const char *line_end, int refusal,
                    int *code_answered) {
    int unused = 0;
    int *answered = code_answered != nullptr ? code_answered : &unused;
    *answered = -1;
    // Once the run is to stop, nothing new is asked of the chip.
    if (interrupt_signal() != 0) {
        interrupt_report("before the command '%s'", command);
        return LPC_STATUS_NONE;
    }
    lpc_trace(port, "lpc_send_command command='%s'\n", command);
    const std::string line = std::string(command) + line_end;
    if (serial_send(port, line.data(), line.size(), 1) < 0) {
        message_fixed("Error: serial port problem\n");
        message_send_failure();
        return LPC_STATUS_NONE;
    }
    char buffer[LPC_REPLY_BUFFER_SIZE];
    const int count = lpc_read_line(port, buffer, LPC_REPLY_CAPACITY);
    const int read_error = errno;
    if (count == LPC_REPLY_CAPACITY) {
        message_fixed("Error: read error (128)\n");
        // The rest of the line must not pass for what follows it.
        if (buffer[count - 1] != '\n' && lpc_skip_line(port) != 0) {
            return LPC_STATUS_NONE;
        }
        return LPC_STATUS_GARBLED;
    }
    lpc_cut_line_end(buffer, count);
    const int code = static_cast<int32_t>(decimal_value(buffer));
    const char *name = lpc_status_name(code);
    const std::string shown = lpc_shown_reply(buffer, count);
    lpc_trace(port, "buffer='%s'  %s (%d)\n", shown.c_str(), name, code);
    if (lpc_is_status(buffer, "")) {
        *answered = code;
    }
    if (strcmp(buffer, "0") == 0) {
        return LPC_STATUS_ACCEPTED;
    }
    if (refusal >= 0 && buffer == std::to_string(refusal)) {
        return LPC_STATUS_REFUSED;
    }
    message_fixed("Error: lpc_send_command(%s) error status='%s' %s (%d).\n", command,
                  shown.c_str(), name, code);
    if (count < 0) {
        message_no_reply(read_error);
        return LPC_STATUS_NONE;
    }
    message_status_hint(code);
    return is_refusal(buffer) ? LPC_STATUS_REFUSED : LPC_STATUS_GARBLED;
}

} // namespace

lpc_status lpc_exchange(serial_port *port, const char *command, int *code_answered) {
    return exchange(port, command, "\r\n", -1, code_answered);
}

lpc_status lpc_exchange_lf(serial_port *port, const char *command) {
    return exchange(port, command, "\n", -1, nullptr);
}

int lpc_send_command_refusable(serial_port *port, const char *command, int refusal,
                               int *code_answered) {
    int code = -1;
    const lpc_status status = exchange(port, command, "\r\n", refusal, &code);
    if (code_answered != nullptr) {
        *code_answered = code;
    }
    if (status == LPC_STATUS_ACCEPTED) {
        return 0;
    }
    return status == LPC_STATUS_REFUSED && code == refusal ? refusal : -1;
}

lpc_status lpc_exchangef(serial_port *port, const char *format, ...) {
    char command[64];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(command, sizeof command, format, arguments);
    va_end(arguments);
    return lpc_exchange(port, command);
}

int lpc_send_command(serial_port *port, const char *command) {
    return lpc_exchange(port, command) == LPC_STATUS_ACCEPTED ? 0 : -1;
}

int lpc_skip_line(serial_port *port) {
    constexpr int most_buffers = 8;
    char buffer[LPC_REPLY_BUFFER_SIZE];
    for (int part = 0; part < most_buffers; ++part) {
        const int count = lpc_read_line(port, buffer, LPC_REPLY_CAPACITY);
        if (count < 0) {
            return -1;
        }
        if (buffer[count - 1] == '\n') {
            return 0;
        }
    }
    return -1;
}

int lpc_read_reply(serial_port *port, char *buffer) {
    const int count = lpc_read_line(port, buffer, LPC_REPLY_CAPACITY);
    lpc_take_reply(port, buffer, count);
    return count;
}
