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

// Busy times of the flash operations.
constexpr uint32_t SIM_ERASE_US_PER_SECTOR = 100000;
constexpr uint32_t SIM_PROGRAM_US_PER_UNIT = 1000; // per LPC_COPY_UNIT bytes
