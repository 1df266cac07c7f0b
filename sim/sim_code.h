// Code running on the simulated chip: the processor and its peripherals,
// started from the reset vector or by "G", kept in step with the host's clock
// (an instruction a cycle of the core clock), and stopped by an anomaly, a
// reset or a reinvoked ISP. The only interrupt is SysTick's.
//
// UART0 takes the host's bytes in the chip's own time: while the host holds
// more bytes for the line than it has handed over, the code runs no further
// than the end of the last byte handed over. A host machine too busy to keep
// up then slows the chip down instead of leaving gaps in the line that a real
// one would not have; the code loses bytes only when it does not read them
// in time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/sim_cpu.h"
#include "sim/sim_peripherals.h"

struct sim_chip;
struct sim_output;

enum sim_code_status {
    SIM_CODE_OFF, // the boot ROM has the chip, or it is held in reset
    SIM_CODE_RUNNING,
    SIM_CODE_SLEEPING, // in WFI, until an interrupt
    SIM_CODE_STOPPED,  // stopped by an anomaly
};

// "G" starts the code with the boot ROM's stack pointer this far below IAP's
// 32 bytes at the top of RAM: the manual does not say how deep the ISP's
// stack is then, and it keeps up to 256 bytes for it.
constexpr uint32_t SIM_ISP_STACK_AT_GO = 256;

// Code that reads UART0's LSR this many times in a row with the same value
// and nothing else of UART0 between is waiting on the line: its time moves on
// to the line's next change, SIM_CODE_POLL_SKIP_US at most at a time (so
// that its own time-outs still come within that), instead of running the loop.
// An emulator slower than the chip then keeps up while the code waits.
constexpr int SIM_CODE_POLLS_BEFORE_SKIP = 3;
constexpr int64_t SIM_CODE_POLL_SKIP_US = 100;

// Instructions the code may run in one step of the host, so that a busy loop
// never keeps the host from its device and its control socket.
constexpr uint64_t SIM_CODE_STEP_INSTRUCTIONS = 50000;
// How far the code may fall behind the host's clock before it gives up on
// catching up (an emulator slower than the chip).
constexpr int64_t SIM_CODE_MAX_LAG_US = 20000;
// The serial line holds, on their way to UART0, as many bytes as take
// SIM_CODE_LINE_US on it at its rate, and at least SIM_CODE_LINE_BYTES; the
// host keeps the rest (and so reads its device no faster than the UART takes
// them). That much keeps UART0 fed from one of the host's steps to the next,
// a millisecond or more apart, however fast the line.
constexpr size_t SIM_CODE_LINE_BYTES = 64;
constexpr int64_t SIM_CODE_LINE_US = 5000;

struct sim_code {
    std::unique_ptr<sim_cpu> cpu;
    sim_peripherals peripherals;
    sim_code_status status = SIM_CODE_OFF;
    bool started = false; // code ran since power-on
    uint32_t start_address = 0;
    uint64_t instructions = 0;
    uint32_t stop_pc = 0;
    std::string anomaly;
    bool in_exception = false;
    int64_t time_ps = 0;          // the chip's own clock since the code started
    int64_t anchor_us = -1;       // the host's clock when time_ps was 0; -1 until the first step
    int64_t slice_ps = 0;         // time_ps when the current run of the processor began
    int64_t cycle_ps = 1;         // the core clock's period during that run
    double rate_seen = 0;         // UART0's rate as the faults last saw it
    bool line_dead = false;       // a stop fault cut UART0's line until reset
    bool more_input = false;      // the host holds more bytes for the line than it handed over
    uint64_t pll_starts_seen = 0; // the PLL's starts that the faults have seen
    uint32_t last_lsr = 0;        // UART0's LSR as the code last read it
    int same_lsr_reads = 0;       // reads of that value in a row, nothing else of UART0 between
    bool polling = false;         // the code waits on the line (SIM_CODE_POLLS_BEFORE_SKIP)
};

// The boot ROM takes the chip (at reset, or after IAP 57): no code runs, the
// peripherals are as the ROM leaves them.
void sim_code_enter_isp(sim_chip *chip);

// Starts the code from the vectors in flash, the peripherals as after reset;
// the chip then runs, or is crashed when the code cannot start.
void sim_code_start_reset(sim_chip *chip);

// Starts the code at `address` ("G address T") with the boot ROM's stack and
// its settings.
void sim_code_start_go(sim_chip *chip, uint32_t address);

// Stops the processor (RESET held low).
void sim_code_stop(sim_chip *chip);

// Bytes from the serial line, arriving now (or right after the bytes before
// them, while the line still carries those).
void sim_code_receive(sim_chip *chip, const char *bytes, size_t count);

// How many more bytes the line holds on their way to UART0, at its rate.
size_t sim_code_input_room(const sim_code *code);

// No byte is on its way to UART0.
bool sim_code_line_empty(const sim_code *code);

// Runs the code up to the host's clock `now_us` (or its step's budget); what
// UART0 sends goes to `output`.
void sim_code_advance(sim_chip *chip, int64_t now_us, sim_output *output);

// When the code next needs a step, on the host's clock, or -1.
int64_t sim_code_next_us(const sim_code *code);

// The code's lines of the state file.
std::string sim_code_state(const sim_code *code);
