// The steps in which a scripted peer plays the chip's side of a dialogue: on a
// pseudo-terminal (scripted_peer) or in memory (scripted_stream).
#pragma once

#include <string>
#include <vector>

struct peer_step {
    enum class kind { expect, send, silent, hang_up };
    kind what;
    std::string bytes;
};

using peer_script = std::vector<peer_step>;

// Waits for exactly these bytes; anything else ends the script with a failure.
peer_step expect(std::string bytes);
peer_step send(std::string bytes);
// Answers nothing more, but goes on recording.
peer_step silent();
// The device hangs up under the code under test.
peer_step hang_up();

peer_script operator+(peer_script first, const peer_script &second);

// Shows bytes with \r, \n and other controls escaped, for failure messages.
std::string printable(const std::string &bytes);

// The failure of an expectation: step (counted from 1) wanted expected and
// got received.
std::string expectation_failure(size_t step, const std::string &expected,
                                const std::string &received);
