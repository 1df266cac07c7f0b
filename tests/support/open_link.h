// A test fixture: a link opened on a scripted chip in memory, and a way to run
// the code under test against a script while capturing what it prints.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "programmer/line/serial.h"
#include "tests/support/isp_script.h"
#include "tests/support/printed_text.h"
#include "tests/support/scripted_stream.h"

// Plays the script on the peer while call runs, checks that the script ran to
// its end, and returns what was printed meanwhile.
template <typename peer_type, typename call_type>
printed_text run_against(peer_type *peer, peer_script script, call_type call) {
    peer->play(std::move(script));
    const printed_text printed = capture_printed(call);
    EXPECT_EQ(peer->finish(), "");
    return printed;
}

class open_link : public testing::Test {
  protected:
    void SetUp() override { open(); }
    void TearDown() override { serial_close(&port); }

    void open() {
        port.stream = peer.stream();
        ASSERT_EQ(serial_open(&port, peer.path().c_str()), 0) << strerror(errno);
        port.isp_line_end = line_end;
    }
    // Closes and opens the link again, which drops what the chip sent and
    // nobody read (such as the rest of an over-long line).
    void reopen() {
        serial_close(&port);
        open();
    }

    // run_against; call's result goes to result.
    template <typename call_type> printed_text exchange(peer_script script, call_type call) {
        received_before = peer.received().size();
        return run_against(&peer, std::move(script), [&] { result = call(); });
    }

    // What the code under test sent during the last exchange.
    std::string sent() const { return peer.received().substr(received_before); }

    scripted_stream peer;
    serial_port port = {};
    // The boot ROM's line end as the link starts with it: LF, as after a
    // handshake with a chip that ends its lines with CR LF; 0 for a link that
    // learns it, as a handshake does.
    char line_end = '\n';
    int result = 0;
    size_t received_before = 0;
};
