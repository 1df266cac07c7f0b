// What the chip does at reset (ISP pin, valid code, code read protection) and
// which commands each protection level refuses.
#include "sim_test_support.h"

using simtest::test_chip;

namespace {

// Sets up flash contents and the ISP pin, starts the chip, and checks which side of the boot
// decision it takes and which commands the protection word then refuses. The word has to be in
// flash before the chip starts, because the level is taken at reset and kept until the next one.
// The boot tests tell ROM from firmware by what is sent back, and the protection tests compare
// status lines from a new chip for each pair of level and command.
struct boot_case {
    uint32_t crp_word;
    bool valid_code;
    bool isp_low;
    sim_mode mode;
    const char *crp;
};

TEST(sim_boot, the_rom_chooses_isp_or_user_code_from_the_pin_the_code_and_the_protection) {
    // With valid code, CRP3 and no_isp start that code even when the pin is low; without valid
    // code both end in ISP, since there is nothing to run. A word that matches no level, such as
    // 0x12345679, counts as "none".
    const std::vector<boot_case> cases = {
        {0xFFFFFFFF, false, false, SIM_MODE_ISP, "none"},
        {0xFFFFFFFF, true, false, SIM_MODE_RUNNING, "none"},
        {0xFFFFFFFF, true, true, SIM_MODE_ISP, "none"},
        {0xFFFFFFFF, false, true, SIM_MODE_ISP, "none"},
        {LPC_CRP1_WORD, true, true, SIM_MODE_ISP, "crp1"},
        {LPC_CRP2_WORD, true, true, SIM_MODE_ISP, "crp2"},
        {LPC_CRP2_WORD, true, false, SIM_MODE_RUNNING, "crp2"},
        {LPC_CRP3_WORD, true, true, SIM_MODE_RUNNING, "crp3"},
        {LPC_CRP3_WORD, false, true, SIM_MODE_ISP, "crp3"},
        {LPC_NO_ISP_WORD, true, true, SIM_MODE_RUNNING, "no_isp"},
        {LPC_NO_ISP_WORD, false, false, SIM_MODE_ISP, "no_isp"},
        {0x12345679, true, true, SIM_MODE_ISP, "none"},
    };
    for (const boot_case &c : cases) {
        sim_chip_config config;
        config.pins_driven = true;
        test_chip t(config);
        if (c.valid_code) {
            t.load_firmware();
        }
        // Written after the firmware is loaded, so the case's word stands whatever the image holds
        // at this address.
        t.put_flash_word(LPC_CRP_ADDRESS, c.crp_word);
        sim_chip_set_isp(&t.chip, c.isp_low);
        std::string said = t.power_on();
        // Output from power-on and from the next 10 ms is joined, so a greeting counts wherever it
        // falls. In ISP it must be empty: the ROM stays silent until it gets a "?".
        said += t.run_us(10000);
        std::string state = sim_chip_state(&t.chip);
        std::string label = std::to_string(c.crp_word) + (c.valid_code ? " valid" : " invalid") +
                            (c.isp_low ? " pin low" : " pin high");
        EXPECT_EQ(t.chip.mode, c.mode) << label << "\n" << state;
        EXPECT_NE(state.find(std::string("crp ") + c.crp + "\n"), std::string::npos) << state;
        if (c.mode == SIM_MODE_RUNNING) {
            EXPECT_EQ(said, fixture_greeting) << label;
            // The firmware returns "?" as plain text, where the boot ROM would answer
            // "Synchronized".
            t.send("?abc\r\n");
            EXPECT_EQ(t.run_us(10000), "?abc\r\n") << "the firmware echoes";
        } else {
            EXPECT_EQ(said, "") << label;
            EXPECT_EQ(t.send("?"), "Synchronized\r\n") << label;
        }
    }
}

TEST(sim_boot, without_driven_pins_the_chip_always_starts_in_isp) {
    test_chip t;
    t.load_firmware();
    t.power_on();
    EXPECT_EQ(t.chip.mode, SIM_MODE_ISP);
    EXPECT_EQ(t.chip.reason, "ISP pin low at reset");
}

struct level_case {
    const char *line;
    const char *crp1;
    const char *crp2;
};

// CRP1 draws its lines by address and sector: W is refused at 268436220 (0x100002FC) but allowed
// from 268436224 (0x10000300), and C and E are refused where they touch sector 0, except that "E 0
// 7" may erase the whole chip. Under CRP2 that full erase is the one E that is left.
TEST(sim_protection, each_level_refuses_its_commands) {
    const std::vector<level_case> cases = {
        {"J", "0", "0"},
        {"K", "0", "0"},
        {"N", "0", "0"},
        {"B 57600 1", "0", "0"},
        {"P 0 7", "0", "0"},
        {"R 512 4", "19", "19"},
        {"R 268435456 4", "19", "19"},
        {"M 512 268436224 4", "19", "19"},
        {"I 0 7", "19", "19"},
        {"G 512 T", "19", "19"},
        {"W 268435456 4", "19", "19"},
        {"W 268436220 4", "19", "19"},
        {"W 268436224 0", "0", "19"},
        {"C 0 268436224 256", "19", "19"},
        {"C 4096 268436224 256", "0", "19"},
        {"E 0 0", "19", "19"},
        {"E 0 1", "19", "19"},
        {"E 1 7", "0", "19"},
        {"E 0 7", "0", "0"},
    };
    struct level {
        uint32_t word;
        bool valid_code;
        bool crp2_column;
    };
    // A CRP3 chip reaches ISP only without valid code, and is then held to
    // the limits of CRP2.
    const std::vector<level> levels = {
        {LPC_CRP1_WORD, true, false}, {LPC_CRP2_WORD, true, true}, {LPC_CRP3_WORD, false, true}};
    for (const level &l : levels) {
        for (const level_case &c : cases) {
            // A new chip for each pair, 3 levels by 19 commands, keeps an erase that succeeds from
            // affecting the next case.
            test_chip t;
            if (l.valid_code) {
                t.load_firmware();
            }
            t.put_flash_word(LPC_CRP_ADDRESS, l.word);
            t.isp();
            ASSERT_EQ(t.command("U 23130"), "0\r\n");
            // With the chip unlocked and the sectors prepared, a refusal of G, C or E comes from
            // the protection level and not from a missing step.
            ASSERT_EQ(t.command("P 0 7"), "0\r\n");
            const char *expected = l.crp2_column ? c.crp2 : c.crp1;
            // Only the status is compared, because J, K, N and others send more lines after it.
            EXPECT_EQ(simtest::lines_of(t.command(c.line))[0], expected)
                << c.line << " under " << std::hex << l.word;
        }
    }
}

TEST(sim_protection, no_isp_restricts_no_command) {
    test_chip t;
    t.put_flash_word(LPC_CRP_ADDRESS, LPC_NO_ISP_WORD);
    t.isp();
    EXPECT_EQ(simtest::lines_of(t.command("R 512 4"))[0], "0");
}

TEST(sim_protection, the_level_is_read_at_reset_only) {
    test_chip t;
    t.isp();
    ASSERT_EQ(t.command("U 23130"), "0\r\n");
    std::vector<uint8_t> sector(256, 0xFF);
    for (int k = 0; k < 4; k++) {
        // The word goes in low byte first at offset 0xFC of a block that is copied to 512 (0x200),
        // which puts it at flash address 0x2FC. The other bytes stay 0xFF, the erased value.
        sector[0xFC + k] = static_cast<uint8_t>(LPC_CRP2_WORD >> (8 * k));
    }
    ASSERT_EQ(t.command("W 268436224 256"), "0\r\n");
    ASSERT_EQ(simtest::send_blocks(&t, sector).back(), "OK\r\n");
    ASSERT_EQ(t.command("P 0 0"), "0\r\n");
    ASSERT_EQ(t.command("C 512 268436224 256"), "0\r\n");
    // The new word is already in flash, yet R still works, because the running session keeps the
    // level read at its own reset.
    EXPECT_EQ(simtest::lines_of(t.command("R 512 4"))[0], "0");
    // Acknowledges the block that R has just sent, which closes the read.
    t.send("OK\r\n");
    t.reset();
    t.synchronize();
    EXPECT_EQ(t.command("R 512 4"), "19\r\n");
    EXPECT_NE(sim_chip_state(&t.chip).find("crp crp2\n"), std::string::npos);
}

} // namespace
