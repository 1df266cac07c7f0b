// Runs a program as a child process and captures what it prints; also the
// pieces the other process runners share (starting a child, the clock of
// the hang guards).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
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

// Starts program with arguments in a child process whose standard input,
// output and error are in_fd, out_fd and err_fd (-1: the test's own). In the
// child, setup runs first, before those are put in place (a session of its
// own, a controlling terminal). Returns the child's pid, or -1.
pid_t spawn_process(const std::string &program, const std::vector<std::string> &arguments,
                    int in_fd, int out_fd, int err_fd, const std::function<void()> &setup = {});

// Sends the child the signal and waits for it to exit (killing it after a
// generous hang guard). Its exit status, or -1 when it did not exit by itself.
int end_process(pid_t pid, int signal_number);

// Milliseconds on the monotonic clock, for hang guards.
long long monotonic_ms();

// The arguments quoted one by one, for naming a case in a failure message.
std::string quoted_arguments(const std::vector<std::string> &arguments);
