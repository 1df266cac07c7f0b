// The chip as a witness: what a host does that a real boot ROM would punish
// is recorded in the state, once, with what it was; what a sound host does
// (the helpers of sim_test_support.h check that all along) is not.
#include "sim_test_support.h"

#include <functional>

using simtest::as_text;
using simtest::bytes;
using simtest::test_chip;

namespace {

// The unerased copy case spells this address in decimal, 268436224, in its C command, so the two
// must change together.
constexpr uint32_t staging = 0x10000300;

std::string write_command(uint32_t address, size_t count) {
    return "W " + std::to_string(address) + " " + std::to_string(count);
}

// The data lines of bytes, each with its line end, as a sound host sends them.
std::string data_lines(const bytes &data) {
    std::string text;
    for (const std::string &line : isp_data_lines(as_text(data), isp_sender::programmer)) {
        text += line + "\r\n";
    }
    return text;
}

// Stages data at STAGING, checksum and all.
void stage(test_chip *t, const bytes &data) {
    // The data lines get no answer of their own; the chip replies only once the checksum has come,
    // so these three steps keep this order. A failed ASSERT leaves only this function, not the
    // test that called it.
    ASSERT_EQ(t->command(write_command(staging, data.size())), "0\r\n");
    ASSERT_EQ(t->send(data_lines(data)), "");
    ASSERT_EQ(t->command(isp_checksum(as_text(data))), "OK\r\n");
}

// One misdeed per case: host runs on an unlocked chip whose record is still empty and must leave
// exactly one anomaly there.
struct witness_case {
    const char *name;
    std::function<void(test_chip *)> host;
    const char *recorded; // the one "anomaly ..." line, or its start
};

TEST(sim_witness, records_what_a_real_boot_rom_would_punish) {
    const bytes four = simtest::pattern(4, 3);
    // The two RAM cases reach just one word too far: 0x10000000 plus 384 ends at 0x10000180, four
    // bytes past 0x1000017C, and 0x10001EDC plus 8 ends at 0x10001EE4, four bytes past 0x10001EE0.
    const std::vector<witness_case> cases = {
        {"a data line with too few characters",
         [](test_chip *t) {
             t->command(write_command(staging, 8));
             // The first character is the count plus 32: "(" is 40, so 8 bytes. Their 64 bits need
             // 11 characters at 6 bits each, or 12 when padded to whole groups of four; only 4
             // follow.
             t->command("(86)C");
         },
         "anomaly data_line W data line for 0x10000300 announces 8 bytes in 4 characters, not "
         "11 to 12"},
        {"a data line with too many characters",
         [](test_chip *t) {
             t->command(write_command(staging, 4));
             // "$" is 36, so 4 bytes: 6 characters, or 8 when padded, but 11 follow.
             t->command("$86)C9``````");
         },
         "anomaly data_line W data line for 0x10000300 announces 4 bytes in 11 characters, not "
         "6 to 8"},
        {"a data line that announces more than the transfer has left",
         [&](test_chip *t) {
             t->command(write_command(staging, 4));
             t->send(data_lines(simtest::pattern(8)));
         },
         "anomaly data_line W data line for 0x10000300 announces 8 bytes where 4 remain of the "
         "transfer"},
        {"a data line that announces no bytes",
         [](test_chip *t) {
             t->command(write_command(staging, 4));
             // A space is 32, so the line announces 32 - 32 = 0 bytes.
             t->command(" ");
         },
         "anomaly data_line W data line for 0x10000300 announces 0 bytes, not 1 to 45"},
        {"a checksum that the bytes sent do not make",
         [&](test_chip *t) {
             t->command(write_command(staging, 4));
             t->send(data_lines(four));
             // One more than the right sum is still a number, which keeps this case apart from the
             // next one. The expected text stops before the sums, as they depend on the pattern.
             t->command(std::to_string(std::stoul(isp_checksum(as_text(four))) + 1));
         },
         "anomaly checksum checksum "},
        {"a checksum line that is no number",
         [&](test_chip *t) {
             t->command(write_command(staging, 4));
             t->send(data_lines(four));
             t->command("OK");
         },
         "anomaly checksum checksum line 'OK' for the block at 0x10000300 is not a number"},
        {"a command among the data lines",
         [](test_chip *t) {
             t->command(write_command(staging, 8));
             t->command("J");
         },
         "anomaly in_transfer 'J' in the middle of a W transfer"},
        {"a command where the checksum was due",
         [&](test_chip *t) {
             t->command(write_command(staging, 4));
             t->send(data_lines(four));
             // Unlike the "OK" above, which counts as a bad checksum line, a line that reads as a
             // command is recorded as in_transfer.
             t->command("U 23130");
         },
         "anomaly in_transfer 'U 23130' in the middle of a W transfer"},
        {"a command where OK or RESEND was due",
         [](test_chip *t) {
             t->command("R 268435456 4");
             t->command("J");
         },
         "anomaly in_transfer 'J' in the middle of an R transfer"},
        {"another line where OK or RESEND was due",
         [](test_chip *t) {
             t->command("R 268435456 4");
             // Only the capital spelling counts as the answer, and "ok" is no command either,
             // hence the longer message.
             t->command("ok");
         },
         "anomaly in_transfer 'ok' in the middle of an R transfer, where OK or RESEND was due"},
        {"a copy over flash that is not erased",
         [&](test_chip *t) {
             // The first copy lands on erased flash and records nothing; the second finds the
             // first one's bytes. P comes before each C because a copy leaves the sector protected
             // again, and 4096 is the start of sector 1 with sectors of 4 KB.
             stage(t, simtest::pattern(256, 5));
             for (int copy = 0; copy < 2; copy++) {
                 ASSERT_EQ(t->command("P 1 1"), "0\r\n");
                 ASSERT_EQ(t->command("C 4096 268436224 256"), "0\r\n");
             }
         },
         "anomaly unerased C to 0x00001000 over flash that is not erased (0x00001000 holds 0x"},
        {"a write into the boot ROM's RAM",
         [](test_chip *t) { t->command(write_command(0x10000000, 384)); },
         "anomaly rom_ram W to 0x10000000 of 384 bytes reaches the boot ROM's RAM at "
         "0x1000017C"},
        {"a write into the boot ROM's stack",
         [](test_chip *t) { t->command(write_command(0x10001EDC, 8)); },
         "anomaly rom_ram W to 0x10001EDC of 8 bytes reaches the boot ROM's RAM at 0x10001EE0"},
    };
    for (const witness_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new chip for each case, so that no record or half-finished transfer carries over to
        // the next.
        test_chip t;
        t.isp();
        ASSERT_EQ(t.command("U 23130"), "0\r\n");
        // Shows that the handshake and the unlock leave no record, so whatever is found below
        // comes from the case's host.
        ASSERT_EQ(t.anomalies(), "anomalies 0\n");
        c.host(&t);
        ASSERT_EQ(t.chip.anomalies.count, 1u) << t.anomalies();
        EXPECT_EQ(t.anomalies().rfind("anomalies 1\n", 0), 0u);
        // "anomalies 1\n" is 12 characters long, so a match at 12 means that the record starts
        // right after the count line; a match further on would fail.
        EXPECT_EQ(t.anomalies().find(c.recorded), 12u) << t.anomalies();
    }
}

TEST(sim_witness, damage_on_the_wire_is_not_the_hosts_fault) {
    sim_chip_config config;
    // The host sends sound lines and the right sum, and the bytes change on their way. The chip
    // must ask for them again without blaming the host.
    config.faults.push_back(simtest::parsed_fault("damage@wdata"));
    test_chip t(config);
    t.isp();
    // At the full 45 bytes a line this makes 20 lines, the most that one checksum covers, so a
    // single sum closes the whole transfer.
    bytes data = simtest::pattern(900);
    ASSERT_EQ(t.command(write_command(staging, data.size())), "0\r\n");
    ASSERT_EQ(t.send(data_lines(data)), "");
    EXPECT_EQ(t.command(isp_checksum(as_text(data))), "RESEND\r\n");
    EXPECT_EQ(t.anomalies(), "anomalies 0\n");
}

TEST(sim_witness, keeps_the_first_thirty_two_and_counts_them_all) {
    test_chip t;
    t.isp();
    // Each round adds exactly one anomaly, the J where OK was due. The J must also end the
    // transfer: otherwise the next R would be recorded too and the count would pass 40.
    for (int i = 0; i < 40; i++) {
        t.command("R 268435456 4");
        t.command("J");
    }
    const std::string record = t.anomalies();
    EXPECT_EQ(record.rfind("anomalies 40\n", 0), 0u);
    // The count line plus 32 kept records make 33 line feeds, although 40 were counted.
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 33) << record;
}

TEST(sim_witness, bytes_at_another_rate_than_the_handshake_are_recorded_at_each_change) {
    test_chip t;
    t.power_on();
    // The rate is set before the handshake, which makes 115200 the one that later bytes are
    // compared with.
    sim_chip_line_rate(&t.chip, 115200);
    t.synchronize();
    EXPECT_EQ(t.command("J").substr(0, 3), "0\r\n");
    sim_chip_line_rate(&t.chip, 57600);
    t.command("J");
    // Still at 57600, so K adds nothing to what J recorded; only the next change of rate does.
    t.command("K");
    sim_chip_line_rate(&t.chip, 9600);
    t.command("J");
    EXPECT_EQ(t.anomalies(),
              "anomalies 2\n"
              "anomaly baud bytes at 57600 baud after the handshake at 115200 baud, with no new "
              "handshake\n"
              "anomaly baud bytes at 9600 baud after the handshake at 115200 baud, with no new "
              "handshake\n");
    // "B" moves the chip to a new rate: the host follows it.
    sim_chip_line_rate(&t.chip, 115200);
    // The answer still comes at the old rate; the host changes its own only after reading it.
    EXPECT_EQ(t.command("B 38400 1"), "0\r\n");
    sim_chip_line_rate(&t.chip, 38400);
    t.command("J");
    // A new handshake after a reset, at any rate, is sound.
    t.reset();
    sim_chip_line_rate(&t.chip, 57600);
    t.synchronize();
    t.command("J");
    // Still the two from before: the reset does not clear the record, and neither the B command
    // nor the new handshake added to it.
    EXPECT_EQ(t.chip.anomalies.count, 2u) << t.anomalies();
}

} // namespace
