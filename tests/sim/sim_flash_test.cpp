// Flash commands: prepare, erase, copy with NOR-flash programming, blank
// check and compare, with their status codes and busy times.
#include "sim_test_support.h"

using simtest::bytes;
using simtest::test_chip;

namespace {

constexpr uint32_t staging = 0x10000300;
// Commands take their numbers in decimal, so the address is also kept as text: 0x10000300 becomes
// "268436224".
const std::string staging_text = std::to_string(staging);

// An unlocked chip in ISP mode with `data` staged in RAM at STAGING.
void stage(test_chip *t, const bytes &data) {
    // W answers with its status before any data is sent, so that reply is checked first. A failed
    // ASSERT leaves only this function; the calling test runs on.
    ASSERT_EQ(t->command("W " + staging_text + " " + std::to_string(data.size())), "0\r\n");
    ASSERT_EQ(simtest::send_blocks(t, data).back(), "OK\r\n");
}

// EXPECT is used here because ASSERT does not compile in a function that returns a value. Without
// the U command a copy is refused with 15, as copy_statuses shows.
test_chip *unlocked(test_chip *t) {
    t->isp();
    EXPECT_EQ(t->command("U 23130"), "0\r\n");
    return t;
}

std::string copy_command(uint32_t flash, uint32_t ram, uint32_t count) {
    return "C " + std::to_string(flash) + " " + std::to_string(ram) + " " + std::to_string(count);
}

TEST(sim_flash, prepare_and_erase_statuses) {
    struct step {
        const char *line;
        const char *reply;
    };
    // "E 7 8" and "E 2 1" expect 7 although nothing was prepared, so the range is judged before
    // the preparation. "E 0 1" after "P 0 0" gets 9 because one unprepared sector is enough to
    // refuse the whole range. After "P 1 2", erasing sector 1 alone also drops the preparation of
    // sector 2.
    const std::vector<std::vector<step>> scripts = {
        {{"P 0 7", "0\r\n"}, {"E 0 7", "0\r\n"}},
        {{"P 0 8", "7\r\n"}},
        {{"P 3 2", "7\r\n"}},
        {{"P 0", "12\r\n"}},
        {{"P 0 x", "12\r\n"}},
        {{"E 0 0", "9\r\n"}},
        {{"P 0 0", "0\r\n"}, {"E 0 1", "9\r\n"}},
        {{"P 1 2", "0\r\n"}, {"E 1 1", "0\r\n"}, {"E 2 2", "9\r\n"}},
        {{"E 7 8", "7\r\n"}},
        {{"E 2 1", "7\r\n"}},
    };
    for (const std::vector<step> &script : scripts) {
        // A new chip for each script keeps one script's preparation from turning another's
        // expected 9 into 0.
        test_chip t;
        unlocked(&t);
        for (const step &s : script) {
            EXPECT_EQ(t.command(s.line), s.reply) << s.line;
        }
    }
}

TEST(sim_flash, copy_statuses) {
    struct check {
        std::string line;
        const char *reply;
    };
    // 32768 - 256 is a valid start, but 512 bytes from there end at 33024, past the 32768 bytes of
    // flash. The source at 0x10002000 - 128 likewise runs 128 bytes past the end of RAM. 4096 -
    // 256 with 512 bytes is accepted: the start must be a multiple of 256, not of the count, and a
    // copy may cross a sector boundary.
    const std::vector<check> cases = {
        {copy_command(4096, staging, 256), "0\r\n"},
        {copy_command(4096 + 128, staging, 256), "3\r\n"},
        {copy_command(32768, staging, 256), "5\r\n"},
        {copy_command(32768 - 256, staging, 512), "5\r\n"},
        {copy_command(4096, staging + 2, 256), "2\r\n"},
        {copy_command(4096, 0x10002000 - 128, 256), "4\r\n"},
        {copy_command(4096, 0, 256), "4\r\n"},
        {copy_command(4096, staging, 128), "6\r\n"},
        {copy_command(4096, staging, 2048), "6\r\n"},
        {copy_command(4096, staging, 0), "6\r\n"},
        {copy_command(4096 - 256, staging, 512), "0\r\n"},
        {"C 4096 " + staging_text, "12\r\n"},
    };
    for (const check &c : cases) {
        test_chip t;
        unlocked(&t);
        // With all eight sectors prepared, no case can end in 9 and hide the status it is meant to
        // show.
        ASSERT_EQ(t.command("P 0 7"), "0\r\n");
        EXPECT_EQ(t.command(c.line), c.reply) << c.line;
    }
    test_chip locked;
    locked.isp();
    // P succeeds on a locked chip; the lock shows only at the copy.
    ASSERT_EQ(locked.command("P 0 7"), "0\r\n");
    EXPECT_EQ(locked.command(copy_command(4096, staging, 256)), "15\r\n");
    test_chip unprepared;
    unlocked(&unprepared);
    // The copy covers 3840 to 4351 and sector 1 starts at 4096, so preparing sector 0 alone is not
    // enough.
    ASSERT_EQ(unprepared.command("P 0 0"), "0\r\n");
    EXPECT_EQ(unprepared.command(copy_command(4096 - 256, staging, 512)), "9\r\n")
        << "the copy reaches into sector 1";
}

TEST(sim_flash, copy_programs_like_nor_flash_and_only_erase_restores_ones) {
    test_chip t;
    unlocked(&t);
    bytes first = simtest::pattern(1024, 1);
    bytes second = simtest::pattern(1024, 2);
    bytes anded(1024);
    for (size_t i = 0; i < anded.size(); i++) {
        // Programming can turn a 1 bit into 0 but not back: 0xF0 written over 0x3C leaves 0x30.
        anded[i] = first[i] & second[i];
    }
    // Returns a copy of 1024 bytes, so each comparison sees the flash as it is at that moment.
    auto flash_at = [&](uint32_t offset) {
        return bytes(t.chip.memory.flash.begin() + offset,
                     t.chip.memory.flash.begin() + offset + 1024);
    };
    stage(&t, first);
    ASSERT_EQ(t.command("P 2 2"), "0\r\n");
    ASSERT_EQ(t.command(copy_command(8192, staging, 1024)), "0\r\n");
    EXPECT_EQ(flash_at(8192), first);
    stage(&t, second);
    ASSERT_EQ(t.command("P 2 2"), "0\r\n");
    ASSERT_EQ(t.command(copy_command(8192, staging, 1024)), "0\r\n");
    EXPECT_EQ(flash_at(8192), anded) << "programming over old data ANDs it";
    ASSERT_EQ(t.command("P 2 2"), "0\r\n");
    ASSERT_EQ(t.command("E 2 2"), "0\r\n");
    EXPECT_EQ(flash_at(8192), bytes(1024, 0xFF));
    // Nothing is staged again: `second` is still in RAM, untouched by the copy and the erase. Only
    // the preparation has to be renewed.
    ASSERT_EQ(t.command("P 2 2"), "0\r\n");
    ASSERT_EQ(t.command(copy_command(8192, staging, 1024)), "0\r\n");
    EXPECT_EQ(flash_at(8192), second);
    EXPECT_EQ(flash_at(4096), bytes(1024, 0xFF)) << "nothing outside the copy changes";
}

TEST(sim_flash, no_sector_stays_prepared_after_a_successful_copy_or_erase) {
    test_chip t;
    unlocked(&t);
    stage(&t, simtest::pattern(256));
    ASSERT_EQ(t.command("P 0 7"), "0\r\n");
    ASSERT_EQ(t.command(copy_command(4096, staging, 256)), "0\r\n");
    // The copy wrote to sector 1 only, yet sectors 2 and 3 have lost their preparation too.
    EXPECT_EQ(t.command(copy_command(8192, staging, 256)), "9\r\n");
    EXPECT_EQ(t.command("E 3 3"), "9\r\n");
    ASSERT_EQ(t.command("P 0 7"), "0\r\n");
    ASSERT_EQ(t.command("E 5 5"), "0\r\n");
    EXPECT_EQ(t.command("E 6 6"), "9\r\n");
    EXPECT_EQ(t.command(copy_command(8192, staging, 256)), "9\r\n");
    ASSERT_EQ(t.command("P 2 2"), "0\r\n");
    EXPECT_EQ(t.command(copy_command(8192, staging, 100)), "6\r\n");
    EXPECT_EQ(t.command(copy_command(8192, staging, 256)), "0\r\n")
        << "a refused copy leaves the preparation";
}

TEST(sim_flash, erase_and_programming_report_their_busy_times_and_count_as_flash_changes) {
    test_chip t;
    unlocked(&t);
    stage(&t, simtest::pattern(4096));
    // Taken after staging, so that only the commands below count.
    uint64_t changes = t.chip.flash_changes;
    ASSERT_EQ(t.command("P 0 7"), "0\r\n");
    // One erase time per command, whether it erases one sector or eight.
    ASSERT_EQ(t.command("E 0 7"), "0\r\n");
    EXPECT_EQ(t.delays, std::vector<uint32_t>{100000});
    ASSERT_EQ(t.command("P 3 3"), "0\r\n");
    ASSERT_EQ(t.command("E 3 3"), "0\r\n");
    // The list holds the delays of the latest command, not a running total: a second erase still
    // leaves one entry, and the P further down leaves none.
    EXPECT_EQ(t.delays, std::vector<uint32_t>{100000});
    ASSERT_EQ(t.command("P 1 1"), "0\r\n");
    ASSERT_EQ(t.command(copy_command(4096, staging, 4096)), "0\r\n");
    // 4096 bytes are sixteen times 256, which makes 1000 for each 256 bytes.
    EXPECT_EQ(t.delays, std::vector<uint32_t>{16000});
    ASSERT_EQ(t.command("P 1 1"), "0\r\n");
    EXPECT_TRUE(t.delays.empty());
    // Two erases and one copy make three; the P commands add nothing.
    EXPECT_EQ(t.chip.flash_changes, changes + 3);
}

TEST(sim_flash, blank_check_reports_the_first_word_that_is_not_erased) {
    test_chip t;
    unlocked(&t);
    EXPECT_EQ(t.command("I 0 7"), "0\r\n");
    t.put_flash_word(4096 + 12, 0x12345678);
    t.put_flash_word(4096 + 40, 0);
    EXPECT_EQ(t.command("I 0 0"), "0\r\n");
    // The offset counts from the start of the first sector named, not from address 0. The same
    // word at 4108 is therefore 12 for "I 1 7" and 4108 for "I 0 7". Its value comes back in
    // decimal: 0x12345678 is 305419896.
    EXPECT_EQ(t.command("I 1 7"), "8\r\n12\r\n305419896\r\n");
    EXPECT_EQ(t.command("I 0 7"), "8\r\n4108\r\n305419896\r\n");
    EXPECT_EQ(t.command("I 2 7"), "0\r\n");
    EXPECT_EQ(t.command("I 0 8"), "7\r\n");
    EXPECT_EQ(t.command("I 3 1"), "7\r\n");
    EXPECT_EQ(t.command("I 0"), "12\r\n");
}

TEST(sim_flash, compare_sees_the_remapped_vectors_and_reports_the_first_difference) {
    test_chip t;
    unlocked(&t);
    bytes data = simtest::pattern(1024);
    // The pattern goes straight into the flash array, so flash and staged RAM agree from the
    // start.
    std::copy(data.begin(), data.end(), t.chip.memory.flash.begin());
    stage(&t, data);
    // Addresses 0 to 511 read as the memory at 0x1FFF0000, not as flash. Comparing address 0 with
    // the staged pattern thus differs at offset 0. From 256 the remapped bytes match for 256 more,
    // then flash shows at 512, hence offset 256.
    const std::vector<std::pair<std::string, const char *>> cases = {
        {"M 512 " + std::to_string(staging + 512) + " 512", "0\r\n"},
        {"M 0 " + std::to_string(0x1FFF0000) + " 512", "0\r\n"},
        {"M 0 " + staging_text + " 1024", "10\r\n0\r\n"},
        {"M 256 " + std::to_string(0x1FFF0000 + 256) + " 512", "10\r\n256\r\n"},
        {"M 2 " + staging_text + " 4", "13\r\n"},
        {"M 0 " + std::to_string(staging + 2) + " 4", "13\r\n"},
        {"M 512 " + staging_text + " 6", "6\r\n"},
        {"M 32764 " + staging_text + " 8", "14\r\n"},
        {"M 512 " + staging_text, "12\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(t.command(c.first), c.second) << c.first;
    }
    // This repeats the first case, which matched. Byte 600 lies 88 bytes after the start at 512.
    t.chip.memory.flash[600] ^= 1;
    EXPECT_EQ(t.command("M 512 " + std::to_string(staging + 512) + " 512"), "10\r\n88\r\n");
}

TEST(sim_flash, sector_counts_follow_the_part) {
    for (const char *name : {"lpc1111", "lpc1114", "lpc1115"}) {
        const sim_part *part = sim_part_find(name);
        sim_chip_config config;
        sim_chip_config_set_part(&config, part);
        test_chip t(config);
        unlocked(&t);
        uint32_t last = part->flash_size / 4096 - 1;
        EXPECT_EQ(t.command("P 0 " + std::to_string(last)), "0\r\n") << name;
        // The refused P leaves the earlier preparation in place, which the erase below relies on.
        EXPECT_EQ(t.command("P 0 " + std::to_string(last + 1)), "7\r\n") << name;
        EXPECT_EQ(t.command("E 0 " + std::to_string(last)), "0\r\n") << name;
        uint32_t ram_end = 0x10000000 + part->ram_size;
        // Only the status is compared, because the data line depends on what the RAM holds.
        EXPECT_EQ(t.command("R " + std::to_string(ram_end - 4) + " 4").substr(0, 3), "0\r\n");
        // Acknowledges the data, so that the next line is taken as a command.
        t.send("OK\r\n");
        EXPECT_EQ(t.command("R " + std::to_string(ram_end) + " 4"), "14\r\n") << name;
    }
}

} // namespace
