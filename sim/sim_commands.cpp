#include "sim/sim_commands.h"

#include "sim/sim_chip.h"

namespace {

// Under the first code read protection level "W" may only write from here up.
constexpr uint32_t CRP1_LOWEST_WRITE = 0x10000300;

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

bool all_prepared(const sim_chip *chip, uint32_t first, uint32_t last) {
    for (uint32_t sector = first; sector <= last; sector++) {
        if (!chip->prepared[sector]) {
            return false;
        }
    }
    return true;
}

void flash_changed(sim_chip *chip) {
    chip->prepared.assign(chip->prepared.size(), false);
    chip->flash_changes++;
}

void run_unlock(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    if (args->number[0] != SIM_UNLOCK_CODE) {
        reply->status = SIM_INVALID_CODE;
        return;
    }
    chip->unlocked = true;
}

void run_baud(sim_chip *, const sim_args *args, sim_reply *reply) {
    static const uint32_t rates[] = {9600, 19200, 38400, 57600, 115200};
    bool known = false;
    for (uint32_t rate : rates) {
        known = known || args->number[0] == rate;
    }
    if (!known) {
        reply->status = SIM_INVALID_BAUD_RATE;
    } else if (args->number[1] != 1 && args->number[1] != 2) {
        reply->status = SIM_INVALID_STOP_BIT;
    }
}

void run_echo(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    if (args->number[0] > 1) {
        reply->status = SIM_PARAM_ERROR;
        return;
    }
    chip->echo = args->number[0] == 1;
}

// The checks "W" and "R" share once protection allows them.
int range_status(const sim_chip *chip, uint32_t address, uint32_t count, bool ram_only) {
    sim_region region = sim_memory_region(&chip->memory, address, count);
    if (address % 4 != 0) {
        return SIM_ADDR_ERROR;
    }
    if (count % 4 != 0) {
        return SIM_COUNT_ERROR;
    }
    if (region == SIM_REGION_NONE || (ram_only && region != SIM_REGION_RAM)) {
        return SIM_ADDR_NOT_MAPPED;
    }
    return SIM_CMD_SUCCESS;
}

void run_write(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t address = args->number[0];
    uint32_t count = args->number[1];
    if (write_protected(chip) || (chip->crp == SIM_CRP_1 && address < CRP1_LOWEST_WRITE)) {
        reply->status = SIM_CODE_READ_PROTECTION_ENABLED;
        return;
    }
    reply->status = range_status(chip, address, count, true);
    if (reply->status == SIM_CMD_SUCCESS && count > 0) {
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
        reply->status = SIM_CODE_READ_PROTECTION_ENABLED;
        return;
    }
    reply->status = range_status(chip, address, count, false);
    if (reply->status == SIM_CMD_SUCCESS && count > 0) {
        chip->read = sim_read_transfer{};
        chip->read.address = address;
        chip->read.count = count;
        chip->phase = SIM_PHASE_R_ANSWER;
    }
}

void run_prepare(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    if (!valid_sectors(chip, args->number[0], args->number[1])) {
        reply->status = SIM_INVALID_SECTOR;
        return;
    }
    for (uint32_t sector = args->number[0]; sector <= args->number[1]; sector++) {
        chip->prepared[sector] = true;
    }
}

void run_copy(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t flash = args->number[0];
    uint32_t ram = args->number[1];
    uint32_t count = args->number[2];
    if (!chip->unlocked) {
        reply->status = SIM_CMD_LOCKED;
    } else if (write_protected(chip)) {
        reply->status = SIM_CODE_READ_PROTECTION_ENABLED;
    } else if (flash % 256 != 0) {
        reply->status = SIM_DST_ADDR_ERROR;
    } else if (sim_memory_region(&chip->memory, flash, count) != SIM_REGION_FLASH) {
        reply->status = SIM_DST_ADDR_NOT_MAPPED;
    } else if (ram % 4 != 0) {
        reply->status = SIM_SRC_ADDR_ERROR;
    } else if (sim_memory_region(&chip->memory, ram, count) != SIM_REGION_RAM) {
        reply->status = SIM_SRC_ADDR_NOT_MAPPED;
    } else if (count != 256 && count != 512 && count != 1024 && count != 4096) {
        reply->status = SIM_COUNT_ERROR;
    } else if (chip->crp == SIM_CRP_1 && flash < SIM_SECTOR_SIZE) {
        reply->status = SIM_CODE_READ_PROTECTION_ENABLED;
    } else if (!all_prepared(chip, flash / SIM_SECTOR_SIZE,
                             (flash + count - 1) / SIM_SECTOR_SIZE)) {
        reply->status = SIM_SECTOR_NOT_PREPARED;
    } else {
        sim_memory_program(&chip->memory, flash, ram, count);
        flash_changed(chip);
        reply->busy_us = count / 256 * SIM_PROGRAM_US_PER_256;
    }
}

void run_go(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t address = args->number[0];
    sim_region region = sim_memory_region(&chip->memory, address, 4);
    // Thumb is the only mode of a Cortex-M0.
    if (args->word != "T") {
        reply->status = SIM_PARAM_ERROR;
    } else if (!chip->unlocked) {
        reply->status = SIM_CMD_LOCKED;
    } else if (read_protected(chip)) {
        reply->status = SIM_CODE_READ_PROTECTION_ENABLED;
    } else if (address % 4 != 0) {
        reply->status = SIM_ADDR_ERROR;
    } else if (region != SIM_REGION_FLASH && region != SIM_REGION_RAM) {
        reply->status = SIM_ADDR_NOT_MAPPED;
    } else {
        chip->mode = SIM_MODE_RUNNING;
        chip->reason = "started by G " + std::to_string(address) + " T";
    }
}

void run_erase(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t first = args->number[0];
    uint32_t last = args->number[1];
    bool all = first == 0 && last == last_sector(chip);
    if (!valid_sectors(chip, first, last)) {
        reply->status = SIM_INVALID_SECTOR;
    } else if (!chip->unlocked) {
        reply->status = SIM_CMD_LOCKED;
    } else if ((write_protected(chip) && !all) || (chip->crp == SIM_CRP_1 && first == 0 && !all)) {
        reply->status = SIM_CODE_READ_PROTECTION_ENABLED;
    } else if (!all_prepared(chip, first, last)) {
        reply->status = SIM_SECTOR_NOT_PREPARED;
    } else {
        sim_memory_erase(&chip->memory, first, last);
        flash_changed(chip);
        reply->busy_us = (last - first + 1) * SIM_ERASE_US_PER_SECTOR;
    }
}

void run_blank_check(sim_chip *chip, const sim_args *args, sim_reply *reply) {
    uint32_t first = args->number[0];
    uint32_t last = args->number[1];
    if (read_protected(chip)) {
        reply->status = SIM_CODE_READ_PROTECTION_ENABLED;
        return;
    }
    if (!valid_sectors(chip, first, last)) {
        reply->status = SIM_INVALID_SECTOR;
        return;
    }
    for (uint32_t offset = first * SIM_SECTOR_SIZE; offset < (last + 1) * SIM_SECTOR_SIZE;
         offset += 4) {
        uint32_t word = sim_memory_flash_word(&chip->memory, offset);
        if (word != 0xFFFFFFFF) {
            reply->status = SIM_SECTOR_NOT_BLANK;
            reply->lines = {std::to_string(offset - first * SIM_SECTOR_SIZE), std::to_string(word)};
            return;
        }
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
    uint32_t first = args->number[0];
    uint32_t second = args->number[1];
    uint32_t count = args->number[2];
    if (read_protected(chip)) {
        reply->status = SIM_CODE_READ_PROTECTION_ENABLED;
    } else if (first % 4 != 0 || second % 4 != 0) {
        reply->status = SIM_ADDR_ERROR;
    } else if (count % 4 != 0) {
        reply->status = SIM_COUNT_ERROR;
    } else if (sim_memory_region(&chip->memory, first, count) == SIM_REGION_NONE ||
               sim_memory_region(&chip->memory, second, count) == SIM_REGION_NONE) {
        reply->status = SIM_ADDR_NOT_MAPPED;
    } else {
        for (uint32_t offset = 0; offset < count; offset++) {
            if (sim_memory_read(&chip->memory, first + offset) !=
                sim_memory_read(&chip->memory, second + offset)) {
                reply->status = SIM_COMPARE_ERROR;
                reply->lines = {std::to_string(offset - offset % 4)};
                return;
            }
        }
    }
}

void run_uid(sim_chip *chip, const sim_args *, sim_reply *reply) {
    for (uint32_t word : chip->config.uid) {
        reply->lines.push_back(std::to_string(word));
    }
}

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
