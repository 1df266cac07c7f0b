/*
 * Joins a memory_stream to the simulated chip. Bytes written to the link collect in pending_,
 * feed() passes on what the chip has room for, and take() carries the chip's output back as
 * answers. A read that finds nothing calls idle(), which moves the chip's clock.
 */
#include "tests/support/memory_chip.h"

#include <algorithm>

#include "programmer/line/serial.h"
#include "sim/sim_anomaly.h"

// The callbacks use members declared after link_, so they must not run before the body has set up
// the chip. The flash is filled before power-on and must fit the chip's array.
memory_chip::memory_chip(const sim_chip_config &config, const std::string &flash)
    : link_(
          [this](const std::string &bytes) {
              pending_ += bytes;
              feed();
          },
          [this](int timeout_ms) { idle(timeout_ms); }) {
    sim_chip_init(&chip_, &config);
    std::copy(flash.begin(), flash.end(), chip_.memory.flash.begin());
    sim_output output;
    sim_chip_power_on(&chip_, &output);
    take(output);
}

std::string memory_chip::anomalies() const {
    return chip_.anomalies.count == 0 ? "" : sim_anomalies_state(&chip_.anomalies);
}

void memory_chip::take(const sim_output &output) {
    link_.answer(sim_output_text(&output));
    if (output.hangup) {
        link_.hang_up();
    }
}

void memory_chip::feed() {
    const size_t room = std::min(sim_chip_input_room(&chip_), pending_.size());
    if (room == 0) {
        return;
    }
    sim_output output;
    sim_chip_receive(&chip_, pending_.data(), room, &output);
    pending_.erase(0, room);
    take(output);
}

void memory_chip::idle(int timeout_ms) {
    const int64_t until =
        now_us_ + int64_t{timeout_ms > 0 ? timeout_ms : SERIAL_DEFAULT_TIMEOUT_MS} * 1000;
    while (link_.unread().empty() && !link_.hung_up() && now_us_ < until) {
        // Each round moves the clock by at least 1 us, so the loop ends. At 1000 with until at
        // 6000, a next of 900 gives 1001 and one of 9000 gives 6000.
        const int64_t next = sim_chip_next_us(&chip_);
        // Without code that runs, nothing more comes.
        now_us_ = next < 0 ? until : std::clamp(next, now_us_ + 1, until);
        sim_output output;
        sim_chip_advance(&chip_, now_us_, &output);
        take(output);
        feed();
    }
}

// The hook keeps this, so the chip must outlive the recorder's line changes.
void memory_chip::wire(modem_recorder *recorder, board_wiring wiring) {
    recorder->on_change([this, wiring](const serial_port *, const modem_event &event) {
        const pin_event pin = pin_of(event, wiring);
        sim_output output;
        if (pin.pin == "RESET") {
            sim_chip_set_reset(&chip_, pin.low, &output);
        } else {
            sim_chip_set_isp(&chip_, pin.low);
        }
        take(output);
    });
}
