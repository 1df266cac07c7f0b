// The autobaud handshake, the echo, and how the chip takes its lines.
#include "sim_test_support.h"

using simtest::test_chip;

namespace {

struct exchange {
    const char *send;
    const char *expect;
};

void run_script(test_chip *t, const std::vector<exchange> &script) {
    for (const exchange &step : script) {
        EXPECT_EQ(t->send(step.send), step.expect) << "after sending '" << step.send << "'";
    }
}

TEST(Handshake, AnswersEachStepAndEchoesUntilEchoIsOff) {
    test_chip t;
    EXPECT_EQ(t.power_on(), "");
    run_script(&t, {
                       {"?", "Synchronized\r\n"},
                       {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
                       {"12000\r\n", "12000\r\nOK\r\n"},
                       {"J\r\n", "J\r\n0\r\n624955435\r\n"},
                       {"A 0\r\n", "A 0\r\n0\r\n"},
                       {"J\r\n", "0\r\n624955435\r\n"},
                       {"A 1\r\n", "0\r\n"},
                       {"K\r\n", "K\r\n0\r\n1\r\n7\r\n"},
                   });
}

TEST(Handshake, IgnoresNoiseBeforeTheQuestionMarkAndEchoesByteByByte) {
    test_chip t;
    t.power_on();
    run_script(&t, {
                       {"\r\nxyz", ""},
                       {"?", "Synchronized\r\n"},
                       {"Sync", "Sync"},
                       {"hronized\r", "hronized\r"},
                       {"\n", "\nOK\r\n"},
                   });
}

TEST(Handshake, AWrongSynchronizedLineSendsTheChipBackToAutobaud) {
    test_chip t;
    t.power_on();
    run_script(&t, {
                       {"?", "Synchronized\r\n"},
                       {"Synchronised\r\n", "Synchronised\r\n"},
                       {"Synchronized\r\n", ""},
                       {"?", "Synchronized\r\n"},
                       {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
                   });
}

TEST(Handshake, ASynchronisedChipTakesTheQuestionMarkAsACommandLine) {
    test_chip t;
    t.isp();
    run_script(&t, {
                       {"?", ""},
                       {"\r\n", "1\r\n"},
                       {"?", ""},
                       {"Synchronized\r\n", "1\r\n"},
                   });
    t.reset();
    EXPECT_EQ(t.send("?"), "Synchronized\r\n");
}

TEST(Handshake, ASynchronisedChipWithEchoOnEchoesTheQuestionMark) {
    test_chip t;
    t.power_on();
    run_script(&t, {
                       {"?", "Synchronized\r\n"},
                       {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
                       {"10000\r\n", "10000\r\nOK\r\n"},
                       {"?", "?"},
                       {"\r\n", "\r\n1\r\n"},
                   });
}

TEST(Lines, EndInLineFeedWithCarriageReturnsAndEmptyLinesIgnored) {
    const std::vector<exchange> cases = {
        {"J\r\n", "0\r\n624955435\r\n"},
        {"J\n", "0\r\n624955435\r\n"},
        {"J\r\r\n", "0\r\n624955435\r\n"},
        {"\r\n\n\rJ\n", "0\r\n624955435\r\n"},
        {"\r\n", ""},
        {"\n\n\n", ""},
        {"J", ""},
        {"U  23130\r\n", "0\r\n"},
        {"j\r\n", "1\r\n"},
        {"JJ\r\n", "1\r\n"},
        {"Z 1 2\r\n", "1\r\n"},
        {"  \r\n", "1\r\n"},
    };
    for (const exchange &c : cases) {
        test_chip t;
        t.isp();
        EXPECT_EQ(t.send(c.send), c.expect) << "line '" << c.send << "'";
    }
}

TEST(Lines, AnOverlongCommandLineIsAnInvalidCommand) {
    test_chip t;
    t.isp();
    EXPECT_EQ(t.send("J" + std::string(400, ' ') + "\r\n"), "1\r\n");
    EXPECT_EQ(t.command("J"), "0\r\n624955435\r\n");
}

TEST(Lines, ACommandSplitAcrossReceivesIsOneLine) {
    test_chip t;
    t.isp();
    EXPECT_EQ(t.send("U 23"), "");
    EXPECT_EQ(t.send("130"), "");
    EXPECT_EQ(t.send("\r"), "");
    EXPECT_EQ(t.send("\n"), "0\r\n");
}

} // namespace
