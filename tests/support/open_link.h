// A test fixture: a link opened on a scripted chip, and a way to run the code
// under test against a script while capturing what it prints.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "programmer/serial.h"
#include "tests/support/isp_script.h"
#include "tests/support/printed_text.h"
#include "tests/support/scripted_peer.h"

// Plays the script on the peer while call runs, checks that the script ran to
// its end, and returns what was printed meanwhile.
template <typename call_type>
printed_text run_against(scripted_peer *peer, peer_script script, call_type call) {
    peer->play(std::move(script));
    const printed_text printed = capture_printed(call);
    EXPECT_EQ(peer->finish(), "");
    return printed;
}

class open_link : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0) << strerror(errno);
    }
    void TearDown() override { serial_close(&port); }

    // run_against with the port's time-out suited to the script; call's
    // result goes to result.
    template <typename call_type> printed_text exchange(peer_script script, call_type call) {
        // A chip that falls silent is given up on after a short while; one
        // that answers gets all the time a loaded machine may need.
        bool falls_silent = false;
        for (const peer_step &step : script) {
            falls_silent = falls_silent || step.what == peer_step::kind::silent;
        }
        port.timeout_ms = falls_silent ? 300 : 20000;
        received_before = peer.received().size();
        return run_against(&peer, std::move(script), [&] { result = call(); });
    }

    // What the code under test sent during the last exchange.
    std::string sent() const { return peer.received().substr(received_before); }

    scripted_peer peer;
    serial_port port = {};
    int result = 0;
    size_t received_before = 0;
};
