// Many boards at once: the command runs on every port given, each board in
// a run of its own (this program again, with that port alone), all at the
// same time, so that one board's failure or slowness never touches another.
// Their lines go to standard error behind the board's short name (on a
// terminal, one redrawn line per board and the errors above them); at the end
// a table of boards with part, UID, result and time goes to standard output.
#pragma once

#include <string>
#include <vector>

#include "programmer/frontend/command_line.h"

// The environment variable through which a board's run hands its result to
// the gang: the number of the descriptor it writes its report line to.
constexpr const char *GANG_RESULT_FD_VARIABLE = "LORVA_GANG_RESULT_FD";

// The file name that a board's -read writes: the board's short name before
// the file's extension ("backup.hex" for ttyUSB0 gives "backup-ttyUSB0.hex").
std::string gang_file_name(const std::string &file, const std::string &board);

// Runs argv's command on each of ports. 0 when every board succeeded, 1
// otherwise; a signal stops every board's run at its next safe point, as it
// does a single run, and then ends this program by that signal.
int gang_run(const command_line *line, const std::vector<std::string> &ports, int argc,
             char *const argv[]);
