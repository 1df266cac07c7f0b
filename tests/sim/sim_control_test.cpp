// The control channel's lines: RESET and the ISP pin.
#include "sim_test_support.h"

#include "sim/sim_control.h"

using simtest::test_chip;

namespace {

struct control_step {
    const char *line;
    const char *reply;
    sim_mode mode;
};

std::string control(test_chip *t, const std::string &line, std::string *said = nullptr) {
    std::string reply;
    sim_output output;
    sim_control_line(&t->chip, line, &reply, &output);
    if (said != nullptr) {
        *said = sim_output_text(&output);
    }
    return reply;
}

sim_chip_config driven() {
    sim_chip_config config;
    config.pins_driven = true;
    return config;
}

TEST(Control, ResetEntersIspWhenThePinIsLowAndRunsValidCodeOtherwise) {
    test_chip t(driven());
    t.make_code_valid();
    EXPECT_EQ(t.power_on(), SIM_FIRMWARE_GREETING);
    const std::vector<control_step> script = {
        {"state", "ok running", SIM_MODE_RUNNING},
        {"isp low", "ok", SIM_MODE_RUNNING},
        {"reset", "ok", SIM_MODE_ISP},
        {"state", "ok isp", SIM_MODE_ISP},
        {"isp high", "ok", SIM_MODE_ISP},
        {"reset low", "ok", SIM_MODE_HELD},
        {"state", "ok reset", SIM_MODE_HELD},
        {"reset high", "ok", SIM_MODE_RUNNING},
        {"  isp   low \r", "ok", SIM_MODE_RUNNING},
        {"reset", "ok", SIM_MODE_ISP},
    };
    for (const control_step &step : script) {
        EXPECT_EQ(control(&t, step.line), step.reply) << step.line;
        EXPECT_EQ(t.chip.mode, step.mode) << step.line;
    }
    EXPECT_NE(sim_chip_state(&t.chip).find("resets 3\n"), std::string::npos);
}

TEST(Control, AResetWithTheFirmwareRunningGreetsAgain) {
    test_chip t(driven());
    t.make_code_valid();
    t.power_on();
    std::string said;
    control(&t, "reset", &said);
    EXPECT_EQ(said, SIM_FIRMWARE_GREETING);
    control(&t, "isp low");
    control(&t, "reset", &said);
    EXPECT_EQ(said, "");
}

TEST(Control, WithoutValidCodeTheChipEntersIspWhateverThePin) {
    test_chip t(driven());
    t.power_on();
    EXPECT_EQ(t.chip.mode, SIM_MODE_ISP);
    EXPECT_EQ(t.chip.reason, "no valid code in flash");
}

TEST(Control, AHeldChipAnswersNothing) {
    test_chip t;
    t.isp();
    control(&t, "reset low");
    EXPECT_EQ(t.command("J"), "");
    EXPECT_EQ(t.send("?"), "");
    control(&t, "reset high");
    EXPECT_EQ(t.send("?"), "Synchronized\r\n");
}

TEST(Control, AResetForgetsTheSessionAndAnyTransfer) {
    test_chip t;
    t.isp();
    t.command("U 23130");
    ASSERT_EQ(t.command("W 268436224 900"), "0\r\n");
    t.send("M" + std::string(60, '!') + "\r\n");
    control(&t, "reset");
    EXPECT_EQ(t.send("?"), "Synchronized\r\n");
    t.send("Synchronized\r\n");
    t.send("10000\r\n");
    EXPECT_EQ(t.command("J"), "J\r\n0\r\n624955435\r\n") << "echo is on again";
    EXPECT_EQ(t.command("P 0 0"), "P 0 0\r\n0\r\n");
    EXPECT_EQ(t.command("E 0 0"), "E 0 0\r\n15\r\n") << "locked again";
}

TEST(Control, UnknownLinesAreErrors) {
    test_chip t;
    t.isp();
    for (const char *line : {"", "boot", "isp", "isp middle", "reset now", "RESET"}) {
        std::string reply;
        sim_output output;
        EXPECT_EQ(sim_control_line(&t.chip, line, &reply, &output), -1) << line;
        EXPECT_EQ(reply.substr(0, 6), "error ") << line;
    }
    EXPECT_EQ(t.chip.mode, SIM_MODE_ISP);
    EXPECT_EQ(control(&t, "help").substr(0, 3), "ok ");
}

} // namespace
