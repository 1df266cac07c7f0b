// The program's run: banner, command line, chip type test, one command.
#pragma once

// Returns the exit status: 0 when the command succeeded (or there was none to
// run), 1 for a command-line error or a failed command.
int driver_main(int argc, char *const argv[]);
