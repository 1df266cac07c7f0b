/*
 * Keeps an output latch and a direction for each port and works out the pin levels from them
 * whenever they are asked for. A register write compares the levels before and after it to count
 * changes, so a store that bypasses sim_gpio_write goes uncounted. An access outside the data and
 * direction registers leaves its message in anomaly.
 */
#include "sim/sim_gpio.h"

#include <cstdio>

#include "sim/sim_anomaly.h"

namespace {

constexpr uint32_t PIN_MASK = (1u << LPC_GPIO_PINS) - 1;

// Offsets below the data register address it through a mask: bits 13:2 of the
// offset select the pins an access touches.
uint32_t data_mask(uint32_t offset) {
    // Offset 0x008 gives 0x002, so that access touches pin 1 alone.
    return (offset >> 2) & PIN_MASK;
}

uint32_t inputs(const sim_gpio *gpio, uint32_t port) {
    uint32_t levels = PIN_MASK;
    if (port == LPC_ISP_PIN_PORT && gpio->isp_low) {
        levels &= ~(1u << LPC_ISP_PIN);
    }
    return levels;
}

void count_changes(sim_gpio_port *port, uint32_t before, uint32_t after) {
    for (uint32_t pin = 0; pin < LPC_GPIO_PINS; pin++) {
        if (((before ^ after) >> pin) & 1) {
            port->changes[pin]++;
        }
    }
}

} // namespace

// The change counts and the outside level of the ISP pin survive a reset.
void sim_gpio_reset(sim_gpio *gpio) {
    for (sim_gpio_port &port : gpio->ports) {
        port.out = 0;
        port.dir = 0;
    }
    gpio->anomaly.clear();
}

uint32_t sim_gpio_levels(const sim_gpio *gpio, uint32_t port) {
    const sim_gpio_port &p = gpio->ports[port];
    // With pins 0 and 1 as outputs, latch 0x001 and the inputs high, a port of 12 pins reads
    // 0xFFD.
    return ((p.out & p.dir) | (inputs(gpio, port) & ~p.dir)) & PIN_MASK;
}

int sim_gpio_read(sim_gpio *gpio, uint32_t port, uint32_t offset, uint32_t *value) {
    if (offset <= LPC_GPIO_DATA) {
        *value = sim_gpio_levels(gpio, port) & data_mask(offset);
        return 0;
    }
    if (offset == LPC_GPIO_DIR) {
        *value = gpio->ports[port].dir;
        return 0;
    }
    gpio->anomaly =
        "access to unmodelled " + sim_hex(LPC_GPIO_BASE + port * LPC_GPIO_PORT_STRIDE + offset);
    return -1;
}

int sim_gpio_write(sim_gpio *gpio, uint32_t port, uint32_t offset, uint32_t value) {
    sim_gpio_port *p = &gpio->ports[port];
    uint32_t before = sim_gpio_levels(gpio, port);
    if (offset <= LPC_GPIO_DATA) {
        uint32_t mask = data_mask(offset);
        // The latch is stored for input pins too, and shows once they become outputs.
        p->out = (p->out & ~mask) | (value & mask);
    } else if (offset == LPC_GPIO_DIR) {
        p->dir = value & PIN_MASK;
    } else {
        uint32_t ignored;
        // Read refuses the same offsets, so this call only records the anomaly and returns -1.
        return sim_gpio_read(gpio, port, offset, &ignored);
    }
    // Levels are compared, not latches: turning a high input into an output with latch 0 counts as
    // a change.
    count_changes(p, before, sim_gpio_levels(gpio, port));
    return 0;
}

std::string sim_gpio_summary(const sim_gpio *gpio) {
    std::string text;
    for (uint32_t port = 0; port < LPC_GPIO_PORTS; port++) {
        char part[48];
        std::snprintf(part, sizeof part, "%sPIO%u=0x%03X/0x%03X", port == 0 ? "" : " ", port,
                      sim_gpio_levels(gpio, port), gpio->ports[port].dir);
        text += part;
    }
    return text;
}

int sim_gpio_pin(const sim_gpio *gpio, const std::string &name, std::string *answer) {
    unsigned port = 0;
    unsigned pin = 0;
    int used = 0;
    // %n is not part of sscanf's count. It exposes trailing text: "PIO0_7x" uses 6 of 7
    // characters.
    if (std::sscanf(name.c_str(), "PIO%u_%u%n", &port, &pin, &used) != 2 ||
        static_cast<size_t>(used) != name.size() || port >= LPC_GPIO_PORTS ||
        pin >= LPC_GPIO_PINS) {
        *answer = "no pin '" + name + "' (PIO0_0 to PIO3_11)";
        return -1;
    }
    const sim_gpio_port &p = gpio->ports[port];
    bool high = (sim_gpio_levels(gpio, port) >> pin) & 1;
    bool output = (p.dir >> pin) & 1;
    *answer = std::string(high ? "high" : "low") + (output ? " output, " : " input, ") +
              std::to_string(p.changes[pin]) + " changes";
    return 0;
}
