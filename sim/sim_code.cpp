#include "sim/sim_code.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/lpc_facts.h"
#include "sim/sim_anomaly.h"
#include "sim/sim_chip.h"
#include "sim/sim_iap.h"

namespace {

constexpr int64_t PS_PER_US = 1000000;
// The link register value that means "return to thread mode on the main stack". It is no real code
// address, so a handler that branches to it leaves executable memory and lands in escaped.
constexpr uint32_t EXC_RETURN_THREAD_MSP = 0xFFFFFFF9;
constexpr uint32_t FRAME_WORDS = 8; // r0-r3, r12, lr, pc, xPSR
constexpr uint32_t XPSR_THUMB = 1u << 24;
constexpr uint32_t XPSR_REALIGNED = 1u << 9; // the frame sits 4 bytes lower
constexpr uint32_t XPSR_FLAGS = 0xF0000000;  // N, Z, C, V
constexpr uint32_t CONTROL_SPSEL = 1u << 1;

// Sleeping code counts as active, because its clock and SysTick must go on for it to wake.
bool active(const sim_code *code) {
    return code->status == SIM_CODE_RUNNING || code->status == SIM_CODE_SLEEPING;
}

uint32_t ram_end(const sim_chip *chip) {
    return LPC_RAM_BASE + static_cast<uint32_t>(chip->memory.ram.size());
}

// Leaving the active states is what ends the loop in sim_code_advance. The processor may not exist
// yet, as have_cpu comes here when the emulator fails to open; stop_pc then keeps its old value.
void stop(sim_chip *chip, const std::string &anomaly) {
    sim_code *code = &chip->code;
    code->status = SIM_CODE_STOPPED;
    code->anomaly = anomaly;
    if (code->cpu) {
        code->stop_pc = sim_cpu_get(code->cpu.get(), SIM_PC);
    }
    chip->mode = SIM_MODE_CRASHED;
    chip->reason = "the code stopped: " + anomaly;
}

// time_ps stands still while the processor runs, so a register access in mid-run adds the cycles
// done so far to the start of the slice. With slice_ps 1000000, cycle_ps 20833 and 12 instructions
// executed, the access happens at 1249996 ps.
int64_t now_in_run(const sim_code *code) {
    return code->slice_ps + static_cast<int64_t>(code->cpu->executed) * code->cycle_ps;
}

// The processor's view of the peripherals.
bool in_uart(uint32_t address) {
    return address - LPC_UART0_BASE < LPC_GPIO_PORT_STRIDE / 16;
}

int bus_read(void *context, uint32_t address, unsigned size, uint32_t *value) {
    sim_code *code = static_cast<sim_code *>(context);
    int result = sim_peripherals_read(&code->peripherals, address, size, now_in_run(code), value);
    if (result != 0 || !in_uart(address)) {
        return result;
    }
    // A loop that only reads LSR waits on the line: the run ends, and the
    // code's time moves on (see SIM_CODE_POLLS_BEFORE_SKIP).
    bool lsr = address == LPC_UART0_BASE + LPC_UART_LSR;
    code->same_lsr_reads = lsr && *value == code->last_lsr ? code->same_lsr_reads + 1 : 0;
    code->last_lsr = lsr ? *value : code->last_lsr;
    code->polling = code->same_lsr_reads >= SIM_CODE_POLLS_BEFORE_SKIP;
    return code->polling ? 1 : 0;
}

int bus_write(void *context, uint32_t address, unsigned size, uint32_t value) {
    sim_code *code = static_cast<sim_code *>(context);
    code->same_lsr_reads = in_uart(address) ? 0 : code->same_lsr_reads;
    sim_peripherals *p = &code->peripherals;
    if (sim_peripherals_write(p, address, size, value, now_in_run(code)) != 0) {
        return -1;
    }
    // What is due next may have changed: end the run so that it is looked at again.
    return p->changed ? 1 : 0;
}

// Starts the emulator the first time code runs.
bool have_cpu(sim_chip *chip) {
    sim_code *code = &chip->code;
    if (code->cpu) {
        return true;
    }
    int count = 0;
    const sim_peripheral_block *blocks = sim_peripheral_blocks(&count);
    std::vector<sim_cpu_block> mapped;
    for (int i = 0; i < count; i++) {
        mapped.push_back({blocks[i].base, blocks[i].size});
    }
    sim_cpu_bus bus{code, mapped.data(), count, bus_read, bus_write};
    auto cpu = std::make_unique<sim_cpu>();
    std::string error;
    if (sim_cpu_open(cpu.get(), &chip->memory, &bus, &error) != 0) {
        stop(chip, error);
        return false;
    }
    // Stored only once it has opened, so after a failure code->cpu stays null and the next start
    // tries again.
    code->cpu = std::move(cpu);
    return true;
}

// Follows the memory remap that SYSCON sets.
void follow_remap(sim_chip *chip) {
    // The memory model and the emulator each have their own view of address 0. Both are set here
    // together, or the vector read in enter_exception could differ from what the code itself sees
    // there.
    bool rom = chip->code.peripherals.syscon.sysmemremap == LPC_REMAP_BOOT_ROM;
    chip->memory.rom_at_zero = rom;
    sim_cpu_map_boot_rom(chip->code.cpu.get(), rom);
}

void start(sim_chip *chip, uint32_t pc, uint32_t sp) {
    sim_code *code = &chip->code;
    if (!have_cpu(chip)) {
        return;
    }
    code->status = SIM_CODE_RUNNING;
    code->started = true;
    code->pll_starts_seen = code->peripherals.syscon.pll_starts;
    code->start_address = pc;
    code->instructions = 0;
    code->stop_pc = 0;
    code->anomaly.clear();
    code->in_exception = false;
    code->time_ps = 0;
    code->anchor_us = -1;
    code->rate_seen = sim_uart_rate(&code->peripherals.uart);
    code->line_dead = false;
    follow_remap(chip);
    sim_cpu_start(code->cpu.get(), pc, sp);
}

// A fault at a byte of UART0's line: damage alters it, stop cuts the line,
// pause holds it and the bytes after it back.
uint8_t strike_byte(sim_chip *chip, sim_fault_point point, uint8_t byte) {
    const sim_fault *fault = sim_faults_strike(&chip->faults, point, 0);
    if (fault == nullptr) {
        return byte;
    }
    if (fault->action == SIM_FAULT_DAMAGE) {
        return static_cast<uint8_t>(byte ^ (1 + sim_faults_random(&chip->faults) % 255));
    }
    if (fault->action == SIM_FAULT_PAUSE) {
        sim_uart *uart = &chip->code.peripherals.uart;
        uart->incoming_end_ps = std::max(uart->incoming_end_ps, chip->code.time_ps) +
                                int64_t{fault->pause_ms} * 1000 * PS_PER_US;
        return byte;
    }
    chip->code.peripherals.uart.cut = true;
    chip->code.line_dead = true;
    return byte;
}

// Each rate UART0 takes with its divisor latch closed counts for the faults
// at "baud": stop cuts the line until reset, mute until the next change.
void watch_rate(sim_chip *chip) {
    sim_code *code = &chip->code;
    sim_uart *uart = &code->peripherals.uart;
    double rate = sim_uart_rate(uart);
    if ((uart->lcr & LPC_UART_LCR_DLAB) != 0 || rate == code->rate_seen) {
        return;
    }
    code->rate_seen = rate;
    if (!sim_uart_defined(uart)) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "UART0 divisors DLL %u DLM %u FDR 0x%02X break the fractional divider's "
                      "rule: its output is undefined",
                      uart->dll, uart->dlm, uart->fdr);
        sim_anomaly_record(&chip->anomalies, SIM_ANOMALY_DIVISOR, text);
    }
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_BAUD, 0);
    code->line_dead = code->line_dead || (fault != nullptr && fault->action == SIM_FAULT_STOP);
    uart->cut = code->line_dead || fault != nullptr;
}

void emit_sent(sim_chip *chip, sim_output *output) {
    std::string *sent = &chip->code.peripherals.uart.sent;
    // Each byte is a chance for a fault to strike, in the order sent; with no faults configured
    // the pass is skipped.
    if (!chip->faults.list.empty()) {
        for (char &byte : *sent) {
            byte =
                static_cast<char>(strike_byte(chip, SIM_POINT_CODE_TX, static_cast<uint8_t>(byte)));
        }
    }
    if (!sent->empty()) {
        output->chunks.push_back({0, *sent});
        sent->clear();
    }
}

// Takes the SysTick exception: pushes the frame on the main stack and runs
// the handler from the vector table at 0.
int enter_exception(sim_chip *chip, uint32_t number) {
    sim_cpu *cpu = chip->code.cpu.get();
    if (sim_cpu_get(cpu, SIM_CONTROL) & CONTROL_SPSEL) {
        stop(chip, "an exception on the process stack (PSP) is not modelled");
        return -1;
    }
    uint32_t sp = sim_cpu_get(cpu, SIM_SP);
    // The frame is aligned down to 8 bytes. From sp 0x10001FDC, 32 bytes lower is 0x10001FBC,
    // which becomes 0x10001FB8; realigned then records the 4 extra bytes so that the return can
    // undo them.
    uint32_t frame = (sp - FRAME_WORDS * 4) & ~7u;
    bool realigned = frame != sp - FRAME_WORDS * 4;
    // Checked before anything is written, so a bad stack pointer leaves memory and registers as
    // they were when the code stopped.
    if (sim_memory_region(&chip->memory, frame, FRAME_WORDS * 4) != SIM_REGION_RAM || sp % 4 != 0) {
        stop(chip, "the exception frame at " + sim_hex(frame) + " is outside RAM");
        return -1;
    }
    uint32_t vector = sim_memory_read_word(&chip->memory, number * 4);
    if ((vector & 1) == 0) {
        stop(chip, "vector " + std::to_string(number) + " (" + sim_hex(vector) +
                       ") has no Thumb bit (the fault handlers are not modelled)");
        return -1;
    }
    const sim_cpu_register stacked[FRAME_WORDS] = {SIM_R0,  SIM_R1, SIM_R2, SIM_R3,
                                                   SIM_R12, SIM_LR, SIM_PC, SIM_XPSR};
    for (uint32_t i = 0; i < FRAME_WORDS; i++) {
        uint32_t value = sim_cpu_get(cpu, stacked[i]);
        // The last word is xPSR. Its low nine bits, the exception number, are cleared because the
        // interrupted code was in thread mode, and bit 9 notes the realignment.
        if (i == 7) {
            value = (value & ~0x1FFu) | (realigned ? XPSR_REALIGNED : 0);
        }
        sim_memory_write_ram_word(&chip->memory, frame + 4 * i, value);
    }
    sim_cpu_set(cpu, SIM_SP, frame);
    sim_cpu_set(cpu, SIM_LR, EXC_RETURN_THREAD_MSP);
    sim_cpu_set(cpu, SIM_PC, vector & ~1u);
    chip->code.in_exception = true;
    return 0;
}

// Undoes enter_exception from the frame at the current stack pointer. The handler may have moved
// that pointer, hence the new check against RAM.
int return_from_exception(sim_chip *chip) {
    sim_cpu *cpu = chip->code.cpu.get();
    uint32_t frame = sim_cpu_get(cpu, SIM_SP);
    if (sim_memory_region(&chip->memory, frame, FRAME_WORDS * 4) != SIM_REGION_RAM) {
        stop(chip, "the exception frame at " + sim_hex(frame) + " is outside RAM");
        return -1;
    }
    uint32_t words[FRAME_WORDS];
    for (uint32_t i = 0; i < FRAME_WORDS; i++) {
        words[i] = sim_memory_read_word(&chip->memory, frame + 4 * i);
    }
    const sim_cpu_register restored[6] = {SIM_R0, SIM_R1, SIM_R2, SIM_R3, SIM_R12, SIM_LR};
    for (int i = 0; i < 6; i++) {
        sim_cpu_set(cpu, restored[i], words[i]);
    }
    uint32_t xpsr = words[7];
    // For the frame at 0x10001FB8 with the realigned bit set, 32 + 4 bytes are dropped and sp is
    // back at 0x10001FDC.
    sim_cpu_set(cpu, SIM_SP, frame + FRAME_WORDS * 4 + ((xpsr & XPSR_REALIGNED) ? 4 : 0));
    sim_cpu_set(cpu, SIM_XPSR, (xpsr & XPSR_FLAGS) | XPSR_THUMB);
    sim_cpu_set(cpu, SIM_PC, words[6] & ~1u);
    chip->code.in_exception = false;
    return 0;
}

// The code left executable memory for `address`: the IAP entry, an
// exception return, or nowhere the model knows.
void escaped(sim_chip *chip, uint32_t address, sim_output *output) {
    sim_code *code = &chip->code;
    sim_cpu *cpu = code->cpu.get();
    if (address == (EXC_RETURN_THREAD_MSP & ~1u) && code->in_exception) {
        return_from_exception(chip);
        return;
    }
    if (address != (LPC_IAP_ENTRY & ~1u)) {
        stop(chip, "the code went to " + sim_hex(address) +
                       ", where the model has no code (only the IAP entry of the boot ROM is)");
        return;
    }
    uint32_t busy_us = 0;
    uint64_t flash_changes = chip->flash_changes;
    std::string anomaly;
    uint32_t sp = sim_cpu_get(cpu, SIM_SP);
    sim_iap_outcome outcome = sim_iap_call(chip, sim_cpu_get(cpu, SIM_R0), sim_cpu_get(cpu, SIM_R1),
                                           sp, &busy_us, &anomaly);
    if (outcome == SIM_IAP_FAULT) {
        stop(chip, anomaly);
        return;
    }
    if (outcome == SIM_IAP_ENTERS_ISP) {
        // What the ROM does on other clocks than its own is not documented.
        const sim_syscon *syscon = &code->peripherals.syscon;
        if (syscon->main_source != LPC_MAINCLK_IRC || (syscon->pdruncfg & LPC_PD_SYSPLL) == 0 ||
            syscon->uartclkdiv != 1 || syscon->sysahbclkdiv != 1) {
            sim_anomaly_record(&chip->anomalies, SIM_ANOMALY_CLOCK,
                               "IAP 57 with the main clock, the PLL or a clock divider not as "
                               "the boot ROM left them");
        }
        // The manual does not say that IAP 57 maps the boot ROM's vectors
        // at 0 again: code that maps flash there puts the ROM's back first.
        uint32_t remap = syscon->sysmemremap;
        if (remap != LPC_REMAP_BOOT_ROM) {
            sim_anomaly_record(&chip->anomalies, SIM_ANOMALY_REMAP,
                               "IAP 57 with SYSMEMREMAP " + std::to_string(remap) +
                                   ", not the boot ROM's vectors at 0 as it left them");
        }
        sim_chip_reinvoke_isp(chip, output);
        return;
    }
    // The ROM's routines used the stack below the caller's.
    sim_cpu_memory_changed(cpu, sp - LPC_IAP_STACK_BYTES, LPC_IAP_STACK_BYTES);
    if (chip->flash_changes != flash_changes) {
        sim_cpu_memory_changed(cpu, LPC_FLASH_BASE,
                               static_cast<uint32_t>(chip->memory.flash.size()));
    }
    // The ROM returns to the caller after the flash has done its work.
    code->time_ps += static_cast<int64_t>(busy_us) * PS_PER_US;
    sim_cpu_set(cpu, SIM_PC, sim_cpu_get(cpu, SIM_LR) & ~1u);
}

// After a run: what the peripherals asked for.
bool follow_peripherals(sim_chip *chip, sim_output *output) {
    sim_peripherals *p = &chip->code.peripherals;
    p->changed = false;
    if (p->reset_requested) {
        sim_chip_reset(chip, output);
        return false;
    }
    follow_remap(chip);
    watch_rate(chip);
    sim_syscon *syscon = &p->syscon;
    if (syscon->pll_starts != chip->code.pll_starts_seen) {
        chip->code.pll_starts_seen = syscon->pll_starts;
        if (sim_faults_strike(&chip->faults, SIM_POINT_PLL, 0) != nullptr) {
            syscon->pll_lock_ps = INT64_MAX;
        }
    }
    return true;
}

// Takes the SysTick exception when it is pending and allowed; a pending one
// ends WFI even while PRIMASK masks it.
void take_interrupt(sim_chip *chip) {
    sim_code *code = &chip->code;
    sim_systick *tick = &code->peripherals.systick;
    if (!tick->pending) {
        return;
    }
    // Waking comes before the test of the mask. A tick that can't be taken yet stays pending and
    // is tried again before the next slice, once the handler has returned or PRIMASK is clear.
    code->status = SIM_CODE_RUNNING;
    if (code->in_exception || (sim_cpu_get(code->cpu.get(), SIM_PRIMASK) & 1)) {
        return;
    }
    tick->pending = false;
    enter_exception(chip, LPC_SYSTICK_EXCEPTION);
}

} // namespace

// Only the memory model is remapped here, since the emulator may not have been opened yet; start
// brings its mapping into line before code runs again.
void sim_code_enter_isp(sim_chip *chip) {
    sim_code *code = &chip->code;
    code->status = SIM_CODE_OFF;
    sim_peripherals *p = &code->peripherals;
    sim_peripherals_isp(p, chip->config.part_id, p->uart.line_baud);
    chip->memory.rom_at_zero = true;
}

void sim_code_start_reset(sim_chip *chip) {
    sim_code *code = &chip->code;
    sim_peripherals_reset(&code->peripherals, chip->config.part_id);
    chip->mode = SIM_MODE_RUNNING;
    uint32_t sp = sim_memory_flash_word(&chip->memory, 0);
    uint32_t reset = sim_memory_flash_word(&chip->memory, 4);
    // The vector's low bit is the Thumb flag, not part of the address.
    start(chip, reset & ~1u, sp);
    // Tested after the start so that stop can record the program counter, and only while running,
    // so that the error of a failed start isn't overwritten.
    if ((reset & 1) == 0 && code->status == SIM_CODE_RUNNING) {
        stop(chip, "the reset vector " + sim_hex(reset) +
                       " has no Thumb bit (the fault handlers are not modelled)");
    }
}

void sim_code_start_go(sim_chip *chip, uint32_t address) {
    sim_uart *uart = &chip->code.peripherals.uart;
    // The ROM's automatic baud detection found the rate the line runs at.
    sim_uart_set_rate(uart, uart->line_baud);
    chip->mode = SIM_MODE_RUNNING;
    start(chip, address, ram_end(chip) - LPC_IAP_RAM_TOP_BYTES - SIM_ISP_STACK_AT_GO);
}

// Code that has already stopped keeps its status, so the state file goes on showing its anomaly
// and program counter.
void sim_code_stop(sim_chip *chip) {
    if (active(&chip->code)) {
        chip->code.status = SIM_CODE_OFF;
    }
}

void sim_code_receive(sim_chip *chip, const char *bytes, size_t count) {
    sim_code *code = &chip->code;
    if (!active(code)) {
        return;
    }
    for (size_t i = 0; i < count; i++) {
        uint8_t byte = strike_byte(chip, SIM_POINT_CODE_RX, static_cast<uint8_t>(bytes[i]));
        // Bytes are stamped with the chip's own time, which may lag behind the host's.
        sim_uart_receive(&code->peripherals.uart, byte, code->time_ps);
    }
}

size_t sim_code_input_room(const sim_code *code) {
    const uint32_t baud = code->peripherals.uart.line_baud;
    // Ten bits a byte: start, eight data bits, stop.
    const size_t timed = static_cast<size_t>(SIM_CODE_LINE_US * baud / 10 / 1000000);
    const size_t holds = std::max(SIM_CODE_LINE_BYTES, timed);
    size_t queued = code->peripherals.uart.incoming.size();
    // The queue can be longer than the limit after the rate drops; the test keeps the unsigned
    // difference from wrapping to a huge number.
    return queued < holds ? holds - queued : 0;
}

bool sim_code_line_empty(const sim_code *code) {
    return code->peripherals.uart.incoming.empty();
}

void sim_code_advance(sim_chip *chip, int64_t now_us, sim_output *output) {
    sim_code *code = &chip->code;
    if (!active(code)) {
        return;
    }
    if (code->anchor_us < 0) {
        code->anchor_us = now_us;
    }
    sim_peripherals *p = &code->peripherals;
    int64_t target = (now_us - code->anchor_us) * PS_PER_US;
    if (code->more_input) {
        target = std::min(target, std::max(code->time_ps, p->uart.incoming_end_ps));
    }
    uint64_t budget = SIM_CODE_STEP_INSTRUCTIONS;
    while (active(code) && code->time_ps < target && budget > 0) {
        if (sim_peripherals_advance(p, code->time_ps) != 0) {
            stop(chip, p->anomaly);
            break;
        }
        take_interrupt(chip);
        if (!active(code)) {
            break;
        }
        int64_t next = sim_peripherals_next_event(p);
        if (code->status == SIM_CODE_SLEEPING) {
            code->time_ps = std::min(next, target);
            continue;
        }
        if (code->polling) {
            code->polling = false;
            int64_t skip_to =
                std::min({next, code->time_ps + SIM_CODE_POLL_SKIP_US * PS_PER_US, target});
            if (skip_to > code->time_ps) {
                code->time_ps = skip_to;
                continue;
            }
        }
        code->slice_ps = code->time_ps;
        code->cycle_ps = sim_peripherals_cycle_ps(p);
        // Only an interrupt changes the code's course: UART0 catches up on its
        // line whenever its registers are read or written, so the code runs
        // on past the line's bytes instead of stopping at each.
        int64_t until = std::min(sim_systick_next_event(&p->systick), target);
        uint64_t cycles = static_cast<uint64_t>(
            std::max<int64_t>(1, (until - code->time_ps + code->cycle_ps - 1) / code->cycle_ps));
        sim_cpu_result result = sim_cpu_run(code->cpu.get(), std::min(cycles, budget));
        code->time_ps += static_cast<int64_t>(result.executed) * code->cycle_ps;
        code->instructions += result.executed;
        budget -= std::min(result.executed, budget);
        // What the UART sent is out before a reset or the ISP takes it over.
        emit_sent(chip, output);
        switch (result.stop) {
        case SIM_CPU_LIMIT:
            break;
        case SIM_CPU_SLEEP:
            code->status = SIM_CODE_SLEEPING;
            break;
        case SIM_CPU_BUS:
            if (!p->anomaly.empty()) {
                stop(chip, p->anomaly);
            }
            break;
        case SIM_CPU_ESCAPE:
            escaped(chip, result.address, output);
            break;
        case SIM_CPU_FAULT:
            stop(chip, result.anomaly);
            break;
        }
        if (active(code) && !follow_peripherals(chip, output)) {
            break;
        }
    }
    // The line as it stands at the code's time: a byte that ends just then
    // has arrived, and the line may be empty for bytes at another rate.
    if (active(code) && sim_peripherals_advance(p, code->time_ps) != 0) {
        stop(chip, p->anomaly);
    }
    emit_sent(chip, output);
    // An emulator slower than the chip lets the code fall behind, but only so far.
    int64_t behind_us = (target - code->time_ps) / PS_PER_US;
    if (active(code) && behind_us > SIM_CODE_MAX_LAG_US) {
        code->anchor_us += behind_us - SIM_CODE_MAX_LAG_US;
    }
}

int64_t sim_code_next_us(const sim_code *code) {
    if (!active(code)) {
        return -1;
    }
    int64_t at_ps = code->time_ps;
    // Sleeping code with no tick pending needs no step before the next event, and none at all if
    // no event is due.
    if (code->status == SIM_CODE_SLEEPING && !code->peripherals.systick.pending) {
        at_ps = sim_peripherals_next_event(&code->peripherals);
        if (at_ps == INT64_MAX) {
            return -1;
        }
    }
    // Without an anchor there is no host time to work out, so 0 asks for a step at once.
    if (code->anchor_us < 0) {
        return 0;
    }
    // Rounded up, since a step that comes too early would run nothing. With anchor 200 and 1500000
    // ps the answer is 202; at 201 the target would be only 1000000 ps.
    return code->anchor_us + (at_ps + PS_PER_US - 1) / PS_PER_US;
}

std::string sim_code_state(const sim_code *code) {
    // Waiting in WFI counts as running: the state file would otherwise change
    // with every interrupt.
    static const char *const names[] = {"off", "running", "running", "stopped"};
    // The names are indexed by the status, so their order must follow that of sim_code_status.
    std::string text = std::string("cpu ") + names[code->status] + "\n";
    text += "cpu_start " + (code->started ? sim_hex(code->start_address) : std::string("-")) + "\n";
    text += "cpu_instructions " + std::to_string(code->instructions) + "\n";
    bool stopped = code->status == SIM_CODE_STOPPED;
    text += "cpu_pc " + (stopped ? sim_hex(code->stop_pc) : std::string("-")) + "\n";
    text += "cpu_anomaly " + (stopped ? code->anomaly : std::string("-")) + "\n";
    double rate = sim_uart_rate(&code->peripherals.uart);
    text +=
        "uart0_baud " + (rate == 0 ? std::string("-") : std::to_string(std::lround(rate))) + "\n";
    return text;
}
