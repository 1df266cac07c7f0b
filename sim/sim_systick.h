// The Cortex-M0's SysTick timer: a 24-bit counter that counts core clock
// cycles down to 0, reloads, and raises its exception when asked to.
#pragma once

#include <cstdint>
#include <string>

struct sim_systick {
    uint32_t csr = 0; // ENABLE, TICKINT, CLKSOURCE (COUNTFLAG kept apart)
    uint32_t rvr = 0;
    uint32_t value = 0;   // the counter while it is stopped
    int64_t zero_ps = 0;  // while it runs: when it next reaches 0
    int64_t cycle_ps = 0; // the core clock's period
    bool countflag = false;
    bool pending = false; // its exception waits to be taken
    std::string anomaly;
};

void sim_systick_reset(sim_systick *tick, int64_t cycle_ps);

// Register access at time `now_ps` (offset from LPC_SYSTICK_BASE). Returns 0,
// or -1 with `anomaly` set.
int sim_systick_read(sim_systick *tick, uint32_t offset, int64_t now_ps, uint32_t *value);
int sim_systick_write(sim_systick *tick, uint32_t offset, uint32_t value, int64_t now_ps);

// Counts up to `now_ps`: each time the counter reaches 0 it sets COUNTFLAG
// and, with TICKINT, makes the exception pending.
void sim_systick_advance(sim_systick *tick, int64_t now_ps);

// The core clock changed at `now_ps`: the counter goes on at the new rate.
void sim_systick_set_cycle(sim_systick *tick, int64_t cycle_ps, int64_t now_ps);

// When the counter next reaches 0, or INT64_MAX.
int64_t sim_systick_next_event(const sim_systick *tick);
