// The peripherals running code can reach, and the address decoder in front of
// them: SYSCON and FLASHCFG, IOCON (recorded), UART0, GPIO0 to GPIO3, SysTick,
// and the core's CPUID, AIRCR and system handler priorities. An access to
// anything else, to a block whose clock is off, or of a size other than a
// word is an anomaly that stops the code.
#pragma once

#include <cstdint>
#include <string>

#include "common/lpc_facts.h"
#include "sim/sim_gpio.h"
#include "sim/sim_syscon.h"
#include "sim/sim_systick.h"
#include "sim/sim_uart.h"

constexpr uint32_t SIM_IOCON_WORDS = LPC_IOCON_LAST / 4 + 1;

struct sim_peripherals {
    sim_syscon syscon;
    sim_uart uart;
    sim_gpio gpio;
    sim_systick systick;
    uint32_t iocon[SIM_IOCON_WORDS] = {};
    uint32_t shpr[2] = {};
    bool reset_requested = false; // AIRCR asked for a system reset
    bool changed = false;         // an access changed when the next event is due
    std::string anomaly;
};

// An address block the decoder answers for (base and size, in whole pages of
// the emulator).
struct sim_peripheral_block {
    uint32_t base;
    uint32_t size;
};

// The blocks, and their number in `count`.
const sim_peripheral_block *sim_peripheral_blocks(int *count);

// Everything as after a reset; `device_id` is what DEVICE_ID reads.
void sim_peripherals_reset(sim_peripherals *p, uint32_t device_id);

// As the boot ROM leaves them in ISP mode: the boot ROM mapped at 0, the UART
// clocked, routed to its pins and set to `line_baud` by the automatic baud
// detection.
void sim_peripherals_isp(sim_peripherals *p, uint32_t device_id, uint32_t line_baud);

// An access by code at `now_ps`. Returns 0, or -1 with `anomaly` set.
int sim_peripherals_read(sim_peripherals *p, uint32_t address, unsigned size, int64_t now_ps,
                         uint32_t *value);
int sim_peripherals_write(sim_peripherals *p, uint32_t address, unsigned size, uint32_t value,
                          int64_t now_ps);

// Moves the peripherals on to `now_ps`. Returns 0, or -1 with `anomaly` set.
int sim_peripherals_advance(sim_peripherals *p, int64_t now_ps);

// When a peripheral next changes something code can see, or INT64_MAX.
int64_t sim_peripherals_next_event(const sim_peripherals *p);

// The core clock's period in picoseconds.
int64_t sim_peripherals_cycle_ps(const sim_peripherals *p);
