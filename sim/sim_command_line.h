// How the simulated boot ROM reads a command line: words split at blanks,
// unsigned decimal numbers, and the arguments each command takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_commands.h"

std::vector<std::string> sim_split_words(const std::string &text);
// An unsigned decimal number of at most 32 bits, and nothing else.
bool sim_parse_number(const std::string &text, uint32_t *value);
// Checks the arguments against the command's table entry: PARAM_ERROR for a
// wrong number of them or a number that is not unsigned decimal.
int sim_parse_arguments(const sim_command *command, const std::vector<std::string> &tokens,
                        sim_args *args);
// A well-formed command line: a known letter with the arguments it takes.
bool sim_parses_as_command(const std::string &text);
