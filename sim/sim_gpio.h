// GPIO ports 0 to 3 of the simulated chip: data and direction, as code sees
// them through the masked data addresses, and the pins' levels as a board
// would see them. Pins that are inputs read high (the pull-ups are on after
// reset), except the ISP pin, which reads its level from outside.
#pragma once

#include <cstdint>
#include <string>

#include "common/lpc_facts.h"

struct sim_gpio_port {
    uint32_t out = 0;                     // the output latch
    uint32_t dir = 0;                     // 1 = output
    uint32_t changes[LPC_GPIO_PINS] = {}; // level changes of each output pin
};

struct sim_gpio {
    sim_gpio_port ports[LPC_GPIO_PORTS];
    bool isp_low = true; // the level the ISP pin (PIO0_1) is held at from outside
    std::string anomaly;
};

// Every pin an input, every latch 0.
void sim_gpio_reset(sim_gpio *gpio);

// The levels of a port's pins, one bit each.
uint32_t sim_gpio_levels(const sim_gpio *gpio, uint32_t port);

// Register access (offset from the port's base). Returns 0, or -1 with
// `anomaly` set for a register the model does not cover.
int sim_gpio_read(sim_gpio *gpio, uint32_t port, uint32_t offset, uint32_t *value);
int sim_gpio_write(sim_gpio *gpio, uint32_t port, uint32_t offset, uint32_t value);

// The answer to the control socket's "gpio": each port's levels and directions.
std::string sim_gpio_summary(const sim_gpio *gpio);

// The answer to "pin PIOn_m": its level, direction and number of changes.
// Returns 0, or -1 with a message for a name that is no pin.
int sim_gpio_pin(const sim_gpio *gpio, const std::string &name, std::string *answer);
