/*
 * Words a terminal's failure and prints it through the message functions, the reason first and
 * then the hint.
 */
#include "programmer/frontend/terminal_outcome.h"

#include "programmer/base/messages.h"

std::string terminal_failure(const char *what, const char *why) {
    return std::string(what) + ": " + why;
}

void terminal_link_failed(terminal_outcome *outcome, int error) {
    outcome->why = terminal_failure("The serial link failed", message_link_failure(error));
    // Points at a constant string, so the outcome owns nothing to free.
    outcome->hint = TERMINAL_CHECK_LINK;
}

void terminal_report(const terminal_outcome *outcome) {
    message_error("%s", outcome->why.c_str());
    if (outcome->hint != nullptr) {
        message_hint("%s", outcome->hint);
    }
}
