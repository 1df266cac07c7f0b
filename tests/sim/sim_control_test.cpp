// The control channel's lines: RESET and the ISP pin.
#include "sim_test_support.h"

#include "sim/sim_control.h"

using simtest::test_chip;

namespace {

// One step of a script: the line sent, the whole reply expected and the mode the chip must be in
// once the line has been handled.
struct control_step {
    const char *line;
    const char *reply;
    sim_mode mode;
};

// Returns the reply only. The result code of sim_control_line is dropped, so tests of rejected
// lines call that function themselves to see the -1.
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

TEST(sim_control, reset_enters_isp_when_the_pin_is_low_and_runs_valid_code_otherwise) {
    test_chip t(driven());
    t.load_firmware();
    t.power_on();
    EXPECT_EQ(t.run_us(10000), fixture_greeting);
    // The steps build on each other. "isp low" leaves the firmware running because the pin counts
    // only at a reset, and "isp high" likewise does not end the ISP. "reset low" holds the chip
    // until "reset high" lets it start by the pin's level at that moment. The line with extra
    // spaces and a CR must act like "isp low": the last reset enters the ISP only because of it.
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
    // The two "reset" lines and the one low/high pair make three; power-on is not counted.
    EXPECT_NE(sim_chip_state(&t.chip).find("resets 3\n"), std::string::npos);
}

TEST(sim_control, a_reset_with_the_firmware_running_greets_again) {
    test_chip t(driven());
    t.load_firmware();
    t.power_on();
    t.run_us(10000);
    control(&t, "reset");
    EXPECT_EQ(t.run_us(10000), fixture_greeting);
    control(&t, "isp low");
    control(&t, "reset");
    // With the pin low the same reset ends in the ISP, which says nothing until it gets a "?".
    EXPECT_EQ(t.run_us(10000), "");
    EXPECT_EQ(t.state("cpu"), "off");
}

TEST(sim_control, reads_the_pins_that_code_drives) {
    test_chip t(driven());
    t.load_firmware();
    t.power_on();
    // After reset every pin is an input, held high by its pull-up; the ISP
    // pin reads as the control socket holds it.
    EXPECT_EQ(control(&t, "gpio"), "ok PIO0=0xFFF/0x000 PIO1=0xFFF/0x000 PIO2=0xFFF/0x000 "
                                   "PIO3=0xFFF/0x000");
    EXPECT_EQ(control(&t, "isp low"), "ok");
    // The level follows the socket, yet the count stays 0 after the pin went from high to low.
    EXPECT_EQ(control(&t, "pin PIO0_1"), "ok low input, 0 changes");
    // The fixture makes PIO0_7 an output (driven low, from the pull-up's
    // high) and toggles it: high for 300 ms, then low for 300 ms.
    t.run_us(150000);
    // The two changes are the fall when the pin became an output and the rise of the first toggle.
    EXPECT_EQ(control(&t, "pin PIO0_7"), "ok high output, 2 changes");
    t.run_us(300000);
    EXPECT_EQ(control(&t, "pin PIO0_7"), "ok low output, 3 changes");
    // Low bits in 0xF7D are 0x080 (PIO0_7, driven low) and 0x002 (PIO0_1, held low by "isp low").
    // The second number marks outputs, here PIO0_7 alone.
    EXPECT_EQ(control(&t, "gpio").substr(0, 20), "ok PIO0=0xF7D/0x080 ");
    for (const char *bad : {"pin PIO4_0", "pin PIO0_12", "pin P0_7", "pin PIO0_7x", "pin"}) {
        std::string reply;
        sim_output output;
        EXPECT_EQ(sim_control_line(&t.chip, bad, &reply, &output), -1) << bad;
        EXPECT_EQ(reply.substr(0, 6), "error ") << bad;
    }
}

TEST(sim_control, without_valid_code_the_chip_enters_isp_whatever_the_pin) {
    test_chip t(driven());
    t.power_on();
    EXPECT_EQ(t.chip.mode, SIM_MODE_ISP);
    EXPECT_EQ(t.chip.reason, "no valid code in flash");
}

TEST(sim_control, a_held_chip_answers_nothing) {
    test_chip t;
    t.isp();
    control(&t, "reset low");
    EXPECT_EQ(t.command("J"), "");
    EXPECT_EQ(t.send("?"), "");
    control(&t, "reset high");
    EXPECT_EQ(t.send("?"), "Synchronized\r\n");
}

TEST(sim_control, a_reset_forgets_the_session_and_any_transfer) {
    test_chip t;
    t.isp();
    t.command("U 23130");
    // 900 bytes need 20 lines of 45. One follows, so the reset comes in the middle of a block.
    ASSERT_EQ(t.command("W 268436224 900"), "0\r\n");
    t.send("M" + std::string(60, '!') + "\r\n");
    control(&t, "reset");
    EXPECT_EQ(t.send("?"), "Synchronized\r\n");
    t.send("Synchronized\r\n");
    t.send("10000\r\n");
    EXPECT_EQ(t.command("J"), t.echoed("J", "0\r\n624955435\r\n")) << "echo is on again";
    EXPECT_EQ(t.command("P 0 0"), t.echoed("P 0 0", "0\r\n"));
    // Sector 0 was prepared just before, so the missing unlock is what refuses the erase.
    EXPECT_EQ(t.command("E 0 0"), t.echoed("E 0 0", "15\r\n")) << "locked again";
}

TEST(sim_control, unknown_lines_are_errors) {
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
