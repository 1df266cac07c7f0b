// The fractional divider's rule and the legal divisors for a rate, as the
// programmer, the RAM loader and the simulated chip all take them.
#include "common/lpc_uart_divisors.h"

#include <gtest/gtest.h>

namespace {

uint32_t fdr(uint32_t mulval, uint32_t divaddval) {
    return mulval << LPC_UART_FDR_MULVAL_SHIFT | divaddval;
}

TEST(lpc_uart_divisors, a_fraction_needs_mulval_above_divaddval_and_dll_3_when_dlm_is_0) {
    const struct {
        uint32_t divisor;
        uint32_t fraction;
        bool legal;
    } cases[] = {
        {1, fdr(1, 0), true},                           // no fraction: any divisor
        {1, fdr(2, 1), false},                          // 500 000 from 12 MHz
        {1, fdr(8, 5), false},                          // 460 800 from 12 MHz
        {2, fdr(12, 1), false},                         // DLL 2 with a fraction
        {3, fdr(12, 1), true},                          // 230 400 from 12 MHz
        {0x102, fdr(2, 1), true},                       // DLM 1: the DLL rule does not apply
        {3, fdr(0, 0), false},                          // MULVAL 0
        {3, fdr(4, 4), false},                          // DIVADDVAL not below MULVAL
        {0, fdr(1, 0), false},                          // no divisor
        {0x10000, fdr(1, 0), false}, {6, 0x100, false}, // more than FDR's eight bits
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lpc_uart_divisors_legal(c.divisor, c.fraction) != 0, c.legal)
            << c.divisor << " " << c.fraction;
    }
}

TEST(lpc_uart_divisors, the_fast_rates_come_from_48_mhz_and_two_from_the_irc) {
    const struct {
        uint32_t clock_hz;
        uint32_t baud;
        bool given; // within 0.2 % by legal divisors
    } cases[] = {
        {48000000, 3000000, true},  {48000000, 1500000, true},  {48000000, 1000000, true},
        {48000000, 921600, true},   {48000000, 750000, true},   {48000000, 576000, true},
        {48000000, 500000, true},   {48000000, 460800, true},   {48000000, 230400, true},
        {48000000, 115200, true},   {48000000, 2000000, false}, {48000000, 1152000, false},
        {48000000, 2500000, false}, {12000000, 750000, true},   {12000000, 230400, true},
        {12000000, 115200, true},   {12000000, 500000, false},  {12000000, 460800, false},
        {12000000, 1000000, false}, {0, 115200, false},
    };
    for (const auto &c : cases) {
        uint32_t divisor = 0;
        uint32_t fraction = 0;
        const bool given = lpc_uart_divisors_for(c.clock_hz, c.baud, &divisor, &fraction) == 0;
        EXPECT_EQ(given, c.given) << c.clock_hz << " " << c.baud;
        if (given) {
            EXPECT_TRUE(lpc_uart_divisors_legal(divisor, fraction));
            EXPECT_LE(lpc_uart_error_ppm(c.clock_hz, divisor, fraction, c.baud),
                      LPC_UART_RATE_TOLERANCE_PPM);
        }
    }
}

TEST(lpc_uart_divisors, an_exact_rate_takes_no_fraction) {
    uint32_t divisor = 0;
    uint32_t fraction = 0;
    ASSERT_EQ(lpc_uart_divisors_for(48000000, 1000000, &divisor, &fraction), 0);
    EXPECT_EQ(divisor, 3u);
    EXPECT_EQ(fraction, fdr(1, 0));
    ASSERT_EQ(lpc_uart_divisors_for(48000000, 921600, &divisor, &fraction), 0);
    EXPECT_EQ(divisor, 3u);
    EXPECT_EQ(fraction, fdr(12, 1)); // 923 077
}

} // namespace
