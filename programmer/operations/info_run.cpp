#include "programmer/operations/info_run.h"

#include <cstdio>

#include "programmer/base/messages.h"
#include "programmer/isp/commands.h"
#include "programmer/isp/handshake.h"
#include "programmer/isp/link.h"
#include "programmer/line/serial.h"
#include "programmer/operations/parts.h"

namespace {

// A number line that is missing or over-long does not stop the report: the
// numbers of what was read are shown, and the run fails in the end.
int show_identity(serial_port *port) {
    uint32_t id = 0;
    lpc_answer answer = lpc_isp_part_id(port, &id);
    if (answer == LPC_ANSWER_REFUSED) {
        return -1;
    }
    bool damaged = answer == LPC_ANSWER_DAMAGED;
    printf("Part: %08x", id);
    const lpc_part *part = lpc_find_part(id);
    if (part != nullptr) {
        printf(" (%s)\n", part->name);
    } else {
        printf(" (Unknown)\n\n");
    }

    uint32_t major = 0;
    uint32_t minor = 0;
    answer = lpc_isp_boot_version(port, &major, &minor);
    if (answer == LPC_ANSWER_REFUSED) {
        return -1;
    }
    damaged = damaged || answer == LPC_ANSWER_DAMAGED;
    printf("Boot code version: %d.%d\n", static_cast<int32_t>(major), static_cast<int32_t>(minor));

    uint32_t unique_id = 0;
    answer = lpc_isp_unique_id(port, &unique_id);
    if (answer == LPC_ANSWER_REFUSED) {
        return -1;
    }
    printf("UART ISP UID: 0x%08x\n", unique_id);
    return damaged || answer == LPC_ANSWER_DAMAGED ? -1 : 0;
}

} // namespace

int lpc_start_code(serial_port *port, int32_t address) {
    if (lpc_isp_unlock(port) != 0 || lpc_isp_go(port, address) != 0) {
        message_error("the chip did not start the code at %d (0x%08x)", address,
                      static_cast<uint32_t>(address));
        return -1;
    }
    return 0;
}

int lpc_info(const lpc_target *target, serial_port *hand_over) {
    serial_port port = {};
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    const int result = show_identity(&port);
    if (result != 0) {
        message_error("the chip did not tell its whole identity (J, K, N)");
    }
    // The unique ID's other words, which show_identity leaves unread, would
    // reach the terminal as if the chip had just said them.
    if (result == 0 && hand_over != nullptr) {
        const lpc_handshake_waits waits = lpc_handshake_waits_of(&port);
        serial_drain_input(&port, waits.stale_quiet_ms, waits.stale_limit_ms);
    }
    lpc_close(&port, hand_over, result);
    return result;
}

int lpc_run(const lpc_target *target, int32_t address, serial_port *hand_over) {
    serial_port port = {};
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    // Once the chip has accepted the Go command the code runs; a reset now
    // would restart it from the vector table instead of the address asked for.
    const int result = lpc_start_code(&port, address);
    lpc_close(&port, hand_over, result);
    return result;
}
