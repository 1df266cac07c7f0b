/*
 * Models the counter without stepping it: while it runs, only the time of its next zero is kept,
 * and its value is worked out from the time left. While it is stopped, the value itself is kept.
 * Register accesses first advance to the present, so that zeros already passed count under the old
 * settings. A running timer whose zero_ps is INT64_MAX is parked at 0.
 */
#include "sim/sim_systick.h"

#include <climits>

#include "common/lpc_facts.h"
#include "sim/sim_anomaly.h"

namespace {

bool running(const sim_systick *tick) {
    return (tick->csr & LPC_SYSTICK_ENABLE) != 0;
}

// The counter at `now_ps` (after advancing to it).
uint32_t current(const sim_systick *tick, int64_t now_ps) {
    if (!running(tick) || tick->zero_ps == INT64_MAX) {
        return tick->value;
    }
    // Rounds up, since a cycle that has begun is not yet counted: 50000 ps left at 20000 ps a
    // cycle reads 3.
    int64_t left = tick->zero_ps - now_ps;
    return static_cast<uint32_t>((left + tick->cycle_ps - 1) / tick->cycle_ps);
}

// Runs on from `value` at `now_ps`: from 0 it reloads at the next cycle.
void start_from(sim_systick *tick, uint32_t value, int64_t now_ps) {
    uint32_t cycles = value == 0 ? tick->rvr + 1 : value;
    tick->zero_ps = now_ps + static_cast<int64_t>(cycles) * tick->cycle_ps;
}

} // namespace

void sim_systick_reset(sim_systick *tick, int64_t cycle_ps) {
    *tick = sim_systick{};
    tick->cycle_ps = cycle_ps;
}

int sim_systick_read(sim_systick *tick, uint32_t offset, int64_t now_ps, uint32_t *value) {
    sim_systick_advance(tick, now_ps);
    switch (offset) {
    case LPC_SYSTICK_CSR:
        *value = tick->csr | (tick->countflag ? LPC_SYSTICK_COUNTFLAG : 0);
        tick->countflag = false;
        return 0;
    case LPC_SYSTICK_RVR:
        *value = tick->rvr;
        return 0;
    case LPC_SYSTICK_CVR:
        *value = current(tick, now_ps);
        return 0;
    default:
        tick->anomaly = "access to unmodelled " + sim_hex(LPC_SYSTICK_BASE + offset);
        return -1;
    }
}

int sim_systick_write(sim_systick *tick, uint32_t offset, uint32_t value, int64_t now_ps) {
    sim_systick_advance(tick, now_ps);
    switch (offset) {
    case LPC_SYSTICK_CSR: {
        uint32_t csr = value & (LPC_SYSTICK_ENABLE | LPC_SYSTICK_TICKINT | LPC_SYSTICK_CLKSOURCE);
        if ((csr & LPC_SYSTICK_ENABLE) && !(csr & LPC_SYSTICK_CLKSOURCE)) {
            tick->anomaly = "SysTick on its reference clock (CLKSOURCE 0) is not modelled";
            return -1;
        }
        // Taken before csr changes, because current() depends on the ENABLE bit.
        uint32_t now_value = current(tick, now_ps);
        bool was_running = running(tick);
        tick->csr = csr;
        // Rewriting CSR with ENABLE already set leaves the count undisturbed.
        if (running(tick) && !was_running) {
            start_from(tick, now_value, now_ps);
        } else if (!running(tick)) {
            tick->value = now_value;
        }
        return 0;
    }
    case LPC_SYSTICK_RVR:
        // The next zero stays where it is; the new value counts from the reload after it.
        tick->rvr = value & LPC_SYSTICK_RELOAD_MASK;
        return 0;
    case LPC_SYSTICK_CVR:
        // Any write clears the counter and COUNTFLAG.
        tick->countflag = false;
        tick->value = 0;
        if (running(tick)) {
            start_from(tick, 0, now_ps);
        }
        return 0;
    default: {
        uint32_t ignored;
        return sim_systick_read(tick, offset, now_ps, &ignored);
    }
    }
}

void sim_systick_advance(sim_systick *tick, int64_t now_ps) {
    while (running(tick) && tick->zero_ps <= now_ps) {
        tick->countflag = true;
        if (tick->csr & LPC_SYSTICK_TICKINT) {
            tick->pending = true;
        }
        if (tick->rvr == 0) {
            // A reload value of 0 stops the counter at 0.
            tick->value = 0;
            tick->zero_ps = INT64_MAX;
            return;
        }
        // A period is one cycle longer than the reload value: 999 gives 1000 cycles. Adding to the
        // old zero, not to now_ps, keeps late calls from causing drift.
        tick->zero_ps += static_cast<int64_t>(tick->rvr + 1) * tick->cycle_ps;
    }
}

void sim_systick_set_cycle(sim_systick *tick, int64_t cycle_ps, int64_t now_ps) {
    sim_systick_advance(tick, now_ps);
    // Read at the old period, then restarted at the new one: 100 cycles left stay 100 cycles, but
    // last longer or shorter.
    uint32_t now_value = current(tick, now_ps);
    tick->cycle_ps = cycle_ps;
    if (running(tick) && tick->zero_ps != INT64_MAX) {
        start_from(tick, now_value, now_ps);
    }
}

int64_t sim_systick_next_event(const sim_systick *tick) {
    return running(tick) ? tick->zero_ps : INT64_MAX;
}
