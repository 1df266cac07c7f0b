// The simulated chip's processor: a Cortex-M0 in an emulator (Unicorn, ARM in
// Thumb and M-class mode), running over the chip's own flash and RAM, so that
// what code writes the ISP reads and the other way round. The peripheral
// blocks are reached through the bus callbacks; the boot ROM is not mapped at
// all, so a branch into it (the IAP entry) leaves the emulator, and so does an
// exception return. Only this module knows the emulator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_memory.h"

struct sim_cpu_block {
    uint32_t base;
    uint32_t size;
};

struct sim_cpu_bus {
    void *context;
    const sim_cpu_block *blocks;
    int block_count;
    // Each returns 0 to go on, 1 to stop after this access (it changed what is
    // due next), -1 to stop the code (the bus keeps the reason).
    int (*read)(void *context, uint32_t address, unsigned size, uint32_t *value);
    int (*write)(void *context, uint32_t address, unsigned size, uint32_t value);
};

enum sim_cpu_stop {
    SIM_CPU_LIMIT,  // ran the instructions it was given
    SIM_CPU_SLEEP,  // WFI: waits for an interrupt
    SIM_CPU_BUS,    // a bus callback asked to stop
    SIM_CPU_ESCAPE, // went to `address`, outside executable memory
    SIM_CPU_FAULT,  // did something the model does not cover (`anomaly`)
};

struct sim_cpu_result {
    sim_cpu_stop stop = SIM_CPU_LIMIT;
    uint64_t executed = 0;
    uint32_t address = 0;
    std::string anomaly;
};

enum sim_cpu_register {
    SIM_R0,
    SIM_R1,
    SIM_R2,
    SIM_R3,
    SIM_R12 = 12,
    SIM_SP,
    SIM_LR,
    SIM_PC,
    SIM_XPSR,
    SIM_PRIMASK,
    SIM_CONTROL,
};

struct sim_cpu;

// What a peripheral block's callbacks need to know.
struct sim_cpu_block_context {
    sim_cpu *cpu;
    uint32_t base;
};

struct sim_cpu {
    void *engine = nullptr; // the emulator's handle
    sim_memory *memory = nullptr;
    sim_cpu_bus bus{};
    std::vector<sim_cpu_block_context> blocks;
    std::vector<uint8_t> low_page; // the first page while the boot ROM shows at 0
    bool rom_at_zero = false;
    uint64_t executed = 0; // in the current run, counted a block at a time
    uint64_t limit = 0;
    bool limit_stop = false; // the run ended before a block that would pass the limit
    bool block_stop = false; // the run ended before the block at block_address
    uint32_t block_address = 0;
    bool bus_stop = false;
    std::string fault;
    bool fetch_escape = false;
    uint32_t escape_address = 0;

    sim_cpu() = default;
    sim_cpu(const sim_cpu &) = delete;
    sim_cpu &operator=(const sim_cpu &) = delete;
    ~sim_cpu();
};

// The processor and the emulator's version, for --version.
std::string sim_cpu_model();

// Starts the emulator over `memory` (which must stay where it is). Returns 0,
// or -1 with a message.
int sim_cpu_open(sim_cpu *cpu, sim_memory *memory, const sim_cpu_bus *bus, std::string *error);

// What the first 512 bytes show: the boot ROM's (true) or flash (false).
void sim_cpu_map_boot_rom(sim_cpu *cpu, bool rom_at_zero);

// Something other than the code changed memory: forget what was translated
// from it.
void sim_cpu_memory_changed(sim_cpu *cpu, uint32_t address, uint32_t count);

// Core registers as after a reset, then the given stack pointer and program
// counter (without the Thumb bit).
void sim_cpu_start(sim_cpu *cpu, uint32_t pc, uint32_t sp);

uint32_t sim_cpu_get(sim_cpu *cpu, sim_cpu_register reg);
void sim_cpu_set(sim_cpu *cpu, sim_cpu_register reg, uint32_t value);

// Runs at most `limit` instructions, or one block of them when that is more
// (a block ends at the next branch).
sim_cpu_result sim_cpu_run(sim_cpu *cpu, uint64_t limit);
