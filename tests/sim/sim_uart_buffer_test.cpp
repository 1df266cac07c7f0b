// The receive buffer's count: XOFF once at its mark, lost bytes once full,
// XON once drained; without flow control it never fills.
#include <gtest/gtest.h>

#include "sim/sim_uart_buffer.h"

namespace {

struct step {
    int arrive; // bytes that arrive, then
    int take;   // bytes the ROM takes
};

// Runs the steps and returns the signals in the order they were due, with
// the number of bytes lost.
std::string signals_of(const sim_uart_buffer_config &config, const std::vector<step> &steps,
                       sim_uart_buffer *buffer) {
    std::string signals;
    char signal = 0;
    for (const step &s : steps) {
        for (int i = 0; i < s.arrive; i++) {
            sim_uart_buffer_arrive(buffer, &config, &signal);
            signals += signal == LPC_XOFF ? "S" : signal == LPC_XON ? "Q" : "";
        }
        for (int i = 0; i < s.take; i++) {
            sim_uart_buffer_take(buffer, &config, &signal);
            signals += signal == LPC_XOFF ? "S" : signal == LPC_XON ? "Q" : "";
        }
    }
    return signals;
}

TEST(sim_uart_buffer, xoff_at_its_mark_loss_when_full_xon_when_drained) {
    sim_uart_buffer_config config;
    config.xon_xoff = true;
    sim_uart_buffer buffer;
    // 31 bytes wait: nothing; the 32nd: XOFF.
    EXPECT_EQ(signals_of(config, {{31, 0}}, &buffer), "");
    EXPECT_EQ(signals_of(config, {{1, 0}}, &buffer), "S");
    // A host that sends on fills the 80 bytes; the next 5 are lost.
    EXPECT_EQ(signals_of(config, {{53, 0}}, &buffer), "");
    EXPECT_EQ(buffer.waiting, 80u);
    EXPECT_EQ(buffer.lost, 5u);
    EXPECT_EQ(buffer.lost_since_xoff, 5u);
    EXPECT_EQ(buffer.since_xoff, 53u);
    // Down to 9 waiting: still paused; at 8: XON, once.
    EXPECT_EQ(signals_of(config, {{0, 71}}, &buffer), "");
    EXPECT_EQ(signals_of(config, {{0, 1}}, &buffer), "Q");
    EXPECT_EQ(signals_of(config, {{0, 8}, {31, 0}}, &buffer), "");
    EXPECT_EQ(signals_of(config, {{1, 32}}, &buffer), "SQ");
    EXPECT_EQ(buffer.xoffs, 2u);
    EXPECT_EQ(buffer.lost_since_xoff, 0u) << "counted again from the new XOFF";
}

TEST(sim_uart_buffer, without_flow_control_nothing_is_sent_or_lost) {
    sim_uart_buffer_config config;
    sim_uart_buffer buffer;
    EXPECT_EQ(signals_of(config, {{1000, 0}, {0, 1000}}, &buffer), "");
    EXPECT_EQ(buffer.lost, 0u);
    EXPECT_EQ(buffer.xoffs, 0u);
    EXPECT_EQ(buffer.waiting, 0u);
}

} // namespace
