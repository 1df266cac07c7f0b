// A program run as a user runs it interactively: the test types into its
// standard input while it runs, watches its output as it comes, sends it
// signals, and then collects its exit. Its standard input and output are
// either one pseudo-terminal, which is also its controlling terminal (a user
// at a terminal), or two pipes (a script).
#pragma once

#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

#include "tests/support/process_runner.h"

class interactive_process {
  public:
    enum class input { terminal, pipe };

    // A terminal is as wide as columns; 0 leaves its width unset.
    interactive_process(const std::string &program, const std::vector<std::string> &arguments,
                        input kind, unsigned short columns = 0);
    ~interactive_process(); // kills the program if it still runs
    interactive_process(const interactive_process &) = delete;
    interactive_process &operator=(const interactive_process &) = delete;

    // The settings the terminal had before the program started (terminal
    // only), and those it has now.
    const termios &initial_settings() const { return initial_; }
    termios settings() const;

    void type(const std::string &bytes);
    // Ends the input (pipe only: a terminal has no end of input).
    void close_input();
    void signal(int number);

    // Waits until the output so far contains text. A hang guard, not a
    // measure: false only when it never came (or the program ended first).
    bool wait_for_output(const std::string &text, int timeout_ms = 30000);
    // The same for standard error (pipe only).
    bool wait_for_error(const std::string &text, int timeout_ms = 30000);
    // Waits until the terminal's settings satisfy test (terminal only).
    template <typename test_type> bool wait_for_settings(test_type test, int timeout_ms = 30000);

    // Waits for the exit; what it printed is in out (err stays empty: both
    // go to the same place on a terminal, and to separate pipes otherwise).
    process_result finish(int timeout_ms = 30000);
    const std::string &output() const { return output_; }

  private:
    // Takes in what output comes within wait_ms: returns the number of bytes,
    // 0 when none came, -1 once no more can come.
    int take_output(int wait_ms);
    // Waits until *taken (output_ or err_) contains text.
    bool wait_for(const std::string *taken, const std::string &text, int timeout_ms);

    input kind_;
    pid_t pid_ = -1;
    int to_child_ = -1;   // pty master, or the write end of the input pipe
    int from_child_ = -1; // pty master (again), or the read end of the output pipe
    int from_err_ = -1;   // pipe only
    int slave_ = -1;      // kept open for the settings, and so the pty stays up
    termios initial_ = {};
    std::string output_;
    std::string err_;
};

template <typename test_type>
bool interactive_process::wait_for_settings(test_type test, int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    while (monotonic_ms() < deadline) {
        if (test(settings())) {
            return true;
        }
        take_output(10);
    }
    return false;
}
