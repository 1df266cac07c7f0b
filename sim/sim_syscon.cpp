/*
 * Holds the chip's clock, power and memory-map registers and judges whether the chip could run on
 * them. A read returns a stored field, except the PLL status, which is worked out from the
 * caller's time. A write that can upset the clocks stores its value first and then has the whole
 * clock tree checked, so a refused setting may already be in the registers when -1 comes back. The
 * frequencies are computed afresh from the registers on every call, so there is no cached clock to
 * keep in step.
 */
#include "sim/sim_syscon.h"

#include <cstdio>

#include "common/lpc_facts.h"
#include "sim/sim_anomaly.h"

namespace {

// Reset values of the registers whose value after reset matters to code.
constexpr uint32_t SYSAHBCLKCTRL_RESET = 0x485F; // core, ROM, RAM, flash, GPIO, ...
// Bits 15:8 hold the 0xED that a later write to PDRUNCFG has to repeat.
constexpr uint32_t PDRUNCFG_RESET = 0xEDF0;      // the PLL and the oscillators powered down
constexpr uint32_t FLASHCFG_RESET = 2;           // three clocks: safe at any speed

std::string address_text(uint32_t address) {
    return "access to unmodelled " + sim_hex(address);
}

std::string mhz(uint64_t hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g MHz", static_cast<double>(hz) / 1e6);
    return text;
}

constexpr int64_t PS_PER_US = 1000000;

bool pll_powered(const sim_syscon *s) {
    return (s->pdruncfg & LPC_PD_SYSPLL) == 0;
}

// Locking is no event of its own: the status follows from comparing the time with the deadline
// that pll_restart stored. A deadline of INT64_MAX keeps the PLL unlocked.
bool pll_locked(const sim_syscon *s, int64_t now_ps) {
    return pll_powered(s) && now_ps >= s->pll_lock_ps;
}

// The multiplier is the MSEL field plus one, so MSEL 3 gives four times the IRC. This takes the
// IRC as the PLL's input, which check_clocks makes sure of before it uses the result.
uint32_t pll_output_hz(const sim_syscon *s) {
    return LPC_IRC_HZ * ((s->syspllctrl & LPC_SYSPLLCTRL_MSEL_MASK) + 1);
}

// The PLL starts over to lock whenever it is powered up or its settings change.
void pll_restart(sim_syscon *s, int64_t now_ps) {
    // A PLL without power gets no deadline and does not count as a start; the next power-up sets
    // both.
    if (!pll_powered(s)) {
        s->pll_lock_ps = INT64_MAX;
        return;
    }
    s->pll_starts++;
    s->pll_lock_ps = now_ps + static_cast<int64_t>(LPC_PLL_LOCK_US) * PS_PER_US;
}

// Checks that the chip can run on its clock settings; returns 0, or -1 with
// the anomaly set.
int check_clocks(sim_syscon *s, int64_t now_ps) {
    // Tested even while the main clock does not use the PLL, because the frequencies below are all
    // derived from the IRC.
    if (s->pll_source != LPC_PLLCLK_IRC) {
        s->anomaly = "PLL input " + std::to_string(s->pll_source) +
                     " (SYSPLLCLKSEL) is not modelled: only the IRC is";
        return -1;
    }
    if ((s->pdruncfg & (LPC_PD_IRC | LPC_PD_IRCOUT)) != 0 &&
        s->main_source != LPC_MAINCLK_PLL_OUTPUT) {
        s->anomaly = "the IRC is powered down (PDRUNCFG) while it clocks the chip";
        return -1;
    }
    switch (s->main_source) {
    case LPC_MAINCLK_IRC:
    // The PLL's input can only be the IRC after the first test, so it needs no more checks than
    // the IRC itself.
    case LPC_MAINCLK_PLL_INPUT:
        break;
    case LPC_MAINCLK_PLL_OUTPUT: {
        // The oscillator runs at 2 * P times the output, with P = 1, 2, 4 or 8 from bits 6:5. With
        // a 12 MHz IRC, SYSPLLCTRL 0x23 gives an output of 48 MHz and P = 2, so 192 MHz, which is
        // in range. The product is 64 bits wide because the largest settings would overflow 32.
        uint64_t cco = 2ull * (1u << ((s->syspllctrl >> 5) & 3)) * pll_output_hz(s);
        if (!pll_powered(s)) {
            s->anomaly = "the main clock is the PLL's output while the PLL is powered down";
            return -1;
        }
        // Depends on the time of the access: the same settings pass once the lock time has gone
        // by, so code has to wait for SYSPLLSTAT before it switches over.
        if (!pll_locked(s, now_ps)) {
            s->anomaly = "the main clock is the PLL's output before the PLL has locked "
                         "(SYSPLLSTAT)";
            return -1;
        }
        if (cco < LPC_PLL_CCO_MIN_HZ || cco > LPC_PLL_CCO_MAX_HZ) {
            s->anomaly =
                "the PLL's oscillator would run at " + mhz(cco) + ", outside 156 to 320 MHz";
            return -1;
        }
        break;
    }
    default:
        s->anomaly = "main clock " + std::to_string(s->main_source) +
                     " (MAINCLKSEL) is not modelled: only the IRC and the PLL are";
        return -1;
    }
    // Has to come before the limits below: sim_syscon_core_hz returns 0 for this divider, and 0 Hz
    // would pass them.
    if (s->sysahbclkdiv == 0) {
        s->anomaly = "SYSAHBCLKDIV 0 stops the core clock";
        return -1;
    }
    uint32_t core = sim_syscon_core_hz(s);
    if (core > LPC_CORE_MAX_HZ) {
        s->anomaly = "the core clock would run at " + mhz(core) + ", above the chip's 50 MHz";
        return -1;
    }
    uint32_t access = s->flashcfg & 3;
    // The first test keeps a field value of 3 from being used as an index into the table of
    // limits.
    if (access > 2 || core > LPC_FLASH_ACCESS_MAX_HZ[access]) {
        s->anomaly = "flash access time FLASHCFG " + std::to_string(access) + " is too short for " +
                     mhz(core);
        return -1;
    }
    return 0;
}

} // namespace

// Starting from a default struct also clears the anomaly, the count of PLL starts and the sources
// in use. It leaves pll_lock_ps at INT64_MAX, which fits a PLL that PDRUNCFG_RESET powers down.
void sim_syscon_reset(sim_syscon *syscon, uint32_t device_id) {
    *syscon = sim_syscon{};
    syscon->sysmemremap = LPC_REMAP_FLASH;
    syscon->sysahbclkctrl = SYSAHBCLKCTRL_RESET;
    syscon->pdruncfg = PDRUNCFG_RESET;
    syscon->flashcfg = FLASHCFG_RESET;
    syscon->device_id = device_id;
}

// Reading changes no register. An offset without a case sets the anomaly and leaves `value` as it
// was.
int sim_syscon_read(sim_syscon *s, uint32_t offset, int64_t now_ps, uint32_t *value) {
    switch (offset) {
    case LPC_SYSCON_SYSMEMREMAP:
        *value = s->sysmemremap;
        return 0;
    case LPC_SYSCON_SYSPLLCTRL:
        *value = s->syspllctrl;
        return 0;
    case LPC_SYSCON_SYSPLLSTAT:
        *value = pll_locked(s, now_ps) ? LPC_SYSPLLSTAT_LOCK : 0;
        return 0;
    case LPC_SYSCON_SYSPLLCLKSEL:
        *value = s->syspllclksel;
        return 0;
    case LPC_SYSCON_SYSPLLCLKUEN:
        *value = s->syspllclkuen;
        return 0;
    case LPC_SYSCON_MAINCLKSEL:
        *value = s->mainclksel;
        return 0;
    case LPC_SYSCON_MAINCLKUEN:
        *value = s->mainclkuen;
        return 0;
    case LPC_SYSCON_SYSAHBCLKDIV:
        *value = s->sysahbclkdiv;
        return 0;
    case LPC_SYSCON_SYSAHBCLKCTRL:
        *value = s->sysahbclkctrl;
        return 0;
    case LPC_SYSCON_UARTCLKDIV:
        *value = s->uartclkdiv;
        return 0;
    case LPC_SYSCON_PDRUNCFG:
        *value = s->pdruncfg;
        return 0;
    case LPC_SYSCON_DEVICE_ID:
        *value = s->device_id;
        return 0;
    default:
        s->anomaly = address_text(LPC_SYSCON_BASE + offset);
        return -1;
    }
}

int sim_syscon_write(sim_syscon *s, uint32_t offset, uint32_t value, int64_t now_ps) {
    // Taken before the switch, since the PDRUNCFG case overwrites the bit it comes from.
    bool pll_was_powered = pll_powered(s);
    switch (offset) {
    case LPC_SYSCON_SYSMEMREMAP:
        if ((value & 3) != LPC_REMAP_BOOT_ROM && (value & 3) != LPC_REMAP_FLASH) {
            s->anomaly = "SYSMEMREMAP " + std::to_string(value & 3) +
                         " is not modelled: only the boot ROM (0) and flash (2) are";
            return -1;
        }
        s->sysmemremap = value & 3;
        return 0;
    case LPC_SYSCON_SYSPLLCTRL:
        if (s->main_source == LPC_MAINCLK_PLL_OUTPUT && (value & 0x7F) != s->syspllctrl) {
            s->anomaly = "SYSPLLCTRL changed while the PLL clocks the chip";
            return -1;
        }
        s->syspllctrl = value & 0x7F;
        pll_restart(s, now_ps);
        return check_clocks(s, now_ps);
    // The selection is only stored here and changes no clock until SYSPLLCLKUEN goes from 0 to 1,
    // so there is nothing to check yet.
    case LPC_SYSCON_SYSPLLCLKSEL:
        s->syspllclksel = value & 3;
        return 0;
    case LPC_SYSCON_SYSPLLCLKUEN:
        if ((value & 1) && !(s->syspllclkuen & 1)) {
            s->pll_source = s->syspllclksel;
        }
        s->syspllclkuen = value & 1;
        return check_clocks(s, now_ps);
    case LPC_SYSCON_MAINCLKSEL:
        s->mainclksel = value & 3;
        return 0;
    case LPC_SYSCON_MAINCLKUEN:
        // Only the step from 0 to 1 takes over the selection. Writing 1 while the bit is already 1
        // keeps the old source, so code writes 0 and then 1 after changing MAINCLKSEL.
        if ((value & 1) && !(s->mainclkuen & 1)) {
            s->main_source = s->mainclksel;
        }
        s->mainclkuen = value & 1;
        return check_clocks(s, now_ps);
    case LPC_SYSCON_SYSAHBCLKDIV:
        s->sysahbclkdiv = value & 0xFF;
        return check_clocks(s, now_ps);
    case LPC_SYSCON_SYSAHBCLKCTRL:
        s->sysahbclkctrl = value;
        return 0;
    // A divider of 0 is legal here, unlike SYSAHBCLKDIV: it stops the UART's clock and leaves the
    // core running.
    case LPC_SYSCON_UARTCLKDIV:
        s->uartclkdiv = value & 0xFF;
        return 0;
    case LPC_SYSCON_PDRUNCFG:
        if ((value & LPC_PDRUNCFG_FIXED_MASK) != LPC_PDRUNCFG_FIXED) {
            s->anomaly = "PDRUNCFG written with bits 15:8 other than 0xED";
            return -1;
        }
        s->pdruncfg = value;
        // Writes that leave the PLL's power bit alone must not cost it its lock, so it starts over
        // only when that bit changes.
        if (pll_powered(s) != pll_was_powered) {
            pll_restart(s, now_ps);
        }
        return check_clocks(s, now_ps);
    default: {
        // Reached by the read-only SYSPLLSTAT and DEVICE_ID, whose writes are ignored and return
        // 0, and by unknown offsets, for which the read sets the anomaly.
        uint32_t ignored;
        return sim_syscon_read(s, offset, now_ps, &ignored);
    }
    }
}

int sim_flashcfg_read(sim_syscon *s, uint32_t offset, uint32_t *value) {
    if (offset != LPC_FLASHCTRL_FLASHCFG) {
        s->anomaly = address_text(LPC_FLASHCTRL_BASE + offset);
        return -1;
    }
    *value = s->flashcfg;
    return 0;
}

int sim_flashcfg_write(sim_syscon *s, uint32_t offset, uint32_t value, int64_t now_ps) {
    if (offset != LPC_FLASHCTRL_FLASHCFG) {
        s->anomaly = address_text(LPC_FLASHCTRL_BASE + offset);
        return -1;
    }
    // Bits 31:2 are reserved and must keep their value.
    s->flashcfg = (s->flashcfg & ~LPC_FLASHCFG_ACCESS_MASK) | (value & LPC_FLASHCFG_ACCESS_MASK);
    // The new access time is judged against the present clock at once, so code lengthens it before
    // raising the clock and shortens it after lowering the clock.
    return check_clocks(s, now_ps);
}

uint32_t sim_syscon_main_hz(const sim_syscon *s) {
    return s->main_source == LPC_MAINCLK_PLL_OUTPUT ? pll_output_hz(s) : LPC_IRC_HZ;
}

// Integer division drops any fraction of a hertz; a divider of 0 gives 0 instead of dividing by
// it.
uint32_t sim_syscon_core_hz(const sim_syscon *s) {
    return s->sysahbclkdiv == 0 ? 0 : sim_syscon_main_hz(s) / s->sysahbclkdiv;
}

uint32_t sim_syscon_uart_hz(const sim_syscon *s) {
    return s->uartclkdiv == 0 ? 0 : sim_syscon_main_hz(s) / s->uartclkdiv;
}
