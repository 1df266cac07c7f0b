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

// The first line that holds text ended with `end`. A CR may be the start of
// a CR LF: the next byte tells (see lpc_read_line_from), so that no byte has
// to be waited for, nor read ahead, here.
void learn_line_end(serial_port *port, char end) {
    port->isp_line_end = end;
    port->isp_line_end_unsure = end == '\r';
}

} // namespace

int lpc_read_line_from(serial_port *port, char *buffer, int capacity, int first_byte_ms) {
    const int timeout_ms = serial_timeout_ms(port);
    int wait_ms = first_byte_ms;
    int count = 0;
    for (;;) {
        char byte = 0;
        if (read_byte(port, &byte, wait_ms) != 0) {
            return -1;
        }
        wait_ms = timeout_ms;
        if (port->isp_line_end_unsure) {
            port->isp_line_end_unsure = false;
            if (byte == '\n') {
                port->isp_line_end = '\n'; // the first line ended in CR LF
                continue;
            }
        }
        const bool line_break = byte == '\r' || byte == '\n';
        const char end = port->isp_line_end;
        if (!line_break) {
            port->isp_echo_leftover = false;
        }
        if (port->isp_echo || end == 0) {
            if (!line_break) {
                buffer[count++] = byte;
            } else if (count > 0) {
                if (!port->isp_echo) {
                    learn_line_end(port, byte);
                }
                return end_line(buffer, count, capacity);
            }
        } else if (byte == end && !(port->isp_echo_leftover && count == 0)) {
            if (end == '\n' && count > 0 && buffer[count - 1] == '\r') {
                --count; // CR LF
            }
            return end_line(buffer, count, capacity);
        } else if (!line_break || count > 0) {
            // A CR or LF inside the text stays, as a CR LF ROM's line holds
            // it; one that starts a line is the rest of the last line's end,
            // or of an echo's.
            buffer[count++] = byte;
        }
        if (count == capacity) {
            buffer[count] = '\0';
            return capacity;
        }
    }
}

int lpc_read_line(serial_port *port, char *buffer, int capacity) {
    return lpc_read_line_from(port, buffer, capacity, serial_timeout_ms(port));
}
