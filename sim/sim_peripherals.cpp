/*
 * Routes the running code's register accesses to the models of the chip's peripherals and keeps
 * those models in step. Reads and writes share one path, which checks width, alignment and the
 * block's clock before it picks a model by address. After a successful write to SYSCON, the flash
 * controller or IOCON, the clocks and pin functions derived from them are passed on to the UART
 * and SysTick. Time comes in from the caller as picoseconds in now_ps.
 */
#include "sim/sim_peripherals.h"

#include <algorithm>
#include <cstdio>

#include "sim/sim_anomaly.h"

namespace {

constexpr uint32_t BLOCK = 0x1000;
constexpr uint32_t IOCON_RESET = 0xD0;      // pull-up on, as every pin starts
constexpr uint32_t IOCON_LOC_FIRST = 0x0B0; // the *_LOC registers start at 0

// The ranges reported to callers. The dispatch in access has its own address tests, so a new block
// has to be added in both places.
const sim_peripheral_block blocks[] = {
    {LPC_UART0_BASE, BLOCK},
    {LPC_FLASHCTRL_BASE, BLOCK},
    {LPC_IOCON_BASE, BLOCK},
    {LPC_SYSCON_BASE, BLOCK},
    {LPC_GPIO_BASE + 0 * LPC_GPIO_PORT_STRIDE, LPC_GPIO_PORT_STRIDE},
    {LPC_GPIO_BASE + 1 * LPC_GPIO_PORT_STRIDE, LPC_GPIO_PORT_STRIDE},
    {LPC_GPIO_BASE + 2 * LPC_GPIO_PORT_STRIDE, LPC_GPIO_PORT_STRIDE},
    {LPC_GPIO_BASE + 3 * LPC_GPIO_PORT_STRIDE, LPC_GPIO_PORT_STRIDE},
    {LPC_SCS_BASE, BLOCK},
};

// Replaces any earlier anomaly and returns -1, so that a caller can report and refuse in one
// statement.
int fail(sim_peripherals *p, const std::string &anomaly) {
    p->anomaly = anomaly;
    return -1;
}

// Takes a peripheral's own anomaly after it refused an access.
int took(sim_peripherals *p, int result, std::string *anomaly) {
    // The text is moved up and cleared in the model, so the same anomaly is not reported again
    // later. On success neither string changes.
    if (result != 0) {
        p->anomaly = *anomaly;
        anomaly->clear();
    }
    return result;
}

// The clocks of the UART and SysTick follow SYSCON, the UART's pins IOCON.
void follow_settings(sim_peripherals *p, int64_t now_ps) {
    uint32_t uart_hz = sim_syscon_uart_hz(&p->syscon);
    if (uart_hz != p->uart.clock_hz) {
        // Brings the UART up to now_ps under its old clock before the new one is set; otherwise
        // time that has already passed would be counted at the new rate.
        sim_uart_advance(&p->uart, now_ps);
        p->uart.clock_hz = uart_hz;
    }
    int64_t cycle = sim_peripherals_cycle_ps(p);
    if (cycle != p->systick.cycle_ps) {
        sim_systick_set_cycle(&p->systick, cycle, now_ps);
    }
    // LPC offsets are in bytes while `iocon` holds words, hence the division by 4.
    auto uart_function = [p](uint32_t offset) {
        return (p->iocon[offset / 4] & LPC_IOCON_FUNC_MASK) == LPC_IOCON_FUNC_UART;
    };
    p->uart.rx_routed = uart_function(LPC_IOCON_PIO1_6);
    p->uart.tx_routed = uart_function(LPC_IOCON_PIO1_7);
}

struct clock_gate {
    uint32_t base;
    uint32_t size;
    uint32_t enable;
    const char *name;
};

// Blocks with no row, such as SYSCON and the core's own registers, are not checked. SYSCON has to
// stay reachable, since it holds the bits that switch the others on.
const clock_gate gates[] = {
    {LPC_UART0_BASE, BLOCK, LPC_AHBCLK_UART, "UART0"},
    {LPC_FLASHCTRL_BASE, BLOCK, LPC_AHBCLK_FLASHREG, "the flash controller"},
    {LPC_IOCON_BASE, BLOCK, LPC_AHBCLK_IOCON, "IOCON"},
    {LPC_GPIO_BASE, LPC_GPIO_PORTS *LPC_GPIO_PORT_STRIDE, LPC_AHBCLK_GPIO, "GPIO"},
};

// The model does not know what a block does with its clock off.
int check_clock(sim_peripherals *p, uint32_t address) {
    for (const clock_gate &gate : gates) {
        // One unsigned comparison tests both ends of the range: an address 4 below the base wraps
        // to 0xFFFFFFFC, which is not below the size. The address tests in access and core_access
        // work the same way.
        if (address - gate.base < gate.size && !(p->syscon.sysahbclkctrl & gate.enable)) {
            char bit[48];
            std::snprintf(bit, sizeof bit, " (SYSAHBCLKCTRL 0x%X)", gate.enable);
            return fail(p, "access to " + std::string(gate.name) + " at " + sim_hex(address) +
                               " while its clock is off" + bit);
        }
    }
    return 0;
}

// Only stores or returns the word. A write takes effect through follow_settings, which access
// calls afterwards. The bound is the last register's offset and is itself allowed.
int iocon_access(sim_peripherals *p, uint32_t offset, bool write, uint32_t *value) {
    if (offset > LPC_IOCON_LAST) {
        return fail(p, "access to unmodelled " + sim_hex(LPC_IOCON_BASE + offset));
    }
    if (write) {
        p->iocon[offset / 4] = *value;
    } else {
        *value = p->iocon[offset / 4];
    }
    return 0;
}

// Receives the addresses that no other block in access claimed, so its final line is also the
// answer to wholly unknown ones.
int core_access(sim_peripherals *p, uint32_t address, bool write, uint32_t *value, int64_t now_ps) {
    uint32_t offset = address - LPC_SYSTICK_BASE;
    if (offset < 0x10) {
        int result = write ? sim_systick_write(&p->systick, offset, *value, now_ps)
                           : sim_systick_read(&p->systick, offset, now_ps, value);
        p->changed = p->changed || write;
        return took(p, result, &p->systick.anomaly);
    }
    // A write to CPUID matches none of the cases and ends as an unmodelled access.
    if (address == LPC_CPUID && !write) {
        *value = LPC_CPUID_VALUE;
        return 0;
    }
    if (address == LPC_AIRCR) {
        if (!write) {
            *value = LPC_AIRCR_READ;
        } else if ((*value & LPC_AIRCR_KEY_MASK) == LPC_AIRCR_KEY &&
                   (*value & LPC_AIRCR_SYSRESETREQ & ~LPC_AIRCR_KEY_MASK)) {
            // Reached only when the write carries the key; without it the write is ignored and
            // still succeeds. No register is reset here, the request is only flagged.
            p->reset_requested = true;
            p->changed = true;
        }
        return 0;
    }
    // The priorities are kept so that code reads back what it wrote; nothing else here uses them.
    if (address == LPC_SHPR2 || address == LPC_SHPR3) {
        uint32_t *shpr = &p->shpr[address == LPC_SHPR3 ? 1 : 0];
        if (write) {
            *shpr = *value;
        } else {
            *value = *shpr;
        }
        return 0;
    }
    return fail(p, "access to unmodelled " + sim_hex(address));
}

int access(sim_peripherals *p, uint32_t address, unsigned size, bool write, uint32_t *value,
           int64_t now_ps) {
    if (size != 4 || address % 4 != 0) {
        return fail(p, std::to_string(size * 8) + "-bit access to " + sim_hex(address) +
                           " is not modelled: only aligned words are");
    }
    // Comes before the dispatch, so an access to a block without a clock does not reach its model.
    if (check_clock(p, address) != 0) {
        return -1;
    }
    int result;
    if (address - LPC_UART0_BASE < BLOCK) {
        uint32_t offset = address - LPC_UART0_BASE;
        result = write ? sim_uart_write(&p->uart, offset, *value, now_ps)
                       : sim_uart_read(&p->uart, offset, now_ps, value);
        p->changed = p->changed || write;
        return took(p, result, &p->uart.anomaly);
    }
    if (address - LPC_GPIO_BASE < LPC_GPIO_PORTS * LPC_GPIO_PORT_STRIDE) {
        // An address 8 bytes into the third port gives port 2 and offset 8.
        uint32_t port = (address - LPC_GPIO_BASE) / LPC_GPIO_PORT_STRIDE;
        uint32_t offset = (address - LPC_GPIO_BASE) % LPC_GPIO_PORT_STRIDE;
        result = write ? sim_gpio_write(&p->gpio, port, offset, *value)
                       : sim_gpio_read(&p->gpio, port, offset, value);
        return took(p, result, &p->gpio.anomaly);
    }
    if (address - LPC_SYSCON_BASE < BLOCK) {
        uint32_t offset = address - LPC_SYSCON_BASE;
        result = write ? sim_syscon_write(&p->syscon, offset, *value, now_ps)
                       : sim_syscon_read(&p->syscon, offset, now_ps, value);
    } else if (address - LPC_FLASHCTRL_BASE < BLOCK) {
        uint32_t offset = address - LPC_FLASHCTRL_BASE;
        result = write ? sim_flashcfg_write(&p->syscon, offset, *value, now_ps)
                       : sim_flashcfg_read(&p->syscon, offset, value);
    } else if (address - LPC_IOCON_BASE < BLOCK) {
        result = iocon_access(p, address - LPC_IOCON_BASE, write, value);
    } else {
        return core_access(p, address, write, value, now_ps);
    }
    // A refused write must not move clocks or pins, and a read cannot change them. UART and GPIO
    // accesses have returned by now, as they do not affect these settings.
    if (result == 0 && write) {
        follow_settings(p, now_ps);
        p->changed = true;
    }
    return took(p, result, &p->syscon.anomaly);
}

} // namespace

const sim_peripheral_block *sim_peripheral_blocks(int *count) {
    *count = static_cast<int>(sizeof blocks / sizeof blocks[0]);
    return blocks;
}

void sim_peripherals_reset(sim_peripherals *p, uint32_t device_id) {
    // The ISP pin's level and the line's baud rate are set from outside the chip, so they are
    // saved across the assignment that wipes everything else.
    bool isp_low = p->gpio.isp_low;
    uint32_t line_baud = p->uart.line_baud;
    *p = sim_peripherals{};
    sim_syscon_reset(&p->syscon, device_id);
    sim_uart_reset(&p->uart);
    p->uart.line_baud = line_baud;
    sim_gpio_reset(&p->gpio);
    p->gpio.isp_low = isp_low;
    // The cycle length is computed from SYSCON, which therefore has to be reset first.
    sim_systick_reset(&p->systick, sim_peripherals_cycle_ps(p));
    for (uint32_t i = 0; i < SIM_IOCON_WORDS; i++) {
        // `i` counts words, so the *_LOC registers begin at index 44 (0x0B0 / 4).
        p->iocon[i] = i * 4 < IOCON_LOC_FIRST ? IOCON_RESET : 0;
    }
    follow_settings(p, 0);
}

// Builds on a full reset and then sets what the boot ROM would have set up by the time it talks
// over the UART.
void sim_peripherals_isp(sim_peripherals *p, uint32_t device_id, uint32_t line_baud) {
    sim_peripherals_reset(p, device_id);
    p->syscon.sysmemremap = LPC_REMAP_BOOT_ROM;
    p->syscon.sysahbclkctrl |= LPC_AHBCLK_UART | LPC_AHBCLK_IOCON;
    p->syscon.uartclkdiv = 1;
    // What the ROM leaves in FLASHCFG is open; one clock is enough for its
    // 12 MHz, and the strictest for code that raises the clock.
    p->syscon.flashcfg = 0;
    p->iocon[LPC_IOCON_PIO1_6 / 4] = IOCON_RESET | LPC_IOCON_FUNC_UART;
    p->iocon[LPC_IOCON_PIO1_7 / 4] = IOCON_RESET | LPC_IOCON_FUNC_UART;
    // The fields above were written directly, without access, so this has to be called by hand. It
    // must precede sim_uart_set_rate, so that the UART has its clock when the rate is set.
    follow_settings(p, 0);
    p->uart.lcr = LPC_UART_LCR_8N1;
    p->uart.fifo_enabled = true;
    sim_uart_set_rate(&p->uart, line_baud);
}

int sim_peripherals_read(sim_peripherals *p, uint32_t address, unsigned size, int64_t now_ps,
                         uint32_t *value) {
    *value = 0;
    return access(p, address, size, false, value, now_ps);
}

int sim_peripherals_write(sim_peripherals *p, uint32_t address, unsigned size, uint32_t value,
                          int64_t now_ps) {
    return access(p, address, size, true, &value, now_ps);
}

// Only the UART's step can report an anomaly here; SysTick's returns nothing that is checked.
int sim_peripherals_advance(sim_peripherals *p, int64_t now_ps) {
    sim_systick_advance(&p->systick, now_ps);
    return took(p, sim_uart_advance(&p->uart, now_ps), &p->uart.anomaly);
}

// The earlier of the two events, so a caller that advances to it does not step over the other.
int64_t sim_peripherals_next_event(const sim_peripherals *p) {
    return std::min(sim_uart_next_event(&p->uart), sim_systick_next_event(&p->systick));
}

// Fractions are dropped: 12 MHz gives 83333 ps and 48 MHz 20833. A stopped core clock (0 Hz) gives
// 1, which avoids the division by zero and keeps the length positive.
int64_t sim_peripherals_cycle_ps(const sim_peripherals *p) {
    uint32_t hz = sim_syscon_core_hz(&p->syscon);
    return hz == 0 ? 1 : static_cast<int64_t>(1e12 / hz);
}
