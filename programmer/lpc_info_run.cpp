#include "programmer/lpc_info_run.h"

#include <cstdio>

#include "programmer/decimal.h"
#include "programmer/isp.h"
#include "programmer/lpc_parts.h"
#include "programmer/serial.h"

namespace {

// Reads one data line as a decimal word. A missing or over-long line still
// gives the number of what is in the buffer, and marks the run as failed.
uint32_t read_number(serial_port *port, int *failed) {
    char buffer[LPC_REPLY_BUFFER_SIZE];
    const int count = lpc_read_reply(port, buffer);
    if (count < 2 || count == LPC_REPLY_CAPACITY) {
        *failed = 1;
    }
    return decimal_value(buffer);
}

int show_identity(serial_port *port) {
    int failed = 0;
    if (lpc_send_command(port, "J") != 0) {
        return -1;
    }
    const uint32_t id = read_number(port, &failed);
    printf("Part: %08x", id);
    const lpc_part *part = lpc_find_part(id);
    if (part != nullptr) {
        printf(" (%s)\n", part->name);
    } else {
        printf(" (Unknown)\n\n");
    }

    if (lpc_send_command(port, "K") != 0) {
        return -1;
    }
    // The first line is the number before the point, the second the one after it.
    const int major = static_cast<int32_t>(read_number(port, &failed));
    const int minor = static_cast<int32_t>(read_number(port, &failed));
    printf("Boot code version: %d.%d\n", major, minor);

    if (lpc_send_command(port, "N") != 0) {
        return -1;
    }
    printf("UART ISP UID: 0x%08x\n", read_number(port, &failed));
    return failed ? -1 : 0;
}

} // namespace

int lpc_start_code(serial_port *port, int32_t address) {
    if (lpc_send_command(port, LPC_UNLOCK_COMMAND) != 0) {
        return -1;
    }
    return lpc_send_commandf(port, "G %d T", address);
}

int lpc_info(const lpc_target *target) {
    serial_port port = {};
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    const int result = show_identity(&port);
    lpc_close(&port, target, result);
    return result;
}

int lpc_run(const lpc_target *target, int32_t address) {
    serial_port port = {};
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    // Once the chip has accepted the Go command the code runs; a reset now
    // would restart it from the vector table instead of the address asked for.
    const int result = lpc_start_code(&port, address);
    lpc_close(&port, target, result);
    return result;
}
