#include "programmer/isp/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "common/lpc_facts.h"
#include "programmer/base/decimal.h"
#include "programmer/base/messages.h"
#include "programmer/isp/exchange.h"
#include "programmer/isp/transfer.h"

namespace {

// The chip takes about 100 ms to erase a sector; the wait is a hang guard,
// erase_wait_ms at the default answer time-out.
constexpr int erase_wait_ms = 3000;
constexpr int erase_wait_ms_per_sector = 400;

// Reads one number line. A missing or over-long line still gives the number
// of what is in the buffer, and marks the answer as damaged.
uint32_t read_number(serial_port *port, lpc_answer *answer) {
    char buffer[LPC_REPLY_BUFFER_SIZE];
    const int count = lpc_read_reply(port, buffer);
    if (count < 2 || count == LPC_REPLY_CAPACITY) {
        *answer = LPC_ANSWER_DAMAGED;
    }
    return decimal_value(buffer);
}

// Sends command and reads one number line into each of numbers.
lpc_answer numbers_of(serial_port *port, const char *command,
                      std::initializer_list<uint32_t *> numbers) {
    if (lpc_send_command(port, command) != 0) {
        return LPC_ANSWER_REFUSED;
    }
    lpc_answer answer = LPC_ANSWER_WHOLE;
    for (uint32_t *number : numbers) {
        *number = read_number(port, &answer);
    }
    return answer;
}

int accepted(lpc_status status) {
    return status == LPC_STATUS_ACCEPTED ? 0 : -1;
}

} // namespace

lpc_answer lpc_isp_part_id(serial_port *port, uint32_t *id) {
    return numbers_of(port, "J", {id});
}

lpc_answer lpc_isp_boot_version(serial_port *port, uint32_t *major, uint32_t *minor) {
    return numbers_of(port, "K", {major, minor});
}

lpc_answer lpc_isp_unique_id(serial_port *port, uint32_t *first_word) {
    return numbers_of(port, "N", {first_word});
}

lpc_answer lpc_isp_unique_id_words(serial_port *port, uint32_t words[4]) {
    return numbers_of(port, "N", {&words[0], &words[1], &words[2], &words[3]});
}

int lpc_isp_read_identity(serial_port *port, lpc_identity *identity) {
    *identity = {};
    const bool whole = lpc_isp_part_id(port, &identity->part_id) == LPC_ANSWER_WHOLE &&
                       lpc_isp_boot_version(port, &identity->boot_major, &identity->boot_minor) ==
                           LPC_ANSWER_WHOLE &&
                       lpc_isp_unique_id_words(port, identity->uid) == LPC_ANSWER_WHOLE;
    identity->known = whole;
    return whole ? 0 : -1;
}

int lpc_isp_unlock(serial_port *port) {
    return accepted(lpc_exchangef(port, "U %u", LPC_UNLOCK_CODE));
}

int lpc_isp_write(serial_port *port, uint32_t address, uint32_t length) {
    const lpc_status status = lpc_exchangef(port, "W %u %u", address, length);
    if (status == LPC_STATUS_GARBLED) {
        lpc_end_unclear_write(port, length);
    }
    return accepted(status);
}

int lpc_isp_read(serial_port *port, uint32_t address, uint32_t count, int *status) {
    char command[64];
    snprintf(command, sizeof command, "R %u %u", address, count);
    const lpc_status answer = lpc_exchange(port, command, status);
    if (answer == LPC_STATUS_GARBLED) {
        lpc_end_unclear_read(port, count);
    }
    return accepted(answer);
}

int lpc_isp_prepare(serial_port *port, uint32_t first, uint32_t last) {
    return accepted(lpc_exchangef(port, "P %u %u", first, last));
}

int lpc_isp_erase(serial_port *port, uint32_t first, uint32_t last) {
    const int saved = port->timeout_ms;
    port->timeout_ms = serial_share_ms(port, erase_wait_ms) +
                       erase_wait_ms_per_sector * static_cast<int>(last - first + 1);
    const int result = accepted(lpc_exchangef(port, "E %u %u", first, last));
    port->timeout_ms = saved;
    return result;
}

int lpc_isp_copy(serial_port *port, uint32_t flash, uint32_t ram, uint32_t count) {
    return accepted(lpc_exchangef(port, "C %u %u %u", flash, ram, count));
}

int lpc_isp_compare(serial_port *port, uint32_t first, uint32_t second, uint32_t count) {
    char command[64];
    snprintf(command, sizeof command, "M %u %u %u", first, second, count);
    int code = -1;
    const int result =
        lpc_send_command_refusable(port, command, LPC_CODE_READ_PROTECTION_ENABLED, &code);
    // The offset of the first difference follows on a line of its own.
    if (code == LPC_COMPARE_ERROR) {
        lpc_skip_line(port);
    }
    return result;
}

int lpc_isp_probe_read_protection(serial_port *port) {
    return lpc_isp_compare(port, LPC_BOOT_VECTORS_SIZE, LPC_BOOT_VECTORS_SIZE, sizeof(uint32_t));
}

int lpc_isp_go(serial_port *port, int32_t address) {
    // What the code sends, right after the status, goes and comes as it is,
    // DC1 and DC3 included.
    if (serial_set_xon_xoff(port, false) != 0) {
        message_error("Cannot set up the serial link for the code (%s)", strerror(errno));
        return -1;
    }
    const std::string go = "G " + std::to_string(address) + " T";
    return accepted(lpc_exchange_lf(port, go.c_str()));
}
