/*
 * Builds the steps of a peer script and words the failure of an expectation. The step makers only
 * fill in a peer_step and operator+ joins two scripts, so a dialogue is plain data until a peer
 * plays it. expectation_failure passes both byte strings through printable, which keeps line ends
 * out of the message.
 */
#include "tests/support/peer_script.h"

#include <cstdio>

peer_step expect(std::string bytes) {
    return {peer_step::kind::expect, std::move(bytes)};
}
peer_step send(std::string bytes) {
    return {peer_step::kind::send, std::move(bytes)};
}
peer_step silent() {
    return {peer_step::kind::silent, ""};
}
peer_step hang_up() {
    return {peer_step::kind::hang_up, ""};
}

peer_script operator+(peer_script first, const peer_script &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::string printable(const std::string &bytes) {
    std::string text;
    // Unsigned, since in a signed char the byte 0xff would be negative and come out as \xffffffff
    // instead of \xff.
    for (unsigned char byte : bytes) {
        if (byte == '\r') {
            text += "\\r";
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte < 32 || byte >= 127) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text;
}

std::string expectation_failure(size_t step, const std::string &expected,
                                const std::string &received) {
    return "step " + std::to_string(step) + ": expected '" + printable(expected) + "', received '" +
           printable(received) + "'";
}
