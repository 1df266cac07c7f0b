/*
 * Runs the ISP commands of the simulated chip and the flash and memory operations behind them.
 * sim_command_find looks a letter up in a table, and the handler found there turns parsed
 * arguments into a status, data lines and a busy time. W and R only check their range and set the
 * chip's phase; the data moves later. The operations that IAP shares take a caller argument, which
 * limits the lock and protection checks to ISP. Sectors must be prepared before a copy or an
 * erase, and each success of those clears all the marks again.
 */
#include "sim/sim_commands.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "sim/sim_chip.h"

namespace {

bool read_protected(const sim_chip *chip) {
    return chip->crp == SIM_CRP_1 || chip->crp == SIM_CRP_2 || chip->crp == SIM_CRP_3;
}

// Levels 2 and 3 forbid writing RAM and flash; a level-3 chip reaches ISP
// only with invalid code, and then has the same limits.
bool write_protected(const sim_chip *chip) {
    return chip->crp == SIM_CRP_2 || chip->crp == SIM_CRP_3;
}

uint32_t last_sector(const sim_chip *chip) {
    return sim_memory_sector_count(&chip->memory) - 1;
}

bool valid_sectors(const sim_chip *chip, uint32_t first, uint32_t last) {
    return first <= last && last <= last_sector(chip);
}

// Both ends are included and neither is checked here, so callers must have bounded the range
// first.
bool all_prepared(const sim_chip *chip, uint32_t first, uint32_t last) {
    for (uint32_t sector = first; sector <= last; sector++) {
        if (!chip->prepared[sector]) {
            return false;
        }
    }
    return true;
}

// The witness: a copy onto flash that is not erased. On flash with error
// correction a 16-byte group programmed twice reads back wrong.
void witness_copy(sim_chip *chip, uint32_t flash, uint32_t count, bool isp) {
    for (uint32_t address = flash; address < flash + count; address++) {
        uint8_t byte = chip->memory.flash[address];
        if (byte != LPC_ERASED_BYTE) {
            char held[8];
            std::snprintf(held, sizeof held, "0x%02X", byte);
            sim_anomaly_record(&chip->anomalies, SIM_ANOMALY_UNERASED,
                               std::string(isp ? "C" : "IAP copy") + " to " + sim_hex(flash) +
                                   " over flash that is not erased (" + sim_hex(address) +
                                   " holds " + held + ")");
            // Only the first such byte is recorded, and the copy itself still goes ahead.
            return;
        }
    }
}

// The witness: a "W" into the RAM the boot ROM uses itself.
void witness_write(sim_chip *chip, uint32_t address, uint32_t count) {
    for (uint32_t at = address; at < address + count; at++) {
        // Each byte is tested, since a write that starts below the ROM's area can still run into
        // it.
        if (sim_memory_rom_owned(&chip->memory, at)) {
            sim_anomaly_record(&chip->anomalies, SIM_ANOMALY_ROM_RAM,
                               "W to " + sim_hex(address) + " of " + std::to_string(count) +
                                   " bytes reaches the boot ROM's RAM at " + sim_hex(at));
            return;
        }
    }
}

// The weak bit of an earlier copy gives way.
void lose_weak_bit(sim_chip *chip) {
    if (chip->weak_pending) {
        // XOR turns the lowest bit over, 0xA5 to 0xA4 for example; clearing the pending mark keeps
        // a later call from turning it back.
        chip->memory.flash[chip->weak_address] ^= 0x01;
        chip->weak_pending = false;
    }
}

void flash_changed(sim_chip *chip) {
    // All marks go, not just those of the sectors touched, so the next copy or erase needs a new
    // prepare even for the same sector.
    chip->prepared.assign(chip->prepared.size(), false);
    chip->flash_changes++;
}

void run_unlock(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    if (args->number[0] != LPC_UNLOCK_CODE) {
        reply->status = LPC_INVALID_CODE;
        return;
    }
    chip->unlocked = true;
}

template <size_t N> bool one_of(const uint32_t (&values)[N], uint32_t value) {
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

// The new rate holds from the byte after the answer on.
void run_baud(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    if (!one_of(LPC_ISP_BAUD_RATES, args->number[0])) {
        reply->status = LPC_INVALID_BAUD_RATE;
    } else if (!one_of(LPC_ISP_STOP_BITS, args->number[1])) {
        reply->status = LPC_INVALID_STOP_BIT;
    } else {
        chip->sync_baud = args->number[0];
        chip->noted_baud = 0;
    }
}

void run_echo(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    if (args->number[0] > 1) {
        reply->status = LPC_PARAM_ERROR;
        return;
    }
    chip->echo = args->number[0] == 1;
}

// The checks "W" and "R" share once protection allows them.
int range_status(const sim_chip *chip, uint32_t address, uint32_t count, bool ram_only) {
    sim_region region = sim_memory_region(&chip->memory, address, count);
    // The order of the checks decides the status: an unaligned address outside memory answers
    // ADDR_ERROR, not ADDR_NOT_MAPPED.
    if (address % 4 != 0) {
        return LPC_ADDR_ERROR;
    }
    if (count % 4 != 0) {
        return LPC_COUNT_ERROR;
    }
    if (region == SIM_REGION_NONE || (ram_only && region != SIM_REGION_RAM)) {
        return LPC_ADDR_NOT_MAPPED;
    }
    return LPC_CMD_SUCCESS;
}

void run_write(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t address = args->number[0];
    uint32_t count = args->number[1];
    // Level 1 still allows writes from LPC_ISP_CRP1_LOWEST_WRITE up; comparing the start is
    // enough, as the bytes run upward from it.
    if (write_protected(chip) || (chip->crp == SIM_CRP_1 && address < LPC_ISP_CRP1_LOWEST_WRITE)) {
        reply->status = LPC_CODE_READ_PROTECTION_ENABLED;
        return;
    }
    reply->status = range_status(chip, address, count, true);
    // A write of 0 bytes succeeds but leaves the phase alone, as no data would follow to end the
    // transfer.
    if (reply->status == LPC_CMD_SUCCESS && count > 0) {
        witness_write(chip, address, count);
        chip->write = sim_write_transfer{};
        chip->write.address = address;
        chip->write.count = count;
        chip->phase = SIM_PHASE_W_DATA;
    }
}

void run_read(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t address = args->number[0];
    uint32_t count = args->number[1];
    if (read_protected(chip)) {
        reply->status = LPC_CODE_READ_PROTECTION_ENABLED;
        return;
    }
    reply->status = range_status(chip, address, count, false);
    if (reply->status == LPC_CMD_SUCCESS && count > 0) {
        chip->read = sim_read_transfer{};
        chip->read.address = address;
        chip->read.count = count;
        chip->phase = SIM_PHASE_R_ANSWER;
    }
}

void run_prepare(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    reply->status = sim_flash_prepare(chip, args->number[0], args->number[1]);
}

void run_copy(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    reply->status = sim_flash_copy(chip, SIM_BY_ISP, args->number[0], args->number[1],
                                   args->number[2], &reply->busy_us);
}

// The first check that fails gives the status, so a locked chip answers CMD_LOCKED even for an
// unaligned address.
void run_go(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t address = args->number[0];
    sim_region region = sim_memory_region(&chip->memory, address, 4);
    // Thumb is the only mode of a Cortex-M0.
    if (args->word != "T") {
        reply->status = LPC_PARAM_ERROR;
    } else if (!chip->unlocked) {
        reply->status = LPC_CMD_LOCKED;
    } else if (read_protected(chip)) {
        reply->status = LPC_CODE_READ_PROTECTION_ENABLED;
    } else if (address % 4 != 0) {
        reply->status = LPC_ADDR_ERROR;
    } else if (region != SIM_REGION_FLASH && region != SIM_REGION_RAM) {
        reply->status = LPC_ADDR_NOT_MAPPED;
    } else {
        chip->reason = "started by G " + std::to_string(address) + " T";
        sim_code_start_go(chip, address);
    }
}

void run_erase(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    reply->status =
        sim_flash_erase(chip, SIM_BY_ISP, args->number[0], args->number[1], &reply->busy_us);
}

void run_blank_check(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t offset = 0;
    uint32_t word = 0;
    reply->status =
        sim_flash_blank_check(chip, SIM_BY_ISP, args->number[0], args->number[1], &offset, &word);
    // Only this status fills offset and word. Both go out in decimal, so a word of 0xFFFFFFFE is
    // sent as 4294967294.
    if (reply->status == LPC_SECTOR_NOT_BLANK) {
        reply->lines = {std::to_string(offset), std::to_string(word)};
    }
}

void run_part_id(sim_chip *chip, const sim_args *, sim_reply *reply) {
    reply->lines = {std::to_string(chip->config.part_id)};
}

// The major number first, then the minor.
void run_boot_version(sim_chip *chip, const sim_args *, sim_reply *reply) {
    reply->lines = {std::to_string(chip->config.boot_major),
                    std::to_string(chip->config.boot_minor)};
}

void run_compare(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t offset = 0;
    reply->status = sim_memory_compare(chip, SIM_BY_ISP, args->number[0], args->number[1],
                                       args->number[2], &offset);
    if (reply->status == LPC_COMPARE_ERROR) {
        reply->lines = {std::to_string(offset)};
    }
}

void run_uid(sim_chip *chip, const sim_args *, sim_reply *reply) {
    for (uint32_t word : chip->config.uid) {
        reply->lines.push_back(std::to_string(word));
    }
}

// Each 'n' stands for the next entry of sim_args::number, which has three, so a command can take
// at most three numbers. Handlers rely on this column and do not check how many arguments came.
const sim_command commands[] = {
    {'U', "n", run_unlock},       {'B', "nn", run_baud},  {'A', "n", run_echo},
    {'W', "nn", run_write},       {'R', "nn", run_read},  {'P', "nn", run_prepare},
    {'C', "nnn", run_copy},       {'G', "nw", run_go},    {'E', "nn", run_erase},
    {'I', "nn", run_blank_check}, {'J', "", run_part_id}, {'K', "", run_boot_version},
    {'M', "nnn", run_compare},    {'N', "", run_uid},
};

} // namespace

const sim_command *sim_command_find(char letter) {
    for (const sim_command &command : commands) {
        if (command.letter == letter) {
            return &command;
        }
    }
    return nullptr;
}

// The whole range is checked before a mark is set, so a bad one marks nothing. Marks add up:
// preparing 0 to 1 and then 3 leaves 0, 1 and 3 prepared.
int sim_flash_prepare(sim_chip *chip, uint32_t first, uint32_t last) {
    if (!valid_sectors(chip, first, last)) {
        return LPC_INVALID_SECTOR;
    }
    for (uint32_t sector = first; sector <= last; sector++) {
        chip->prepared[sector] = true;
    }
    return LPC_CMD_SUCCESS;
}

// The first failing check sets the status, so a count that runs past the end of flash answers
// DST_ADDR_NOT_MAPPED before its size is judged. Flash and *busy_us stay untouched unless every
// check passes.
int sim_flash_copy(sim_chip *chip, sim_caller caller, uint32_t flash, uint32_t ram, uint32_t count,
                   uint32_t *busy_us) {
    bool isp = caller == SIM_BY_ISP;
    if (isp && !chip->unlocked) {
        return LPC_CMD_LOCKED;
    }
    if (isp && write_protected(chip)) {
        return LPC_CODE_READ_PROTECTION_ENABLED;
    }
    if (flash % LPC_COPY_UNIT != 0) {
        return LPC_DST_ADDR_ERROR;
    }
    if (sim_memory_region(&chip->memory, flash, count) != SIM_REGION_FLASH) {
        return LPC_DST_ADDR_NOT_MAPPED;
    }
    if (ram % 4 != 0) {
        return LPC_SRC_ADDR_ERROR;
    }
    if (sim_memory_region(&chip->memory, ram, count) != SIM_REGION_RAM) {
        return LPC_SRC_ADDR_NOT_MAPPED;
    }
    if (!one_of(LPC_COPY_SIZES, count)) {
        return LPC_COUNT_ERROR;
    }
    if (isp && chip->crp == SIM_CRP_1 && flash < LPC_SECTOR_SIZE) {
        return LPC_CODE_READ_PROTECTION_ENABLED;
    }
    // The -1 takes the last byte's sector: with 4096-byte sectors, 4096 bytes to address 4096 end
    // at 8191, so only sector 1 must be prepared and not sector 2.
    if (!all_prepared(chip, flash / LPC_SECTOR_SIZE, (flash + count - 1) / LPC_SECTOR_SIZE)) {
        return LPC_SECTOR_NOT_PREPARED;
    }
    // This must look before sim_memory_program puts the new bytes in, or it would report the
    // copy's own data.
    witness_copy(chip, flash, count, isp);
    // The old weak bit goes before this copy may note a new one below; the other way round the new
    // one would flip at once.
    lose_weak_bit(chip);
    sim_memory_program(&chip->memory, flash, ram, count);
    flash_changed(chip);
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_COPY, 0);
    if (fault != nullptr && fault->action == SIM_FAULT_DAMAGE) {
        // The data is still right for now: the last byte of the copy, 0x10FF for 256 bytes to
        // 0x1000, changes at the next copy or erase that passes its checks.
        chip->weak_pending = true;
        chip->weak_address = flash + count - 1;
    }
    *busy_us = count / LPC_COPY_UNIT * SIM_PROGRAM_US_PER_UNIT;
    return LPC_CMD_SUCCESS;
}

int sim_flash_erase(sim_chip *chip, sim_caller caller, uint32_t first, uint32_t last,
                    uint32_t *busy_us) {
    bool isp = caller == SIM_BY_ISP;
    bool all = first == 0 && last == last_sector(chip);
    if (!valid_sectors(chip, first, last)) {
        return LPC_INVALID_SECTOR;
    }
    if (isp && !chip->unlocked) {
        return LPC_CMD_LOCKED;
    }
    // Erasing the whole chip is allowed at every level. With 8 sectors, level 2 lets 0 to 7 pass
    // and refuses 1 to 7; level 1 lets 1 to 7 pass and refuses 0 to 0, as sector 0 may go only
    // with all the others.
    if (isp &&
        ((write_protected(chip) && !all) || (chip->crp == SIM_CRP_1 && first == 0 && !all))) {
        return LPC_CODE_READ_PROTECTION_ENABLED;
    }
    if (!all_prepared(chip, first, last)) {
        return LPC_SECTOR_NOT_PREPARED;
    }
    // Flipping the bit first lets the erase wipe it if it lies in the range; afterwards it would
    // leave an erased sector not blank.
    lose_weak_bit(chip);
    sim_memory_erase(&chip->memory, first, last);
    flash_changed(chip);
    *busy_us = SIM_ERASE_US_PER_COMMAND;
    return LPC_CMD_SUCCESS;
}

int sim_flash_blank_check(sim_chip *chip, sim_caller caller, uint32_t first, uint32_t last,
                          uint32_t *offset, uint32_t *word) {
    if (caller == SIM_BY_ISP && read_protected(chip)) {
        return LPC_CODE_READ_PROTECTION_ENABLED;
    }
    if (!valid_sectors(chip, first, last)) {
        return LPC_INVALID_SECTOR;
    }
    for (uint32_t at = first * LPC_SECTOR_SIZE; at < (last + 1) * LPC_SECTOR_SIZE; at += 4) {
        uint32_t value = sim_memory_flash_word(&chip->memory, at);
        // The offset counts from the start of the first sector: with 4096-byte sectors, a check
        // from sector 2 that finds its word at 8200 gives 8.
        if (value != LPC_ERASED_WORD) {
            *offset = at - first * LPC_SECTOR_SIZE;
            *word = value;
            return LPC_SECTOR_NOT_BLANK;
        }
    }
    return LPC_CMD_SUCCESS;
}

int sim_memory_compare(sim_chip *chip, sim_caller caller, uint32_t first, uint32_t second,
                       uint32_t count, uint32_t *offset) {
    if (caller == SIM_BY_ISP && read_protected(chip)) {
        return LPC_CODE_READ_PROTECTION_ENABLED;
    }
    if (first % 4 != 0 || second % 4 != 0) {
        return LPC_ADDR_ERROR;
    }
    if (count % 4 != 0) {
        return LPC_COUNT_ERROR;
    }
    if (sim_memory_region(&chip->memory, first, count) == SIM_REGION_NONE ||
        sim_memory_region(&chip->memory, second, count) == SIM_REGION_NONE) {
        return LPC_ADDR_NOT_MAPPED;
    }
    // A count of 0 compares nothing and succeeds. Bytes are compared one at a time and the offset
    // is rounded down to its word: a difference at byte 6 gives 6 - 2 = 4.
    for (uint32_t at = 0; at < count; at++) {
        if (sim_memory_read(&chip->memory, first + at) !=
            sim_memory_read(&chip->memory, second + at)) {
            *offset = at - at % 4;
            return LPC_COMPARE_ERROR;
        }
    }
    return LPC_CMD_SUCCESS;
}
