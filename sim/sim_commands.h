// The ISP commands of the simulated chip: one table entry per command letter,
// with its arguments and its handler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/lpc_facts.h"

struct sim_chip;

struct sim_args {
    uint32_t number[3] = {0, 0, 0}; // the numeric arguments, in order
    std::string word;               // a word argument ("T" of "G")
};

struct sim_reply {
    int status = 0;
    std::vector<std::string> lines; // data lines after the status, without line ends
    uint32_t busy_us = 0;           // time the chip works before it answers
};

struct sim_command {
    char letter;
    // One character per argument: 'n' an unsigned decimal number, 'w' a word.
    const char *arguments;
    void (*run)(sim_chip *chip, const sim_args *args, sim_reply *reply);
};

// The command for `letter`, or nullptr.
const sim_command *sim_command_find(char letter);

// Who asks for a flash operation: the ISP command handler, which the lock and
// code read protection restrict, or running code through IAP, which they do not.
enum sim_caller { SIM_BY_ISP, SIM_BY_IAP };

// The operations that ISP commands and IAP calls share: the same checks in
// the same order, the same status codes. Each returns the status.
int sim_flash_prepare(sim_chip *chip, uint32_t first, uint32_t last);
int sim_flash_copy(sim_chip *chip, sim_caller caller, uint32_t flash, uint32_t ram, uint32_t count,
                   uint32_t *busy_us);
int sim_flash_erase(sim_chip *chip, sim_caller caller, uint32_t first, uint32_t last,
                    uint32_t *busy_us);
// On SECTOR_NOT_BLANK: the offset of the first word that is not blank, and the word.
int sim_flash_blank_check(sim_chip *chip, sim_caller caller, uint32_t first, uint32_t last,
                          uint32_t *offset, uint32_t *word);
// On COMPARE_ERROR: the offset of the first word that differs.
int sim_memory_compare(sim_chip *chip, sim_caller caller, uint32_t first, uint32_t second,
                       uint32_t count, uint32_t *offset);

// Busy times of the flash operations. An erase takes about LPC_ERASE_MS
// whether it covers one sector or a run of them (the data sheet gives one
// time for "sector or multiple consecutive sectors"); how long exactly one
// command takes is open, so the chip charges that time per erase command.
constexpr uint32_t SIM_ERASE_US_PER_COMMAND = LPC_ERASE_MS * 1000;
constexpr uint32_t SIM_PROGRAM_US_PER_UNIT = LPC_PROGRAM_MS_PER_UNIT * 1000; // per LPC_COPY_UNIT
