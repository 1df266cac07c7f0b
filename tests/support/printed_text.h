// What code under test printed, standard output and standard error apart,
// and a way to capture both around a call.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "programmer/base/messages.h"

struct printed_text {
    std::string out; // standard output: the fixed lines
    std::string err; // standard error: what the program adds
};

inline bool operator==(const printed_text &a, const printed_text &b) {
    return a.out == b.out && a.err == b.err;
}

// A plain text stands for that on standard output and nothing on standard
// error, so that a test that expects none fails on any.
inline bool operator==(const printed_text &a, const std::string &out) {
    return a == printed_text{out, ""};
}

inline void PrintTo(const printed_text &text, std::ostream *os) {
    *os << "standard output:\n"
        << testing::PrintToString(text.out) << "\nstandard error:\n"
        << testing::PrintToString(text.err);
}

// Runs call, as a run of its own, and returns what it printed on the two
// streams.
template <typename call_type> printed_text capture_printed(call_type call) {
    message_new_run();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    printed_text printed;
    printed.err = testing::internal::GetCapturedStderr();
    printed.out = testing::internal::GetCapturedStdout();
    return printed;
}
