// Runs a program as a child process and captures what it prints; also the
// pieces the other process runners share (the argument vector, the clock of
// the hang guards).
#pragma once

#include <string>
#include <vector>

struct process_result {
    std::string out;
    std::string err;
    int status = -1;        // exit status; -1 when the process did not exit by itself
    int signal = 0;         // the signal that ended it, or 0
    bool timed_out = false; // the hang guard killed it
};

// Runs program with arguments (argv[0] is the program), feeding input to its
// standard input. A process still running after timeout_ms is killed; that is
// a hang, not a time measurement, so the default is generous.
process_result run_process(const std::string &program, const std::vector<std::string> &arguments,
                           const std::string &input = "", int timeout_ms = 60000);

// The argument vector for execv: program, then arguments, then a null pointer.
// The pointers point into the strings, which must outlive it.
std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &arguments);

// Milliseconds on the monotonic clock, for hang guards.
long long monotonic_ms();

// The arguments quoted one by one, for naming a case in a failure message.
std::string quoted_arguments(const std::vector<std::string> &arguments);
