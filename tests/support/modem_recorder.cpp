/*
 * Stands in for the modem-control lines: set_line notes each change with the time on a simulated
 * clock, and wait_ms advances that clock without sleeping. pin_of translates a recorded line
 * change into the pin and level a board would see. One mutex guards the clock, the error, the
 * events and the hook.
 */
#include "tests/support/modem_recorder.h"

#include <cerrno>

modem_recorder::modem_recorder()
    : modem_{.set_line = set_line, .wait_ms = wait_ms, .context = this} {}

void modem_recorder::fail_with(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
}

void modem_recorder::on_change(std::function<void(const serial_port *, const modem_event &)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<modem_event> modem_recorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<pin_event> modem_recorder::pins(board_wiring wiring) const {
    std::vector<pin_event> seen;
    for (const modem_event &event : events()) {
        seen.push_back(pin_of(event, wiring));
    }
    return seen;
}

// Resets the clock and the events; an error set by fail_with and the hook stay in force.
void modem_recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ms_ = 0;
    events_.clear();
}

int modem_recorder::set_line(void *context, const serial_port *port, serial_line line,
                             int asserted) {
    modem_recorder *self = static_cast<modem_recorder *>(context);
    std::function<void(const serial_port *, const modem_event &)> hook;
    modem_event event;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // A failed change is neither recorded nor passed to the hook.
        if (self->error_ != 0) {
            errno = self->error_;
            return -1;
        }
        event = {self->clock_ms_, line, asserted};
        self->events_.push_back(event);
        // Copied under the lock but called after its release, so a hook may call events() or other
        // locking methods without deadlock.
        hook = self->hook_;
    }
    if (hook) {
        hook(port, event);
    }
    return 0;
}

void modem_recorder::wait_ms(void *context, int milliseconds) {
    modem_recorder *self = static_cast<modem_recorder *>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->clock_ms_ += milliseconds;
}

pin_event pin_of(const modem_event &event, board_wiring wiring) {
    const bool on_dtr = event.line == SERIAL_DTR;
    const bool reset = on_dtr != wiring.swapped;
    // An asserted line pulls its pin low unless the wiring inverts it. DTR asserted thus gives
    // RESET low on a plain board, ISP low when swapped, and RESET high when inverted.
    const bool low = (event.asserted != 0) != wiring.inverted;
    return {event.at_ms, reset ? "RESET" : "ISP", low};
}

std::string describe(const std::vector<pin_event> &events) {
    std::string text;
    for (const pin_event &event : events) {
        text += "@" + std::to_string(event.at_ms) + " " + event.pin +
                (event.low ? " low" : " high") + "; ";
    }
    return text;
}
