#include "programmer/isp/link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/isp/commands.h"
#include "programmer/isp/control.h"
#include "programmer/isp/handshake.h"

namespace {

void report_open_failure(const lpc_target *target, int error) {
    message_fixed_error("Error: Cannot open serial port %s\n", target->path);
    message_open_failure(error);
}

} // namespace

int lpc_open(serial_port *port, const lpc_target *target) {
    if (interrupt_signal() != 0) {
        interrupt_report("before the port was opened");
        return -1;
    }
    port->baud = target->baud;
    port->timeout_ms = target->timeout_ms;
    port->answer_timeout_ms = target->timeout_ms;
    port->modem = target->modem;
    port->stream = target->stream;
    if (target->quiet) {
        port->quiet = true;
    }
    if (serial_open(port, target->path) != 0) {
        report_open_failure(target, errno);
        return -1;
    }
    if (target->verbose && port->latency == SERIAL_LATENCY_REFUSED) {
        message_note("The driver of %s keeps its own latency (%s): every answer may wait for it.",
                     target->path, strerror(port->latency_error));
    } else if (target->verbose && port->latency == SERIAL_LATENCY_LOW) {
        message_note("The driver of %s hands on what the adapter receives at once (low latency).",
                     target->path);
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
    const lpc_handshake_waits waits = target->handshake_waits != nullptr
                                          ? *target->handshake_waits
                                          : lpc_handshake_waits_of(port);
    const int errors_before = message_errors_printed();
    if (lpc_synchronize_or_recover(port, &waits, target->recover) != 0) {
        // A network server that closed the link at once, before the
        // handshake said anything: the port is busy, or the server cannot
        // reach its device.
        if ((errno == EBUSY || errno == ECONNRESET) && message_errors_printed() == errors_before) {
            report_open_failure(target, errno);
            serial_close(port);
            return -1;
        }
        message_handshake_hints(target->control);
        serial_close(port);
        return -1;
    }
    // A report's identity is a record, not a reason to fail the command, and
    // no part of the command's own trace.
    if (target->identity != nullptr) {
        const bool quiet = port->quiet;
        port->quiet = true;
        lpc_isp_read_identity(port, target->identity);
        port->quiet = quiet;
    }
    return 0;
}

void lpc_close(serial_port *port, serial_port *hand_over, int result) {
    if (result == 0 && hand_over != nullptr && port->fd != 0) {
        *hand_over = *port;
        port->fd = 0;
        return;
    }
    serial_close(port);
}
