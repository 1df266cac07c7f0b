/*
 * Runs decimal_value over a table of texts: white space and a sign may lead, and conversion stops
 * at the first character after them that is no digit.
 */
#include "programmer/base/decimal.h"

#include <gtest/gtest.h>

namespace {

struct decimal_case {
    const char *text;
    uint32_t value;
};

TEST(decimal_value, converts_like_atoi_and_keeps_full_words) {
    // 2147483648 is above the largest signed 32-bit number, yet keeps its bits.
    const decimal_case cases[] = {
        {"42", 42},
        {"  \t\n7", 7},
        {"+9", 9},
        {"-3", static_cast<uint32_t>(-3)},
        {"12ab", 12},
        {"0x400", 0},
        {"abc", 0},
        {"", 0},
        {"- 5", 0},
        {"2147483648", 0x80000000u},
        {"4294967295", 0xffffffffu},
        {"00", 0},
    };
    for (const decimal_case &c : cases) {
        EXPECT_EQ(decimal_value(c.text), c.value) << "'" << c.text << "'";
    }
}

} // namespace
