#include "tests/support/memory_chip.h"

#include <algorithm>

memory_chip::memory_chip(const sim_chip_config &config, const std::string &flash)
    : link_([this](const std::string &bytes) {
          sim_output output;
          sim_chip_receive(&chip_, bytes.data(), bytes.size(), &output);
          take(output);
      }) {
    sim_chip_init(&chip_, &config);
    std::copy(flash.begin(), flash.end(), chip_.memory.flash.begin());
    sim_output output;
    sim_chip_power_on(&chip_, &output);
    take(output);
}

void memory_chip::take(const sim_output &output) {
    link_.answer(sim_output_text(&output));
    if (output.hangup) {
        link_.hang_up();
    }
}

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
