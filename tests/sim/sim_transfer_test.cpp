// "W" and "R": status checks, the data-line dialogue with its checksums and
// RESEND, the guard over the boot ROM's RAM, and the remapped boot vectors.
#include "sim_test_support.h"

using simtest::bytes;
using simtest::test_chip;

namespace {

// Drives a simulated chip in memory through the ISP's W and R commands and checks both its answers
// and its RAM and flash. A test brings a chip to the command phase with isp(), sends a command,
// then exchanges blocks of up to 900 bytes, each closed by a checksum that is answered with OK or
// RESEND. Transfers that must succeed mostly use `staging`, which on the default part lies between
// the ISP's variables and the ROM's stack. The guard tests aim at those two areas on purpose.
constexpr uint32_t staging = 0x10000300;

// Addresses and counts go out in decimal, without a line end because command() adds it: staging
// and 4 give "W 268436224 4".
std::string write_command(uint32_t address, size_t count) {
    return "W " + std::to_string(address) + " " + std::to_string(count);
}

std::string read_command(uint32_t address, size_t count) {
    return "R " + std::to_string(address) + " " + std::to_string(count);
}

// The chip answers R with the status and the first block in one go, so the three characters of
// "0\r\n" are cut off before receive_blocks takes over. That helper sends an OK after the last
// block too, which leaves the chip ready for another command.
bytes read_back(test_chip *t, uint32_t address, size_t count, int *resends = nullptr) {
    std::string first = t->command(read_command(address, count));
    EXPECT_EQ(first.substr(0, 3), "0\r\n");
    return simtest::receive_blocks(t, first.substr(3), count, resends);
}

TEST(sim_write_read, round_trips_every_size_through_the_chips_ram) {
    // The sizes lie around the limits of lines and blocks: 48 is one line of 45 bytes and 3 more,
    // 900 fills a block of 20 lines, and 904 spills four bytes into a second block. The largest,
    // 6000, ends at 0x10001A70, below the ROM's stack area at 0x10001EE0.
    for (size_t count : {4u, 8u, 48u, 180u, 900u, 904u, 2000u, 6000u}) {
        test_chip t;
        t.isp();
        bytes data = simtest::pattern(count, static_cast<uint32_t>(count));
        ASSERT_EQ(t.command(write_command(staging, count)), "0\r\n");
        std::vector<std::string> answers = simtest::send_blocks(&t, data);
        // The division rounds up to the number of blocks, one OK for each: 900 gives 1799 / 900 =
        // 1 and 904 gives 1803 / 900 = 2.
        EXPECT_EQ(answers, std::vector<std::string>((count + 899) / 900, "OK\r\n")) << count;
        EXPECT_EQ(t.chip.phase, SIM_PHASE_COMMAND);
        EXPECT_EQ(read_back(&t, staging, count), data) << count;
        // Looks into RAM directly, since W and R could share a wrong address and still agree with
        // each other. 0x300 is the offset of `staging` from the start of RAM.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), t.chip.memory.ram.begin() + 0x300));
    }
}

TEST(sim_write_read,
     read_sends_forty_five_byte_lines_and_a_checksum_after_twenty_and_after_the_last) {
    test_chip t;
    t.isp();
    std::string first = t.command(read_command(0x10000000, 904));
    std::vector<std::string> lines = simtest::lines_of(first);
    ASSERT_EQ(lines.size(), 22u); // status, 20 lines, checksum
    EXPECT_EQ(lines[0], "0");
    for (int i = 1; i <= 20; i++) {
        // One length character and 60 data characters: 45 bytes make 15 groups of three, each sent
        // as four characters. The length character is 45 above the blank, 32 + 45 = 77, which is
        // 'M'.
        EXPECT_EQ(lines[i].size(), 61u);
        EXPECT_EQ(lines[i][0], 'M');
    }
    lines = simtest::lines_of(t.send("OK\r\n"));
    ASSERT_EQ(lines.size(), 2u);
    // 904 - 900 leaves four bytes, and the blank plus 4 is '$'.
    EXPECT_EQ(lines[0].substr(0, 1), "$");
    EXPECT_EQ(lines[0].size(), 9u); // four bytes pad to two groups of four characters
    // The last four bytes are cleared RAM, so a sum of 0 also shows that the checksum starts
    // afresh with each block.
    EXPECT_EQ(lines[1], "0");
    // OK after the last block ends the transfer without an answer; the J that follows proves that
    // commands are taken again.
    EXPECT_EQ(t.send("OK\r\n"), "");
    EXPECT_EQ(t.command("J").substr(0, 3), "0\r\n");
}

TEST(sim_write_read, data_lines_decode_with_grave_accents_blanks_or_missing_padding) {
    // Characters missing at the end of a line count as zero bits.
    for (const char *line : {"$86)C9 ", "$86)C9``", "$86)C9```", "$86)C9"}) {
        test_chip t;
        t.isp();
        ASSERT_EQ(t.command(write_command(staging, 4)), "0\r\n");
        // The characters "86)C" carry 0x61 to 0x63. '9' is 25, binary 011001, and the two zero
        // bits after it complete 0x64, whether they come from a blank, a grave accent or nothing
        // at all.
        EXPECT_EQ(t.send(std::string(line) + "\r\n"), "");
        // 394 is the sum of the four bytes, 97 + 98 + 99 + 100.
        EXPECT_EQ(t.command("394"), "OK\r\n") << line;
        EXPECT_EQ(bytes(t.chip.memory.ram.begin() + 0x300, t.chip.memory.ram.begin() + 0x304),
                  (bytes{0x61, 0x62, 0x63, 0x64}))
            << line;
    }
}

TEST(sim_write_read, read_encodes_zeros_as_grave_accents) {
    test_chip t;
    t.isp();
    EXPECT_EQ(t.command(read_command(0x10000000, 4)), "0\r\n$````````\r\n0\r\n");
}

// Sends data lines without a checksum line, which send_blocks would add by itself, so that a test
// can choose a wrong one. The chip must stay silent until the checksum arrives.
void send_lines(test_chip *t, const bytes &data, size_t offset, size_t count) {
    for (const std::string &line :
         isp_data_lines(simtest::as_text(data, offset, count), isp_sender::programmer)) {
        EXPECT_EQ(t->send(line + "\r\n"), "");
    }
}

TEST(sim_write_read, a_mismatch_gets_resend_and_the_chip_takes_the_block_again) {
    test_chip t;
    t.isp();
    bytes data = simtest::pattern(1000);
    std::string first_sum = isp_checksum(simtest::as_text(data, 0, 900));
    ASSERT_EQ(t.command(write_command(staging, data.size())), "0\r\n");
    send_lines(&t, data, 0, 900);
    // The data is sound here and the sum is one too high, so the number alone causes the RESEND.
    EXPECT_EQ(t.command(std::to_string(std::stoul(first_sum) + 1)), "RESEND\r\n");
    // A damaged line in the resent block: the sum of what arrived differs.
    bytes damaged = data;
    // Flipping one bit changes the byte, and with it the sum, by 16 up or down, so the right
    // checksum of the sound data cannot match.
    damaged[100] ^= 0x10;
    send_lines(&t, damaged, 0, 900);
    EXPECT_EQ(t.command(first_sum), "RESEND\r\n");
    send_lines(&t, data, 0, 900);
    EXPECT_EQ(t.command(first_sum), "OK\r\n");
    send_lines(&t, data, 900, 100);
    EXPECT_EQ(t.command("x"), "RESEND\r\n") << "a checksum line that is no number";
    send_lines(&t, data, 900, 100);
    EXPECT_EQ(t.command(isp_checksum(simtest::as_text(data, 900, 100))), "OK\r\n");
    EXPECT_EQ(t.chip.phase, SIM_PHASE_COMMAND);
    // Three rejected attempts came before this. The data is right only if each RESEND took the
    // write position back to the start of its block.
    EXPECT_EQ(read_back(&t, staging, data.size()), data);
}

TEST(sim_write_read, read_resends_the_same_block_and_other_answers_end_the_transfer) {
    test_chip t;
    t.isp();
    // Two full blocks, read from the boot ROM because its blocks differ. Cleared RAM would give
    // equal ones, and a repeated block could not be told from the next.
    std::string first = t.command(read_command(0x1FFF0000, 1800));
    std::string block = first.substr(3);
    // The repeat holds the data lines and the checksum but not the status, which is sent once per
    // command.
    EXPECT_EQ(t.send("RESEND\r\n"), block);
    std::string second = t.send("OK\r\n");
    EXPECT_NE(second, block);
    EXPECT_EQ(t.send("RESEND\r\n"), second);
    // An answer that is neither OK nor RESEND ends the transfer silently, and the "?" is not taken
    // as a command either.
    EXPECT_EQ(t.send("?\r\n"), "");
    EXPECT_EQ(t.chip.phase, SIM_PHASE_COMMAND);
    EXPECT_EQ(t.command("J").substr(0, 3), "0\r\n");
}

TEST(sim_write_read, status_checks_of_write_and_read) {
    struct check {
        std::string line;
        const char *status;
    };
    // 13 answers an address that is not a multiple of four, 6 such a count, 14 a range outside the
    // memory the command may use, and 12 a wrong number of arguments. Ranges are judged by their
    // end as well: 32764 + 8 is 4 past the flash. Flash and boot ROM can be read but not written,
    // and a count of 0 succeeds.
    const std::vector<check> cases = {
        {write_command(staging + 2, 4), "13"},
        {write_command(staging, 6), "6"},
        {write_command(0, 4), "14"},
        {write_command(0x10000000 + 8192 - 4, 8), "14"},
        {write_command(0x1FFF0000, 4), "14"},
        {write_command(staging, 0), "0"},
        {"W 268436224", "12"},
        {read_command(2, 4), "13"},
        {read_command(0, 3), "6"},
        {read_command(32768, 4), "14"},
        {read_command(32764, 8), "14"},
        {read_command(0x10002000, 4), "14"},
        {read_command(0x1FFF0000 + 16384 - 4, 4), "0"},
        {read_command(0x1FFF4000, 4), "14"},
        {read_command(0x40000000, 4), "14"},
        {read_command(0, 0), "0"},
        {"R 0 4 4", "12"},
    };
    for (const check &c : cases) {
        test_chip t;
        t.isp();
        std::string reply = t.command(c.line);
        EXPECT_EQ(simtest::lines_of(reply)[0], c.status) << c.line;
        // A final '0' picks out the zero counts among the cases that succeed. A new case that does
        // transfer data needs a count ending in another digit, or it would be expected to send
        // none.
        if (std::string(c.status) != "0" || c.line.back() == '0') {
            EXPECT_EQ(reply, std::string(c.status) + "\r\n") << c.line << ": no data follows";
            EXPECT_EQ(t.chip.phase, SIM_PHASE_COMMAND) << c.line;
        }
    }
}

TEST(sim_write_read, the_first512_bytes_of_flash_read_as_the_boot_rom_vectors) {
    test_chip t;
    t.isp();
    bytes flash = simtest::pattern(1024);
    // Put straight into flash memory, without the ISP's erase and copy commands.
    std::copy(flash.begin(), flash.end(), t.chip.memory.flash.begin());
    bytes rom = read_back(&t, 0x1FFF0000, 512);
    EXPECT_EQ(read_back(&t, 0, 512), rom);
    EXPECT_NE(rom, bytes(flash.begin(), flash.begin() + 512));
    EXPECT_EQ(read_back(&t, 512, 512), bytes(flash.begin() + 512, flash.end()));
    // Covers 508 to 515, four bytes on each side of the boundary at 512, so the source has to
    // change within a single transfer.
    bytes straddling = read_back(&t, 508, 8);
    EXPECT_EQ(bytes(straddling.begin(), straddling.begin() + 4),
              bytes(rom.begin() + 508, rom.end()));
    EXPECT_EQ(bytes(straddling.begin() + 4, straddling.end()),
              bytes(flash.begin() + 512, flash.begin() + 516));
}

// Builds a chip configuration for a part given by name; `name` must be one that sim_part_find
// knows.
sim_chip_config part_config(const char *name) {
    sim_chip_config config;
    sim_chip_config_set_part(&config, sim_part_find(name));
    return config;
}

// The same on every chip and part, but for its stack pointer: 32 bytes below
// the top of the part's RAM, where IAP has its scratch.
TEST(sim_write_read, the_boot_rom_is_the_same_on_every_chip_and_part) {
    test_chip first;
    first.isp();
    test_chip second(part_config("lpc1115"));
    second.isp();
    bytes rom = read_back(&first, 0x1FFF0000, 16384);
    EXPECT_EQ(read_back(&second, 0x1FFF0000, 16384), rom);
    // The first word of a Cortex-M vector table is the initial stack pointer, stored low byte
    // first: 0x10001FE0, 32 below the top at 0x10002000. For the lpc1110 below it is 0x100003E0,
    // 32 below 0x10000400.
    EXPECT_EQ(bytes(rom.begin(), rom.begin() + 4), (bytes{0xE0, 0x1F, 0x00, 0x10}));
    test_chip small(part_config("lpc1110"));
    small.isp();
    bytes small_rom = read_back(&small, 0x1FFF0000, 16384);
    EXPECT_EQ(bytes(small_rom.begin(), small_rom.begin() + 4), (bytes{0xE0, 0x03, 0x00, 0x10}));
    // Skips that first word, the one place where the two ROMs may differ.
    EXPECT_TRUE(std::equal(rom.begin() + 4, rom.end(), small_rom.begin() + 4));
}

TEST(sim_write_read, the_boot_roms_own_ram_holds_its_variables_after_every_reset) {
    sim_chip_config config;
    // With the guard on, the write over the ISP's variables below would crash the chip.
    config.ram_guard = false;
    test_chip t(config);
    t.isp();
    // 224 bytes run from 0x1000017C to 0x1000025B, the ISP's variables; the 288 read next are the
    // stack and scratch at the top of RAM.
    bytes variables = read_back(&t, 0x1000017C, 224);
    bytes stack = read_back(&t, 0x10002000 - 288, 288);
    EXPECT_NE(variables, bytes(224, 0));
    EXPECT_NE(stack, bytes(288, 0));
    EXPECT_EQ(read_back(&t, 0x10000300, 64), bytes(64, 0)) << "the rest of RAM starts cleared";
    // 900 bytes from the start of RAM reach 0x10000383 and so cover the variables completely.
    // Finding them as before after the reset means that the reset wrote them anew.
    ASSERT_EQ(t.command(write_command(0x10000000, 900)), "0\r\n");
    ASSERT_EQ(simtest::send_blocks(&t, bytes(900, 0x55)).back(), "OK\r\n");
    t.reset();
    t.synchronize();
    EXPECT_EQ(read_back(&t, 0x1000017C, 224), variables);
    EXPECT_EQ(read_back(&t, 0x10000000, 4), bytes(4, 0x55)) << "user RAM survives a reset";
    test_chip other;
    other.isp();
    EXPECT_EQ(read_back(&other, 0x1000017C, 224), variables) << "the same on every chip";
}

// One write and its outcome. `crash_at` is the lowest guarded address that the write touches,
// which can lie well above `address`.
struct guard_case {
    uint32_t address;
    size_t count;
    uint32_t crash_at; // 0 when the write must succeed
};

TEST(sim_write_guard, a_write_into_the_boot_roms_ram_crashes_the_chip) {
    // The cases stop just short of each guarded area or just enter it. 380 is 0x17C, so the first
    // write ends right below the variables, and 384 takes in their first word. On the upper side,
    // 0x10001EDC + 4 ends at 0x10001EE0, where the stack area starts, and 8 bytes cross into it.
    const std::vector<guard_case> cases = {
        {0x10000000, 380, 0},
        {0x10000000, 384, 0x1000017C},
        {0x10000000, 900, 0x1000017C},
        {0x10000258, 4, 0x10000258},
        {0x1000025C, 4, 0},
        {0x10001EDC, 4, 0},
        {0x10001EDC, 8, 0x10001EE0},
        {0x10001FFC, 4, 0x10001FFC},
    };
    for (const guard_case &c : cases) {
        test_chip t;
        t.isp();
        bytes data = simtest::pattern(c.count);
        // The command is accepted even when its range reaches a guarded area; the crash shows in
        // the missing answer to the checksum.
        ASSERT_EQ(t.command(write_command(c.address, c.count)), "0\r\n");
        std::vector<std::string> answers = simtest::send_blocks(&t, data, false);
        std::string state = sim_chip_state(&t.chip);
        if (c.crash_at == 0) {
            EXPECT_EQ(t.chip.mode, SIM_MODE_ISP) << state;
            EXPECT_EQ(answers.back(), "OK\r\n");
            continue;
        }
        char reason[80];
        std::snprintf(reason, sizeof reason, "reason W overwrote the boot ROM's RAM at 0x%08X\n",
                      c.crash_at);
        EXPECT_EQ(t.chip.mode, SIM_MODE_CRASHED);
        EXPECT_NE(state.find("state crashed\n"), std::string::npos) << state;
        EXPECT_NE(state.find(reason), std::string::npos) << state;
        EXPECT_EQ(answers.back(), "") << "a crashed chip answers nothing";
        EXPECT_EQ(t.command("J"), "");
        EXPECT_EQ(t.send("?"), "");
        // Needed before the "?" can be answered: a crashed chip ignores its serial line until a
        // reset.
        t.reset();
        EXPECT_EQ(t.send("?"), "Synchronized\r\n") << "a reset revives it";
    }
}

// The LPC1110 has 1 KB of RAM: the ISP's variables at 0x1000017C to
// 0x1000025B, the ROM's stack and IAP's scratch in its top 288 bytes from
// 0x100002E0. Free for "W": 0x10000000 to 0x1000017B, 0x1000025C to
// 0x100002DF. Staging a copy unit at 0x10000300 reaches the ROM's stack.
TEST(sim_write_guard, on_the_lpc1110_the_rom_owns_the_top_of_its_one_kilobyte) {
    // 0x1000025C + 132 is 0x100002E0, so that write fills the gap between variables and stack
    // exactly.
    const std::vector<guard_case> cases = {
        {0x10000000, 256, 0},        {0x10000000, 380, 0},          {0x1000025C, 132, 0},
        {0x100002DC, 8, 0x100002E0}, {0x10000300, 256, 0x10000300}, {0x100003FC, 4, 0x100003FC},
    };
    for (const guard_case &c : cases) {
        SCOPED_TRACE(c.address);
        test_chip t(part_config("lpc1110"));
        t.isp();
        ASSERT_EQ(t.command(write_command(c.address, c.count)), "0\r\n");
        // The anomaly is counted at the W itself, before any data. send_blocks takes its own count
        // afterwards, so its check that nothing was added still holds.
        EXPECT_EQ(t.chip.anomalies.count, c.crash_at == 0 ? 0u : 1u) << t.anomalies();
        simtest::send_blocks(&t, simtest::pattern(c.count), false);
        EXPECT_EQ(t.chip.mode, c.crash_at == 0 ? SIM_MODE_ISP : SIM_MODE_CRASHED)
            << sim_chip_state(&t.chip);
    }
    // Its one sector programs from a copy unit staged at the start of RAM.
    test_chip t(part_config("lpc1110"));
    t.isp();
    bytes data = simtest::pattern(256);
    ASSERT_EQ(t.command(write_command(0x10000000, 256)), "0\r\n");
    simtest::send_blocks(&t, data);
    ASSERT_EQ(t.command("U 23130"), "0\r\n");
    EXPECT_EQ(t.command("P 0 0"), "0\r\n");
    EXPECT_EQ(t.command("E 0 0"), "0\r\n");
    // The erase uses up the preparation of the sector, so the copy needs a second P.
    EXPECT_EQ(t.command("P 0 0"), "0\r\n");
    EXPECT_EQ(t.command("C 0 268435456 256"), "0\r\n");
    // Compared in flash memory directly, because an R from address 0 would return the boot ROM's
    // vectors instead.
    EXPECT_EQ(bytes(t.chip.memory.flash.begin(), t.chip.memory.flash.begin() + 256), data);
    EXPECT_EQ(t.command("P 1 1"), "7\r\n") << "one 4 KB sector only";
    EXPECT_EQ(t.anomalies(), "anomalies 0\n");
}

TEST(sim_write_guard, can_be_turned_off) {
    sim_chip_config config;
    config.ram_guard = false;
    test_chip t(config);
    t.isp();
    // As large as the whole RAM, so it overwrites the ISP's variables and the ROM's stack as well.
    // It takes ten blocks, the last with 92 bytes.
    bytes data = simtest::pattern(8192);
    ASSERT_EQ(t.command(write_command(0x10000000, data.size())), "0\r\n");
    std::vector<std::string> answers = simtest::send_blocks(&t, data);
    EXPECT_EQ(answers.back(), "OK\r\n");
    // The full comparison also shows that the chip itself writes nothing into RAM during the
    // transfer.
    EXPECT_EQ(t.chip.memory.ram, data);
}

} // namespace
