#include "programmer/isp/reply_line.h"

#include "common/lpc_facts.h"

namespace {

bool is_flow_control(char byte) {
    return byte == LPC_XON || byte == LPC_XOFF;
}

// Reads the next byte that is not XON or XOFF. 0 or -1.
int read_byte(serial_port *port, char *byte, int timeout_ms) {
    do {
        if (serial_read(port, byte, 1, timeout_ms) != 0) {
            return -1;
        }
    } while (is_flow_control(*byte));
    return 0;
}

// The first line that holds text ended with `end`: a CR followed by LF at
// once is the CR LF of most ROMs, a CR alone a ROM that sends no LF. A byte
// other than LF right after that CR is lost; the ROM sends nothing before the
// host answers this line.
char learn_line_end(serial_port *port, char end) {
    if (end == '\r') {
        char next = 0;
        if (read_byte(port, &next, serial_share_ms(port, LPC_LINE_END_WAIT_MS)) != 0 ||
            next != '\n') {
            return '\r';
        }
    }
    return '\n';
}

// Ends the text of count bytes with CR LF, as far as the capacity allows.
int end_line(char *buffer, int count, int capacity) {
    if (count == 0) {
        buffer[0] = '\n';
        buffer[1] = '\0';
        return 1;
    }
    if (count + 2 > capacity) {
        buffer[capacity - 1] = '\n';
        buffer[capacity] = '\0';
        return capacity;
    }
    buffer[count] = '\r';
    buffer[count + 1] = '\n';
    buffer[count + 2] = '\0';
    return count + 2;
}

} // namespace

int lpc_read_line(serial_port *port, char *buffer, int capacity) {
    const int timeout_ms = serial_timeout_ms(port);
    int count = 0;
    for (;;) {
        char byte = 0;
        if (read_byte(port, &byte, timeout_ms) != 0) {
            return -1;
        }
        const bool line_break = byte == '\r' || byte == '\n';
        const char end = port->isp_line_end;
        if (end == 0 && line_break) {
            if (count == 0) {
                continue;
            }
            port->isp_line_end = learn_line_end(port, byte);
            return end_line(buffer, count, capacity);
        }
        if (byte == end) {
            if (end == '\n' && count > 0 && buffer[count - 1] == '\r') {
                --count; // CR LF
            }
            return end_line(buffer, count, capacity);
        }
        if (line_break && count == 0) {
            continue; // the LF of a CR LF, or the CR of an LF CR, that ended the last line
        }
        buffer[count++] = byte;
        if (count == capacity) {
            buffer[count] = '\0';
            return capacity;
        }
    }
}
