// How a terminal's copy ended, shared by the terminal on each system
// (terminal.cpp, terminal_win32.cpp).
#pragma once

#include <string>

// Why the copy failed and what to do, and where the output stopped.
struct terminal_outcome {
    std::string why;
    const char *hint = nullptr;
    bool mid_line = false; // the chip's last output did not end its line
};

// The hint after a failed link.
constexpr const char *TERMINAL_CHECK_LINK =
    "Check that the adapter is still plugged in and the board powered.";

// what, ": " and why.
std::string terminal_failure(const char *what, const char *why);

// Records that the link failed (errno's value in error) in *outcome.
void terminal_link_failed(terminal_outcome *outcome, int error);

// Prints why the copy failed, and the hint if there is one.
void terminal_report(const terminal_outcome *outcome);
