// The ISP commands of the simulated chip: one table entry per command letter,
// with its arguments and its handler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// ISP status codes.
enum {
    SIM_CMD_SUCCESS = 0,
    SIM_INVALID_COMMAND = 1,
    SIM_SRC_ADDR_ERROR = 2,
    SIM_DST_ADDR_ERROR = 3,
    SIM_SRC_ADDR_NOT_MAPPED = 4,
    SIM_DST_ADDR_NOT_MAPPED = 5,
    SIM_COUNT_ERROR = 6,
    SIM_INVALID_SECTOR = 7,
    SIM_SECTOR_NOT_BLANK = 8,
    SIM_SECTOR_NOT_PREPARED = 9,
    SIM_COMPARE_ERROR = 10,
    SIM_BUSY = 11,
    SIM_PARAM_ERROR = 12,
    SIM_ADDR_ERROR = 13,
    SIM_ADDR_NOT_MAPPED = 14,
    SIM_CMD_LOCKED = 15,
    SIM_INVALID_CODE = 16,
    SIM_INVALID_BAUD_RATE = 17,
    SIM_INVALID_STOP_BIT = 18,
    SIM_CODE_READ_PROTECTION_ENABLED = 19,
};

// Busy times of the flash operations.
constexpr uint32_t SIM_ERASE_US_PER_SECTOR = 100000;
constexpr uint32_t SIM_PROGRAM_US_PER_256 = 1000;
