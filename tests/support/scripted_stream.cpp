/*
 * Plays a script in memory without a thread: advance runs as many steps as it can, called by play
 * and by the callback given to link_. next_ and matched_ hold the position between calls, so an
 * expectation short of bytes returns and is tried again on the next call.
 */
#include "tests/support/scripted_stream.h"

// The callback holds this, so the object must stay where it was built.
scripted_stream::scripted_stream() : link_([this](const std::string &) { advance(); }) {}

void scripted_stream::play(std::vector<peer_step> script) {
    script_ = std::move(script);
    next_ = 0;
    matched_ = received().size();
    stopped_ = false;
    advance();
}

void scripted_stream::advance() {
    while (!stopped_ && next_ < script_.size()) {
        const peer_step &step = script_[next_];
        switch (step.what) {
        case peer_step::kind::expect: {
            if (received().size() - matched_ < step.bytes.size()) {
                return; // waits for more
            }
            const std::string got = received().substr(matched_, step.bytes.size());
            matched_ += got.size();
            if (got != step.bytes) {
                failure_ += expectation_failure(next_ + 1, step.bytes, got);
                stopped_ = true;
                return;
            }
            break;
        }
        case peer_step::kind::send:
            link_.answer(step.bytes);
            break;
        // next_ stays on this step; stopped_ keeps finish from reporting it as an unmet
        // expectation.
        case peer_step::kind::silent:
            stopped_ = true;
            return;
        case peer_step::kind::hang_up:
            link_.hang_up();
            stopped_ = true;
            return;
        }
        ++next_;
    }
}

std::string scripted_stream::finish() {
    if (!stopped_ && next_ < script_.size()) {
        // Only an expectation can be left waiting.
        failure_ +=
            expectation_failure(next_ + 1, script_[next_].bytes, received().substr(matched_));
    }
    script_.clear();
    next_ = 0;
    stopped_ = true;
    return failure_;
}
