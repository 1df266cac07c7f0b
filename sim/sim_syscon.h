// The simulated chip's system configuration (SYSCON) and flash configuration
// (FLASHCFG) registers: memory remap, clock sources, the PLL (which locks
// LPC_PLL_LOCK_US after it is powered up with its settings, unless a fault
// keeps it from locking), clock dividers and enables, power-down bits and the
// device ID. They decide the core clock and the UART clock; a setting the
// chip could not run with (such as too short a flash access time for the
// clock, or the PLL's output before it locked), or one the model does not
// cover, is an anomaly.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

struct sim_syscon {
    uint32_t sysmemremap = 0;
    uint32_t syspllctrl = 0;
    uint32_t syspllclksel = 0;
    uint32_t syspllclkuen = 0;
    uint32_t mainclksel = 0;
    uint32_t mainclkuen = 0;
    uint32_t sysahbclkdiv = 1;
    uint32_t sysahbclkctrl = 0;
    uint32_t uartclkdiv = 0;
    uint32_t pdruncfg = 0;
    uint32_t device_id = 0;
    uint32_t flashcfg = 0;
    // The sources in use: taken from the SEL registers when their UEN goes
    // from 0 to 1.
    uint32_t pll_source = 0;
    uint32_t main_source = 0;
    // When the PLL locks (INT64_MAX: not while it stays as it is), and how
    // often it started to lock, for the faults that keep it from locking.
    int64_t pll_lock_ps = INT64_MAX;
    uint64_t pll_starts = 0;
    std::string anomaly;
};

// The registers as after a reset.
void sim_syscon_reset(sim_syscon *syscon, uint32_t device_id);

// Register access (offset from LPC_SYSCON_BASE) at `now_ps`. Returns 0, or
// -1 with `anomaly` set.
int sim_syscon_read(sim_syscon *syscon, uint32_t offset, int64_t now_ps, uint32_t *value);
int sim_syscon_write(sim_syscon *syscon, uint32_t offset, uint32_t value, int64_t now_ps);

// FLASHCFG (offset LPC_FLASHCTRL_FLASHCFG of the flash controller).
int sim_flashcfg_read(sim_syscon *syscon, uint32_t offset, uint32_t *value);
int sim_flashcfg_write(sim_syscon *syscon, uint32_t offset, uint32_t value, int64_t now_ps);

// The clocks the registers give, in Hz.
uint32_t sim_syscon_main_hz(const sim_syscon *syscon);
uint32_t sim_syscon_core_hz(const sim_syscon *syscon);
uint32_t sim_syscon_uart_hz(const sim_syscon *syscon);
