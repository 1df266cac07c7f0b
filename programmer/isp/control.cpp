#include "programmer/isp/control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "programmer/base/messages.h"

namespace {

enum chip_pin { PIN_RESET, PIN_ISP };

serial_line line_of(const lpc_target *target, chip_pin pin) {
    const bool on_dtr = (pin == PIN_RESET) != target->control_swap;
    return on_dtr ? SERIAL_DTR : SERIAL_RTS;
}

const char *line_name(serial_line line) {
    return line == SERIAL_DTR ? "DTR" : "RTS";
}

// Pulls a pin low or releases it, through whichever line drives it.
int drive(serial_port *port, const lpc_target *target, chip_pin pin, bool low) {
    const int asserted = low != target->control_invert;
    return line_of(target, pin) == SERIAL_DTR ? serial_set_dtr(port, asserted)
                                              : serial_set_rts(port, asserted);
}

struct pin_step {
    chip_pin pin;
    bool low;
    int wait_ms; // after the change
};

int play(serial_port *port, const lpc_target *target, const pin_step *steps, size_t count) {
    for (size_t index = 0; index < count; ++index) {
        if (drive(port, target, steps[index].pin, steps[index].low) != 0) {
            return -1;
        }
        if (steps[index].wait_ms > 0) {
            serial_wait(port, steps[index].wait_ms);
        }
    }
    return 0;
}

// A sequence that control plays, and what to do by hand when it cannot.
struct control_sequence {
    const char *what;
    const pin_step *steps;
    size_t count;
    const char *by_hand;
};

// Plays a sequence for control and says what it does, also on a quiet port
// (but not for a quiet target).
int control(serial_port *port, const lpc_target *target, const control_sequence &sequence) {
    if (!target->control) {
        return 0;
    }
    if (!target->quiet) {
        message_note("Resetting the chip %s (RESET on %s, ISP on %s)", sequence.what,
                     line_name(line_of(target, PIN_RESET)), line_name(line_of(target, PIN_ISP)));
    }
    if (play(port, target, sequence.steps, sequence.count) != 0) {
        message_error("Cannot set the modem-control lines (DTR, RTS) of %s: %s", target->path,
                      strerror(errno));
        message_hint("%s", sequence.by_hand);
        return -1;
    }
    return 0;
}

constexpr pin_step enter_isp_steps[] = {
    {PIN_ISP, true, 0},
    {PIN_RESET, true, LPC_CONTROL_RESET_MS},
    {PIN_RESET, false, LPC_CONTROL_BOOT_MS},
    {PIN_ISP, false, 0},
};

constexpr control_sequence enter_isp = {
    "into ISP mode", enter_isp_steps, std::size(enter_isp_steps),
    "Without such lines, reset the chip into ISP mode by hand (ISP low during reset) and leave "
    "out -control."};

constexpr pin_step start_program_steps[] = {
    {PIN_ISP, false, 0},
    {PIN_RESET, true, LPC_CONTROL_RESET_MS},
    {PIN_RESET, false, 0},
};

constexpr control_sequence start_program = {
    "to start its program", start_program_steps, std::size(start_program_steps),
    "Without such lines, reset the chip by hand (ISP high) to start its program, and leave out "
    "-control."};

constexpr pin_step idle_steps[] = {
    {PIN_ISP, false, 0},
    {PIN_RESET, false, 0},
};

} // namespace

int lpc_control_idle(serial_port *port, const lpc_target *target) {
    return play(port, target, idle_steps, std::size(idle_steps));
}

int lpc_control_enter_isp(serial_port *port, const lpc_target *target) {
    if (control(port, target, enter_isp) != 0) {
        return -1;
    }
    // What the program sent before the reset is not the boot ROM's; should
    // some of it stay, the handshake's replies show it.
    if (target->control) {
        serial_discard_input(port);
    }
    return 0;
}

int lpc_start_program(serial_port *port, const lpc_target *target) {
    // The program's bytes go and come as they are, DC1 and DC3 included.
    if (target->control && serial_set_xon_xoff(port, false) != 0) {
        message_error("Cannot set up the serial link of %s: %s", target->path, strerror(errno));
        return -1;
    }
    return control(port, target, start_program);
}
