// Faults on demand: how they are written, and what each does to the dialogue.
#include "sim_test_support.h"

using simtest::bytes;
using simtest::test_chip;

namespace {

// RAM that the write tests fill, at offset 0x300 of memory.ram. In decimal, as commands carry it,
// this is 268436224.
constexpr uint32_t staging = 0x10000300;

// A text that does not parse fails the test but does not end it: the fault is still added to the
// list. The seed makes faults with a percentage repeatable.
sim_chip_config with_faults(const std::vector<const char *> &faults, uint64_t seed = 1) {
    sim_chip_config config;
    config.seed = seed;
    for (const char *text : faults) {
        sim_fault fault;
        std::string error;
        EXPECT_EQ(sim_fault_parse(text, &fault, &error), 0) << text << ": " << error;
        config.faults.push_back(fault);
    }
    return config;
}

// The form is action, "=status" for refuse, "@point", then at most one of "#n", "%percent" or "*".
// Without a suffix the fault strikes the first time. The detail is the command's letter, or the
// handshake step from 1 to 3, and a percentage is stored as a fraction: "%0.5" becomes 0.005.
TEST(sim_fault_text, parses_action_point_and_when) {
    struct good {
        const char *text;
        sim_fault_action action;
        sim_fault_point point;
        int detail;
        sim_fault_when when;
        uint64_t nth;
        double rate;
        int status;
    };
    const std::vector<good> cases = {
        {"damage@wdata", SIM_FAULT_DAMAGE, SIM_POINT_WDATA, 0, SIM_WHEN_NTH, 1, 0, 0},
        {"damage@rdata#3", SIM_FAULT_DAMAGE, SIM_POINT_RDATA, 0, SIM_WHEN_NTH, 3, 0, 0},
        {"stop@rdata%5", SIM_FAULT_STOP, SIM_POINT_RDATA, 0, SIM_WHEN_RATE, 1, 0.05, 0},
        {"garbage@J*", SIM_FAULT_GARBAGE, SIM_POINT_COMMAND, 'J', SIM_WHEN_EVERY, 1, 0, 0},
        {"long@sync2", SIM_FAULT_LONG, SIM_POINT_SYNC, 2, SIM_WHEN_NTH, 1, 0, 0},
        {"hangup@W#2", SIM_FAULT_HANGUP, SIM_POINT_COMMAND, 'W', SIM_WHEN_NTH, 2, 0, 0},
        {"refuse=19@R", SIM_FAULT_REFUSE, SIM_POINT_COMMAND, 'R', SIM_WHEN_NTH, 1, 0, 19},
        {"wrong@sync1", SIM_FAULT_WRONG, SIM_POINT_SYNC, 1, SIM_WHEN_NTH, 1, 0, 0},
        {"damage@wdata%0.5", SIM_FAULT_DAMAGE, SIM_POINT_WDATA, 0, SIM_WHEN_RATE, 1, 0.005, 0},
        {"damage@rx#3000", SIM_FAULT_DAMAGE, SIM_POINT_CODE_RX, 0, SIM_WHEN_NTH, 3000, 0, 0},
        {"damage@tx%1", SIM_FAULT_DAMAGE, SIM_POINT_CODE_TX, 0, SIM_WHEN_RATE, 1, 0.01, 0},
        {"stop@rx#9", SIM_FAULT_STOP, SIM_POINT_CODE_RX, 0, SIM_WHEN_NTH, 9, 0, 0},
        {"mute@baud", SIM_FAULT_MUTE, SIM_POINT_BAUD, 0, SIM_WHEN_NTH, 1, 0, 0},
        {"stop@baud#2", SIM_FAULT_STOP, SIM_POINT_BAUD, 0, SIM_WHEN_NTH, 2, 0, 0},
        {"damage@copy#2", SIM_FAULT_DAMAGE, SIM_POINT_COPY, 0, SIM_WHEN_NTH, 2, 0, 0},
    };
    for (const good &c : cases) {
        sim_fault fault;
        std::string error;
        ASSERT_EQ(sim_fault_parse(c.text, &fault, &error), 0) << c.text << ": " << error;
        EXPECT_EQ(fault.action, c.action) << c.text;
        EXPECT_EQ(fault.point, c.point) << c.text;
        EXPECT_EQ(fault.detail, c.detail) << c.text;
        EXPECT_EQ(fault.when, c.when) << c.text;
        // The count is compared only where it decides when the fault strikes.
        if (c.when == SIM_WHEN_NTH) {
            EXPECT_EQ(fault.nth, c.nth) << c.text;
        }
        EXPECT_DOUBLE_EQ(fault.rate, c.rate) << c.text;
        EXPECT_EQ(fault.status, c.status) << c.text;
    }
    // Each text breaks one rule: an action must suit its point (damage needs data, wrong needs a
    // handshake step, mute is refused for rx and commands), refuse needs a numeric status and a
    // command, command letters are single capitals, counts start at 1, percentages lie above 0 and
    // no higher than 100, and a second suffix is refused.
    for (const char *bad :
         {"",           "damage",          "@wdata",       "damage@J",     "refuse@R",
          "refuse=x@R", "refuse=19@wdata", "wrong@J",      "stop@sync4",   "stop@j",
          "stop@JK",    "stop@wdata#0",    "stop@wdata#x", "stop@wdata%0", "stop@wdata%101",
          "explode@J",  "stop@wdata#1#2",  "mute@rx",      "mute@J",       "damage@baud",
          "garbage@rx", "hangup@baud",     "refuse=1@tx",  "stop@copy"}) {
        sim_fault fault;
        std::string error;
        EXPECT_EQ(sim_fault_parse(bad, &fault, &error), -1) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(sim_faults, a_damaged_write_block_gets_resend_and_the_resent_block_is_taken) {
    test_chip t(with_faults({"damage@wdata#2"}));
    t.isp();
    bytes data = simtest::pattern(2000);
    ASSERT_EQ(t.command("W " + std::to_string(staging) + " 2000"), "0\r\n");
    std::vector<std::string> answers = simtest::send_blocks(&t, data);
    // 2000 bytes go as blocks of 900, 900 and 200. The second block is damaged, and its repeat
    // counts as the third, so "#2" no longer matches and it is taken.
    EXPECT_EQ(answers, (std::vector<std::string>{"OK\r\n", "RESEND\r\n", "OK\r\n", "OK\r\n"}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), t.chip.memory.ram.begin() + 0x300));
}

TEST(sim_faults, the_damage_is_one_character_on_the_way_in) {
    test_chip t(with_faults({"damage@wdata"}));
    // The handshake is done by hand because t.isp() leaves the echo off.
    t.power_on();
    t.send("?");
    t.send("Synchronized\r\n");
    t.send("10000\r\n"); // echo stays on: it shows what the chip received
    ASSERT_EQ(t.command("W " + std::to_string(staging) + " 900"),
              t.echoed("W 268436224 900", "0\r\n"));
    std::string data = simtest::as_text(simtest::pattern(900));
    int changed_lines = 0;
    for (const std::string &line : isp_data_lines(data, isp_sender::programmer)) {
        std::string sent = line + "\r\n";
        std::string echo = t.send(sent);
        ASSERT_EQ(echo.size(), sent.size());
        int differences = 0;
        for (size_t i = 0; i < sent.size(); i++) {
            differences += sent[i] != echo[i];
        }
        // Damage replaces a character and never adds or drops one, so the line and its echo can be
        // compared place by place.
        EXPECT_LE(differences, 1);
        changed_lines += differences;
    }
    EXPECT_EQ(changed_lines, 1);
    // The checksum is that of the data as sent, so it cannot match what the chip received, and the
    // chip asks for the block again.
    std::string sum = isp_checksum(data);
    EXPECT_EQ(t.command(sum), t.echoed(sum, "RESEND\r\n"));
}

TEST(sim_faults, a_damaged_read_block_has_one_wrong_character_and_the_true_checksum) {
    // The undamaged chip gives the reference: both get the same commands, so any difference comes
    // from the fault.
    test_chip clean;
    clean.isp();
    test_chip t(with_faults({"damage@rdata#2"}));
    t.isp();
    EXPECT_EQ(t.command("R 268435456 2700"), clean.command("R 268435456 2700"));
    // 2700 bytes are three blocks. The first came with the answer to "R", and this "OK" asks for
    // the second, which the fault hits.
    std::string good = clean.send("OK\r\n");
    std::string bad = t.send("OK\r\n");
    ASSERT_EQ(good.size(), bad.size());
    int differences = 0;
    for (size_t i = 0; i < good.size(); i++) {
        differences += good[i] != bad[i];
    }
    EXPECT_EQ(differences, 1);
    // The last line is the checksum. It is left true, which is how a host can notice the damage.
    EXPECT_EQ(simtest::lines_of(bad).back(), simtest::lines_of(good).back());
    EXPECT_EQ(t.send("RESEND\r\n"), good);
}

TEST(sim_faults, read_damage_is_caught_by_the_checksum_and_recovered_by_resend) {
    // The count runs over blocks as sent, repeats included. Block one is sending 1 (damaged) and
    // 2, block two is 3 (damaged) and 4, and the last 200 bytes are 5: two resends in all.
    test_chip t(with_faults({"damage@rdata#1", "damage@rdata#3"}));
    t.isp();
    std::copy_n(simtest::pattern(4096).begin(), 4096, t.chip.memory.flash.begin() + 4096);
    // The answer begins with the status "0" and its CR LF, three characters that are cut off
    // before the blocks are decoded.
    std::string first = t.command("R 4096 2000");
    int resends = 0;
    bytes data = simtest::receive_blocks(&t, first.substr(3), 2000, &resends);
    EXPECT_EQ(resends, 2);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), t.chip.memory.flash.begin() + 4096));
}

// One whole transfer of 7200 bytes, eight blocks of 900, on a new chip. The list of answers shows
// which sendings were damaged, so two runs can be compared by it.
std::vector<std::string> rate_run(uint64_t seed) {
    test_chip t(with_faults({"damage@wdata%30"}, seed));
    t.isp();
    t.command("W " + std::to_string(staging) + " 7200");
    return simtest::send_blocks(&t, simtest::pattern(7200), true, 100);
}

TEST(sim_faults, random_damage_is_repeatable_for_a_seed) {
    std::vector<std::string> first = rate_run(42);
    EXPECT_EQ(rate_run(42), first);
    size_t resends = static_cast<size_t>(std::count(first.begin(), first.end(), "RESEND\r\n"));
    EXPECT_GT(resends, 0u);
    // What is not a RESEND is an OK, one for each of the 7200 / 900 = 8 blocks.
    EXPECT_EQ(first.size() - resends, 8u) << "every block arrives in the end";
    EXPECT_NE(rate_run(43), first);
}

TEST(sim_faults, stop_in_a_read_block_sends_half_of_it_then_nothing_until_reset) {
    test_chip t(with_faults({"stop@rdata"}));
    t.isp();
    std::vector<std::string> lines = simtest::lines_of(t.command("R 268435456 900"));
    // 900 bytes make twenty lines of 45. The fault cuts after ten, so the checksum line never
    // comes either.
    EXPECT_EQ(lines.size(), 11u) << "the status and ten of the twenty lines";
    EXPECT_EQ(t.chip.mode, SIM_MODE_CRASHED);
    EXPECT_NE(sim_chip_state(&t.chip).find("reason stopped answering (fault)"), std::string::npos);
    EXPECT_EQ(t.send("OK\r\n"), "");
    EXPECT_EQ(t.command("J"), "");
    t.reset();
    // The reset ends the silence but also the session, so the handshake must be done again before
    // a command is understood.
    t.synchronize();
    EXPECT_EQ(t.command("J"), "0\r\n624955435\r\n");
}

TEST(sim_faults, stop_at_a_write_block_leaves_its_checksum_unanswered) {
    test_chip t(with_faults({"stop@wdata#2"}));
    t.isp();
    ASSERT_EQ(t.command("W " + std::to_string(staging) + " 1800"), "0\r\n");
    // Without resending, a missing answer is kept as an empty string and the helper goes on.
    std::vector<std::string> answers = simtest::send_blocks(&t, simtest::pattern(1800), false);
    EXPECT_EQ(answers, (std::vector<std::string>{"OK\r\n", ""}));
    EXPECT_EQ(t.chip.mode, SIM_MODE_CRASHED);
}

TEST(sim_faults, hangup_closes_the_device_in_the_middle_of_a_block) {
    test_chip t(with_faults({"hangup@rdata"}));
    t.isp();
    std::string sent = "R 268435456 400\r\n";
    sim_output output;
    // Called directly rather than through t.command(), since the test needs the hangup flag in the
    // output as well as the text.
    sim_chip_receive(&t.chip, sent.data(), sent.size(), &output);
    EXPECT_TRUE(output.hangup);
    // 400 bytes need nine lines: eight of 45 bytes and one of 40. Half of nine, rounded down, is
    // four.
    EXPECT_EQ(simtest::lines_of(sim_output_text(&output)).size(), 5u) << "status and 4 of 9 lines";
    EXPECT_EQ(t.chip.mode, SIM_MODE_GONE);
    EXPECT_NE(sim_chip_state(&t.chip).find("state disconnected\n"), std::string::npos);
    EXPECT_EQ(t.reset(), "") << "nothing brings a closed device back";
}

TEST(sim_faults, garbage_and_long_lines_replace_the_status_but_the_command_still_runs) {
    test_chip t(with_faults({"garbage@J", "long@K", "long@U"}));
    t.isp();
    std::vector<std::string> part = simtest::lines_of(t.command("J"));
    ASSERT_EQ(part.size(), 2u);
    EXPECT_GE(part[0].size(), 12u);
    // The garbage holds no LF of its own, so it takes the place of exactly one line and the part
    // ID is still the second.
    EXPECT_EQ(part[0].find('\n'), std::string::npos);
    EXPECT_EQ(part[1], "624955435");
    std::vector<std::string> version = simtest::lines_of(t.command("K"));
    ASSERT_EQ(version.size(), 3u);
    EXPECT_EQ(version[0].size(), 300u);
    EXPECT_EQ(version[1], "1");
    t.command("U 23130");
    // The status of "U" was lost in the long line, so the lock is read from the chip itself.
    EXPECT_TRUE(t.chip.unlocked) << "the unlock happened behind the long line";
    EXPECT_EQ(t.command("J"), "0\r\n624955435\r\n") << "only the first J";
}

TEST(sim_faults, garbage_in_place_of_a_write_checksum_answer) {
    test_chip t(with_faults({"garbage@wdata#1"}));
    t.isp();
    ASSERT_EQ(t.command("W " + std::to_string(staging) + " 8"), "0\r\n");
    std::vector<std::string> answers = simtest::send_blocks(&t, simtest::pattern(8), false);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0], "OK\r\n");
    EXPECT_EQ(answers[0].substr(answers[0].size() - 2), "\r\n");
    // Only the answer was spoiled. The chip is ready for a command and does not wait for the block
    // again, although the host saw no "OK".
    EXPECT_EQ(t.chip.phase, SIM_PHASE_COMMAND) << "the chip took the block";
}

TEST(sim_faults, a_long_line_in_the_middle_of_a_read_block) {
    test_chip t(with_faults({"long@rdata"}));
    t.isp();
    std::vector<std::string> lines = simtest::lines_of(t.command("R 268436224 900"));
    // The status, twenty data lines and the checksum make 22: the long line replaces the eleventh
    // data line and is not added to the block.
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[11].size(), 300u);
    // A whole data line is one length character and 60 characters for 45 bytes.
    EXPECT_EQ(lines[10].size(), 61u);
    // The checksum is the sum of the bytes, which is 0 for RAM that holds only zeros.
    EXPECT_EQ(lines[21], "0");
}

TEST(sim_faults, refuse_answers_the_chosen_status_for_the_chosen_command_only) {
    test_chip t(with_faults({"refuse=19@R#2", "refuse=11@C*"}));
    t.isp();
    t.command("U 23130");
    EXPECT_EQ(t.command("R 268435456 4").substr(0, 3), "0\r\n");
    // After a read that was carried out the chip waits for the host's verdict on the block, so
    // "OK" must come before the next command. The refused read sends no block and needs none.
    t.send("OK\r\n");
    EXPECT_EQ(t.command("R 268435456 4"), "19\r\n");
    EXPECT_EQ(t.command("R 268435456 4").substr(0, 3), "0\r\n");
    t.send("OK\r\n");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(t.command("C 0 268436224 256"), "11\r\n");
    }
    EXPECT_EQ(t.command("J").substr(0, 3), "0\r\n");
}

// Each script lists what the host sends and the whole reply to it. A null reply stands for
// garbage, where only the echo in front can be foretold. After a wrong answer the chip waits for
// "?" again, so "10000" gets not even an echo. Garbage, by contrast, spoils the answer alone: the
// handshake goes on and "10000" is accepted.
TEST(sim_faults, wrong_handshake_answers_send_the_chip_back_to_autobaud) {
    struct handshake_case {
        const char *fault;
        std::vector<std::pair<const char *, const char *>> script;
    };
    const std::vector<handshake_case> cases = {
        {"wrong@sync1", {{"?", "Synchronised\r\n"}, {"?", "Synchronized\r\n"}}},
        {"wrong@sync2",
         {{"?", "Synchronized\r\n"},
          {"Synchronized\r\n", "Synchronized\r\nERROR\r\n"},
          {"10000\r\n", ""},
          {"?", "Synchronized\r\n"}}},
        {"wrong@sync3",
         {{"?", "Synchronized\r\n"},
          {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
          {"10000\r\n", "10000\r\nERROR\r\n"},
          {"?", "Synchronized\r\n"}}},
        {"garbage@sync2",
         {{"?", "Synchronized\r\n"},
          {"Synchronized\r\n", nullptr},
          {"10000\r\n", "10000\r\nOK\r\n"}}},
        {"stop@sync1", {{"?", ""}, {"?", ""}}},
    };
    for (const handshake_case &c : cases) {
        // Form A's echo shows each line whole before its answer.
        sim_chip_config config = with_faults({c.fault});
        config.echo_form = SIM_ECHO_A;
        test_chip t(config);
        t.power_on();
        for (const auto &step : c.script) {
            std::string reply = t.send(step.first);
            if (step.second == nullptr) {
                // The echoed "Synchronized" with its CR LF is 14 characters; what follows is the
                // answer, which must not be a sound "OK".
                EXPECT_EQ(reply.substr(0, 14), "Synchronized\r\n") << c.fault;
                EXPECT_NE(reply.substr(14), "OK\r\n") << c.fault;
            } else {
                EXPECT_EQ(reply, step.second) << c.fault << " after '" << step.first << "'";
            }
        }
    }
}

} // namespace
