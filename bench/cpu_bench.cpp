// Instructions a second of the simulated chip's emulated Cortex-M0, through
// the same steps the host takes (each at most SIM_CODE_STEP_INSTRUCTIONS):
// a loop of register arithmetic, one that loads and stores RAM, and one that
// polls UART0's line status register (a peripheral access every second
// instruction). At 12 MHz the chip needs 12 million a second to keep up.
#include <benchmark/benchmark.h>

#include <cstring>

#include "sim/sim_chip.h"

namespace {

// alu:  adds r0, #1 ; subs r1, #1 ; b alu
// mem:  ldr r3, =0x10000800 ; 1: ldr r2, [r3] ; adds r2, #1 ; str r2, [r3] ; b 1b
// uart: ldr r1, =0x40008000 ; 2: ldr r3, [r1, #0x14] ; b 2b
const uint16_t loops[] = {0x3001, 0x3901, 0xE7FC, 0x4B04, 0x681A, 0x3201, 0x601A, 0xE7FB,
                          0x4902, 0x694B, 0xE7FD, 0x46C0, 0x0800, 0x1000, 0x8000, 0x4000};
constexpr uint32_t code_address = 0x10000300;

void run_loop(benchmark::State &state, uint32_t offset) {
    static sim_chip chip;
    sim_chip_config config;
    sim_chip_init(&chip, &config);
    sim_output output;
    sim_chip_power_on(&chip, &output);
    std::memcpy(&chip.memory.ram[code_address - 0x10000000], loops, sizeof loops);
    sim_code_start_go(&chip, code_address + offset);
    // A second of the host's clock a step: every step runs its whole budget.
    int64_t now_us = 0;
    for (auto _ : state) {
        now_us += 1000000;
        sim_chip_advance(&chip, now_us, &output);
    }
    if (chip.code.status != SIM_CODE_RUNNING) {
        state.SkipWithError(chip.code.anomaly.c_str());
    }
    state.counters["instructions"] = benchmark::Counter(static_cast<double>(chip.code.instructions),
                                                        benchmark::Counter::kIsRate);
}

void BM_Arithmetic(benchmark::State &state) {
    run_loop(state, 0);
}
void BM_RamLoadStore(benchmark::State &state) {
    run_loop(state, 6);
}
void BM_UartPolling(benchmark::State &state) {
    run_loop(state, 16);
}

BENCHMARK(BM_Arithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RamLoadStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UartPolling)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
