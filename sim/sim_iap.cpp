/*
 * Carries out one in-application programming call on the simulated chip. sim_iap_call copies the
 * command table out of memory, picks the operation by its first word and gathers the status and
 * results in a local vector. Scratch RAM is overwritten after the operation and before the results
 * are stored, so a command table in that area is lost while a result table there survives.
 */
#include "sim/sim_iap.h"

#include <vector>

#include "common/lpc_facts.h"
#include "sim/sim_anomaly.h"
#include "sim/sim_chip.h"
#include "sim/sim_commands.h"

namespace {

constexpr uint32_t COMMAND_WORDS = 5;

// Instructions may sit in flash or RAM, but results need RAM, which ram_only selects. A table that
// straddles two regions fails, as does an unaligned one.
bool inside(const sim_chip *chip, uint32_t address, uint32_t words, bool ram_only) {
    sim_region region = sim_memory_region(&chip->memory, address, words * 4);
    return address % 4 == 0 &&
           (region == SIM_REGION_RAM || (!ram_only && region == SIM_REGION_FLASH));
}

// The ROM works in the top 32 bytes of RAM and on the stack below the
// caller's: whatever was there is gone.
void use_scratch(sim_chip *chip, uint32_t caller_sp) {
    size_t top = chip->memory.ram.size();
    for (size_t i = top - LPC_IAP_RAM_TOP_BYTES; i < top; i++) {
        // The cast keeps the low byte, so the pattern varies with the offset: offset 0x1FE0 gets
        // 0xA5 ^ 0xE0 = 0x45.
        chip->memory.ram[i] = static_cast<uint8_t>(0xA5 ^ i);
    }
    uint32_t below = caller_sp - LPC_IAP_STACK_BYTES;
    // A range not wholly in RAM is left untouched, not partly filled.
    if (sim_memory_region(&chip->memory, below, LPC_IAP_STACK_BYTES) == SIM_REGION_RAM) {
        for (uint32_t i = 0; i < LPC_IAP_STACK_BYTES; i++) {
            chip->memory.ram[below - LPC_RAM_BASE + i] = static_cast<uint8_t>(0x5A ^ i);
        }
    }
}

// Copy and erase take the core clock in kHz: another value makes the ROM
// time the flash wrongly on a chip.
void check_clock(sim_chip *chip, uint32_t command, uint32_t khz) {
    // Division drops the fraction: 14745600 Hz matches 14745. A mismatch is only recorded; the
    // command still runs.
    uint32_t core_khz = sim_syscon_core_hz(&chip->code.peripherals.syscon) / 1000;
    if (khz != core_khz) {
        sim_anomaly_record(&chip->anomalies, SIM_ANOMALY_CLOCK,
                           "IAP " + std::to_string(command) + " called with a clock of " +
                               std::to_string(khz) + " kHz, the core clock being " +
                               std::to_string(core_khz) + " kHz");
    }
}

} // namespace

sim_iap_outcome sim_iap_call(sim_chip *chip, uint32_t command_table, uint32_t result_table,
                             uint32_t caller_sp, uint32_t *busy_us, std::string *anomaly) {
    *busy_us = 0;
    if (!inside(chip, command_table, COMMAND_WORDS, false)) {
        *anomaly = "IAP command table at " + sim_hex(command_table) + " is outside flash and RAM";
        return SIM_IAP_FAULT;
    }
    // All five words must be readable, even for a command that uses fewer.
    uint32_t in[COMMAND_WORDS];
    for (uint32_t i = 0; i < COMMAND_WORDS; i++) {
        in[i] = sim_memory_read_word(&chip->memory, command_table + 4 * i);
    }
    // Leaves before the scratch RAM is overwritten and without checking the result table.
    if (in[0] == LPC_IAP_REINVOKE_ISP) {
        return SIM_IAP_ENTERS_ISP;
    }
    std::vector<uint32_t> out(1, LPC_CMD_SUCCESS);
    uint32_t a = 0;
    uint32_t b = 0;
    switch (in[0]) {
    case LPC_IAP_PREPARE:
        out[0] = static_cast<uint32_t>(sim_flash_prepare(chip, in[1], in[2]));
        break;
    case LPC_IAP_COPY:
        check_clock(chip, in[0], in[4]);
        out[0] =
            static_cast<uint32_t>(sim_flash_copy(chip, SIM_BY_IAP, in[1], in[2], in[3], busy_us));
        break;
    case LPC_IAP_ERASE:
        check_clock(chip, in[0], in[3]);
        out[0] = static_cast<uint32_t>(sim_flash_erase(chip, SIM_BY_IAP, in[1], in[2], busy_us));
        break;
    case LPC_IAP_BLANK_CHECK:
        out[0] =
            static_cast<uint32_t>(sim_flash_blank_check(chip, SIM_BY_IAP, in[1], in[2], &a, &b));
        if (out[0] == LPC_SECTOR_NOT_BLANK) {
            out.insert(out.end(), {a, b});
        }
        break;
    case LPC_IAP_PART_ID:
        out.push_back(chip->config.part_id);
        break;
    case LPC_IAP_BOOT_VERSION:
        // Major 2 and minor 5 give 0x0205.
        out.push_back((chip->config.boot_major << 8) | chip->config.boot_minor);
        break;
    case LPC_IAP_COMPARE:
        out[0] =
            static_cast<uint32_t>(sim_memory_compare(chip, SIM_BY_IAP, in[1], in[2], in[3], &a));
        if (out[0] == LPC_COMPARE_ERROR) {
            out.push_back(a);
        }
        break;
    case LPC_IAP_READ_UID:
        out.insert(out.end(), std::begin(chip->config.uid), std::end(chip->config.uid));
        break;
    default:
        out[0] = LPC_INVALID_COMMAND;
        break;
    }
    use_scratch(chip, caller_sp);
    // The size needed is known only now: 4 bytes for a bare status, 12 for a sector that is not
    // blank. A fault here does not undo the operation, and busy_us keeps its value.
    if (!inside(chip, result_table, static_cast<uint32_t>(out.size()), true)) {
        *anomaly = "IAP result table at " + sim_hex(result_table) + " is outside RAM";
        return SIM_IAP_FAULT;
    }
    for (size_t i = 0; i < out.size(); i++) {
        sim_memory_write_ram_word(&chip->memory, result_table + 4 * static_cast<uint32_t>(i),
                                  out[i]);
    }
    return SIM_IAP_RETURNS;
}
