// The signals that end a run early: SIGINT, SIGTERM and SIGHUP, and SIGPIPE,
// which a closed standard output (or error) raises. None of them ends the
// program where it stands, since a chip left in the middle of a "W" or an
// "R" takes the next run's handshake for data: the first one is noted, the
// transfer in progress is taken to its end, nothing further is sent to the
// chip, and the program then ends by that signal (status 128 + its number).
// A second SIGINT, SIGTERM or SIGHUP ends the program at once. SIGPIPE never
// does: a write to a closed output just fails, as any write error.
// On Windows the console's events take their place (SetConsoleCtrlHandler),
// by the same rule: Ctrl-C as SIGINT, Ctrl-Break as SIGBREAK, and closing the
// console, logging off or shutting down as SIGHUP (noted; Windows ends the
// program a few seconds later whatever it does). The program then ends with
// status 128 + that number.
#pragma once

// Takes the signals above over for the run (those ignored already, as under
// nohup, stay ignored). Called once, first thing in main.
void interrupt_catch();

// The signal noted so far, or 0.
int interrupt_signal();

// How messages name the signal noted: "SIGINT", "SIGTERM", "SIGHUP", or
// "SIGPIPE (the output was closed)"; on Windows "Ctrl-C", "Ctrl-Break" or
// "the console's closing"; "" while none was.
const char *interrupt_name();

// Says on standard error where the run stopped for the signal noted ("Stopped
// by SIGINT " and the text), unless an earlier call said it already.
__attribute__((format(printf, 1, 2))) void interrupt_report(const char *format, ...);

// A file that an immediate end of the program (the second signal) removes
// first, such as a temporary file still being written; nullptr for none.
void interrupt_remove_at_exit(const char *path);

// Ends the program by the signal noted, when there is one, as its default
// action would have at once; returns when none was noted.
void interrupt_end();
