// Status codes and answers of the commands that move no data blocks.
#include "sim_test_support.h"
#include "tests/support/thumb_routines.h"

using simtest::test_chip;

namespace {

// Sends command lines to a simulated chip and compares the full text of each answer, status line
// first. The table tests go through expect_replies, which builds a new chip for each line, so no
// case depends on the one before it. The tests that need a history keep one chip and send lines in
// order: U to unlock, P before E, W and its data before G. Answers carry no echo here, because
// isp() leaves the chip synchronized with echo off.
struct command_case {
    const char *line;
    const char *reply; // everything the chip answers, line ends included
};

// A failed ASSERT in this helper returns from the helper alone: the rest of the table is skipped,
// but the calling test goes on.
void expect_replies(bool unlocked, const std::vector<command_case> &cases) {
    for (const command_case &c : cases) {
        test_chip t;
        t.isp();
        if (unlocked) {
            ASSERT_EQ(t.command("U 23130"), "0\r\n");
        }
        EXPECT_EQ(t.command(c.line), c.reply) << "command '" << c.line << "'";
    }
}

// A line's form is judged before its values: "U 23131" is well formed but wrong and gets 16, while
// "U abc" and "U -23130" are not unsigned numbers and get 12. B reports a bad rate (17) apart from
// bad stop bits (18). The count in the last W line is 2^32, one more than 32 bits can hold, and
// must be refused instead of wrapping to 0.
TEST(sim_commands, identity_unlock_baud_and_echo) {
    expect_replies(false, {
                              {"J", "0\r\n624955435\r\n"},
                              {"K", "0\r\n1\r\n7\r\n"},
                              {"N", "0\r\n80877102\r\n1530666503\r\n2383366802\r\n3311010801\r\n"},
                              {"U 23130", "0\r\n"},
                              {"U 23131", "16\r\n"},
                              {"U 0", "16\r\n"},
                              {"U", "12\r\n"},
                              {"U 23130 1", "12\r\n"},
                              {"U abc", "12\r\n"},
                              {"U -23130", "12\r\n"},
                              {"B 115200 1", "0\r\n"},
                              {"B 9600 2", "0\r\n"},
                              {"B 230400 1", "17\r\n"},
                              {"B 1200 1", "17\r\n"},
                              {"B 57600 3", "18\r\n"},
                              {"B 57600", "12\r\n"},
                              {"A 2", "12\r\n"},
                              {"A", "12\r\n"},
                              {"J 0", "12\r\n"},
                              {"K K", "12\r\n"},
                              {"N 1 2 3 4", "12\r\n"},
                              {"X", "1\r\n"},
                              {"?", "1\r\n"},
                              {"W 268435456 4294967296", "12\r\n"},
                          });
}

// On a locked chip "G 0" answers 12 and "G 0 T" answers 15, so a malformed line is refused before
// the lock is looked at.
TEST(sim_commands, go_is_locked_until_unlocked_and_checks_its_address) {
    expect_replies(false, {
                              {"G 0 T", "15\r\n"},
                              {"G 0", "12\r\n"},
                              {"G 0 T 1", "12\r\n"},
                          });
    // With the lock open the address decides: 2 is not a multiple of four and gets 13, while
    // 32768, the first address past 32 KB, and 536805376 (0x1FFF0000) get 14.
    expect_replies(true, {
                             {"G 0 A", "12\r\n"},
                             {"G 0 X", "12\r\n"},
                             {"G -1 T", "12\r\n"},
                             {"G 2 T", "13\r\n"},
                             {"G 32768 T", "14\r\n"},
                             {"G 536805376 T", "14\r\n"},
                         });
}

TEST(sim_commands, go_runs_the_code_that_then_has_the_line) {
    test_chip t;
    t.isp();
    ASSERT_EQ(t.command("U 23130"), "0\r\n");
    const simtest::bytes routine = routines::hello();
    // 268436224 is 0x10000300, the address that cpu_start reports further down. The count is the
    // routine's own size, so the transfer ends with its last block and the chip takes G as a
    // command.
    ASSERT_EQ(t.command("W 268436224 " + std::to_string(routine.size())), "0\r\n");
    ASSERT_EQ(simtest::send_blocks(&t, routine).back(), "OK\r\n");
    EXPECT_EQ(t.command("G 268436224 T"), "0\r\n");
    EXPECT_EQ(t.chip.mode, SIM_MODE_RUNNING);
    EXPECT_EQ(t.chip.reason, "started by G 268436224 T");
    // G itself answers just the status; the routine's text appears as simulated time passes.
    EXPECT_EQ(t.run_us(10000), routines::HELLO_TEXT);
    EXPECT_EQ(t.state("cpu_start"), "0x10000300");
    // The boot ROM no longer listens.
    t.send("?");
    t.command("J");
    EXPECT_EQ(t.run_us(10000), "");
}
TEST(sim_commands, identity_follows_the_configuration) {
    sim_chip_config config;
    sim_chip_config_set_part(&config, sim_part_find("lpc1111"));
    config.boot_major = 2;
    config.boot_minor = 9;
    config.uid[0] = 0xFFFFFFFF;
    test_chip t(config);
    t.isp();
    EXPECT_EQ(t.command("J"), "0\r\n69095467\r\n");
    EXPECT_EQ(t.command("K"), "0\r\n2\r\n9\r\n");
    // Index 0 is the status, so index 1 is uid[0]; all 32 bits set must print as an unsigned
    // decimal, not as -1.
    EXPECT_EQ(simtest::lines_of(t.command("N"))[1], "4294967295");
}

TEST(sim_commands, unlock_lasts_until_reset) {
    test_chip t;
    t.isp();
    ASSERT_EQ(t.command("U 23130"), "0\r\n");
    ASSERT_EQ(t.command("P 0 0"), "0\r\n");
    EXPECT_EQ(t.command("E 0 0"), "0\r\n");
    t.reset();
    t.synchronize();
    // P works on a locked chip. Repeating it after the reset leaves the lock as the reason for the
    // 15 that E gets.
    ASSERT_EQ(t.command("P 0 0"), "0\r\n");
    EXPECT_EQ(t.command("E 0 0"), "15\r\n");
}

TEST(sim_commands, state_text_reports_mode_lock_and_handshake) {
    test_chip t;
    t.power_on();
    // The whole text is compared, so a field added, renamed or moved in sim_chip_state must be
    // changed here too. The chip is only powered on, which is why the handshake still stands at
    // autobaud.
    EXPECT_EQ(sim_chip_state(&t.chip), "state isp\n"
                                       "reason ISP pin low at reset\n"
                                       "part lpc1114\n"
                                       "crp none\n"
                                       "locked yes\n"
                                       "echo on\n"
                                       "handshake autobaud\n"
                                       "transfer none\n"
                                       "isp_pin low\n"
                                       "resets 0\n"
                                       "cpu off\n"
                                       "cpu_start -\n"
                                       "cpu_instructions 0\n"
                                       "cpu_pc -\n"
                                       "cpu_anomaly -\n"
                                       "uart0_baud 115385\n"
                                       "xoffs_sent 0\n"
                                       "bytes_lost 0\n"
                                       "anomalies 0\n");
    t.synchronize();
    t.command("U 23130");
    // No data follows this W, so the transfer is still open when the state is read.
    t.command("W 268436224 8");
    std::string state = sim_chip_state(&t.chip);
    EXPECT_NE(state.find("locked no\n"), std::string::npos) << state;
    EXPECT_NE(state.find("echo off\n"), std::string::npos) << state;
    EXPECT_NE(state.find("handshake done\n"), std::string::npos) << state;
    EXPECT_NE(state.find("transfer write\n"), std::string::npos) << state;
}

} // namespace
