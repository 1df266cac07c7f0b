// The command line of lorva_sim.
#pragma once

#include <string>

#include "sim/sim_host.h"

// Fills `config` from the arguments (argv[0] is the program). Sets `help`
// when --help was given. Returns 0, or -1 with a message in `error`.
int sim_options_parse(int argc, const char *const *argv, sim_config *config, bool *help,
                      std::string *error);

// The --help text.
std::string sim_options_help();
