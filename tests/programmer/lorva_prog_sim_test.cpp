// Runs the built program against the built simulated chip, as a user would
// against a board, and checks what ends up in the chip's flash and in files.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex_reader.h"
#include "tests/support/end_to_end.h"
#include "tests/support/process_runner.h"
#include "tests/support/scoped_image.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string end_of_file = ":00000001FF\n";

// The bytes an Intel HEX file holds from address on, count of them.
std::string hex_file_bytes(const std::string &path, uint32_t address, uint32_t count) {
    uint32_t low = 0;
    std::string bytes;
    EXPECT_TRUE(read_hex_file(path, &low, &bytes)) << path;
    EXPECT_EQ(low, address);
    EXPECT_EQ(bytes.size(), count);
    return bytes;
}

// A run with the chip as witness; `known` names the kind of anomaly the run
// is known to leave.
process_result run_on(const sim_device &chip, const std::vector<std::string> &words,
                      const char *known = nullptr) {
    const process_result result = run_lorva_prog(chip, words, known);
    EXPECT_FALSE(result.timed_out) << quoted_arguments(words);
    return result;
}

class against_sim : public testing::Test {
  protected:
    temp_dir folder;
    const std::string flash = folder.file("flash.bin");
    const std::string state = folder.file("state.txt");
    const std::string image = folder.file("image.hex");
    const std::string out = folder.file("out.hex");
};

TEST_F(against_sim, info_shows_what_the_chip_answers) {
    const std::string lpc1114 = "Part: 2540102b (LPC1114FHN33/301,LPC1114FHN33/302,"
                                "LPC1114FHI33/302,LPC1114FBD48/301,LPC1114FBD48/302,"
                                "LPC11D14FBD100/302)\n";
    const struct {
        const char *name;
        std::vector<std::string> options;
        int status;
        std::vector<std::string> shown; // in this order
        const char *not_shown;
    } cases[] = {
        // The boot ROM sends the minor number first; the first word of the
        // unique ID is above the largest signed 32-bit value.
        {"a known part",
         {"--boot-version", "2.9", "--uid", "3735928559,1,2,3"},
         0,
         {lpc1114, "Boot code version: 2.9\n", "UART ISP UID: 0xdeadbeef\n"},
         nullptr},
        {"an unknown part",
         {"--part-id", "0x12345678"},
         0,
         {"Part: 12345678 (Unknown)\n\n", "Boot code version: 1.7\n", "UART ISP UID: 0x"},
         nullptr},
        {"a refused K",
         {"--fault", "refuse=1@K"},
         1,
         {lpc1114, "Error: lpc_send_command(K) error status='1' INVALID_COMMAND (1).\n"},
         "UART ISP UID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--fast"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        sim_device chip(options);
        const process_result result = run_on(chip, {"-info"});
        EXPECT_EQ(result.status, c.status);
        size_t at = 0;
        for (const std::string &text : c.shown) {
            at = result.out.find(text, at);
            ASSERT_NE(at, std::string::npos) << text << " in\n" << result.out;
        }
        if (c.not_shown != nullptr) {
            EXPECT_EQ(result.out.find(c.not_shown), std::string::npos) << result.out;
        }
    }
}

TEST_F(against_sim, run_starts_the_code_only_after_the_unlock) {
    const struct {
        const char *name;
        std::vector<std::string> faults;
        int status;
        bool go_sent;
        const char *state; // the chip's state afterwards
    } cases[] = {
        {"accepted", {}, 0, true, "state running\n"},
        {"unlock refused", {"--fault", "refuse=16@U"}, 1, false, "state isp\n"},
        {"go refused", {"--fault", "refuse=13@G"}, 1, true, "state isp\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--fast", "--state", state};
        options.insert(options.end(), c.faults.begin(), c.faults.end());
        sim_device chip(options);
        const process_result result = run_on(chip, {"-run", "512"});
        EXPECT_EQ(result.status, c.status) << result.out;
        EXPECT_EQ(result.out.find("command='G 512 T'") != std::string::npos, c.go_sent)
            << result.out;
        EXPECT_EQ(read_file(state).rfind(c.state, 0), 0u) << read_file(state);
    }
}

TEST_F(against_sim, write_lands_byte_for_byte_at_flash_address_0) {
    const struct {
        uint32_t address;
        size_t length;
        size_t copied; // C copies whole 256-byte blocks of RAM
    } cases[] = {
        {0, 64, 256},
        {0x1000, 128, 256}, // the image's address decides nothing
        {0, 256, 256},
        {0, 380, 512}, // the most that fits below the boot ROM's RAM
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::remove(flash.c_str());
        const std::string bytes = random_bytes(c.length, static_cast<uint32_t>(c.length));
        ASSERT_TRUE(write_hex_file(image, c.address, bytes));
        sim_device chip({"--fast", "--flash", flash});
        const process_result result = run_on(chip, {"-write", image});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(chip.stop(), 0);
        const std::string saved = read_file(flash);
        ASSERT_EQ(saved.size(), 32768u);
        EXPECT_TRUE(saved.substr(0, c.length) == bytes);
        EXPECT_TRUE(erased(saved.substr(c.copied)));
    }
}

TEST_F(against_sim, read_gives_back_the_flash_contents_as_intel_hex) {
    const std::string contents = random_bytes(32768, 3);
    for (const auto &[address, count] :
         {std::pair<uint32_t, uint32_t>{512, 2000}, {0x7000, 4096}, {0x1ff0, 48}}) {
        SCOPED_TRACE(address);
        folder.write_file("flash.bin", contents);
        sim_device chip({"--fast", "--flash", flash});
        const process_result result =
            run_on(chip, {"-read", std::to_string(address), std::to_string(count), out});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(hex_file_bytes(out, address, count) == contents.substr(address, count));
        EXPECT_EQ(folder.names(), (std::vector<std::string>{"flash.bin", "out.hex"}));
    }
}

TEST_F(against_sim, read_of_a_chip_that_fails_the_handshake_leaves_an_empty_hex_file) {
    sim_device chip({"--fast", "--fault", "wrong@sync1"});
    const process_result result = run_on(chip, {"-read", "0", "64", out});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Error: Cannot synchronize.  Try resetting chip.\n"),
              std::string::npos);
    EXPECT_EQ(read_file(out), end_of_file);
}

TEST_F(against_sim, write_beyond_what_ram_staging_allows_fails) {
    // 512 bytes reach the boot ROM's own RAM at 0x1000017C: the chip crashes.
    ASSERT_TRUE(write_hex_file(image, 0, random_bytes(512, 5)));
    sim_device chip({"--fast", "--flash", flash, "--state", state});
    const process_result result = run_on(chip, {"-write", image});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find(
                  "Error: No answer to the checksum for the block at 0x00000000 (timed out)\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(read_file(state).rfind("state crashed\n", 0), 0u);
    chip.stop();
    EXPECT_TRUE(erased(read_file(flash)));
}

// Known anomaly: -write stages its image at 0x10000000 whatever its length, so
// beyond 380 bytes it overwrites the boot ROM's RAM, which crashes a real
// chip. With the chip's guard off these runs test the transfer itself, and
// the witness is told to expect that one anomaly.
constexpr const char *write_over_rom_ram = "rom_ram";

TEST_F(against_sim, write_of_900_bytes_and_more_goes_through_with_the_ram_guard_off) {
    const struct {
        const char *part;
        size_t length;
        int status;
        const char *last_line;
    } cases[] = {
        {"lpc1114", 904, 0, "buffer='0'  CMD_SUCCESS (0)\n"},
        // 1800 bytes make 8 blocks of 256: no copy size the chip knows.
        {"lpc1114", 1800, 1,
         "Error: lpc_send_command(C 0 268435456 2048) error status='6' COUNT_ERROR (6).\n"},
        // "P 0 15" names 16 sectors of 4 KB: more than 32 KB of flash has.
        {"lpc1114", 4096, 1,
         "Error: lpc_send_command(P 0 15) error status='7' INVALID_SECTOR (7).\n"},
        {"lpc1115", 4096, 0, "buffer='0'  CMD_SUCCESS (0)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.length));
        std::remove(flash.c_str());
        const std::string bytes = random_bytes(c.length, 11);
        ASSERT_TRUE(write_hex_file(image, 0, bytes));
        sim_device chip({"--fast", "--no-ram-guard", "--part", c.part, "--flash", flash});
        const process_result result = run_on(chip, {"-write", image}, write_over_rom_ram);
        EXPECT_EQ(result.status, c.status);
        const std::string last = c.last_line;
        const std::string hint = c.status == 0 ? "" : "  -write programs at most 380 bytes";
        const size_t at = result.out.rfind(last);
        ASSERT_NE(at, std::string::npos) << result.out;
        EXPECT_EQ(result.out.substr(at + last.size(), hint.size()), hint);
        chip.stop();
        const std::string saved = read_file(flash);
        EXPECT_TRUE(saved.substr(0, c.length) ==
                    (c.status == 0 ? bytes : std::string(c.length, '\xff')));
    }
}

TEST_F(against_sim, damaged_blocks_are_sent_again_or_the_command_fails_naming_the_block) {
    const std::string contents = random_bytes(32768, 9);
    const std::string bytes = random_bytes(904, 13);
    ASSERT_TRUE(write_hex_file(image, 0, bytes));
    const struct {
        const char *fault;
        std::vector<std::string> words;
        int status;
        const char *message;
        size_t intact; // leading bytes that must have arrived right
    } cases[] = {
        {"damage@wdata#2", {"-write", image}, 0, "Received: RESEND\r\n", 904},
        {"damage@wdata*",
         {"-write", image},
         1,
         "Error: Checksum not accepted after 3 retries for the block at 0x00000000\n",
         0},
        {"damage@rdata#2", {"-read", "512", "2000", out}, 0, "Error: Checksum failure ", 2000},
        {"damage@rdata*",
         {"-read", "512", "2000", out},
         1,
         "Error: Checksum failure limit reached for the block at 0x00000200\n",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Flash to write starts erased; flash to read holds the contents.
        folder.write_file("flash.bin", c.words[0] == "-write" ? "" : contents);
        sim_device chip({"--fast", "--no-ram-guard", "--flash", flash, "--fault", c.fault});
        const process_result result = run_on(chip, c.words, write_over_rom_ram);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
        chip.stop();
        if (c.words[0] == "-write") {
            EXPECT_TRUE(read_file(flash).substr(0, c.intact) == bytes.substr(0, c.intact));
            continue;
        }
        scoped_image read_back;
        ASSERT_EQ(read_hex(out.c_str(), &read_back), 0);
        std::string received;
        for (uint32_t address = 512; address < 512 + c.intact; ++address) {
            received += static_cast<char>(image_read_byte(&read_back, address));
        }
        EXPECT_TRUE(received == contents.substr(512, c.intact));
    }
}

TEST_F(against_sim, a_read_ended_by_a_signal_leaves_the_old_file_and_no_temporary_one) {
    folder.write_file("out.hex", "old\n");
    // At 9600 baud the chip takes seconds to send 8000 bytes.
    sim_device chip({"--flash", flash});
    const std::string log = folder.file("log.txt");
    const std::string script =
        "\"$0\" -lpc -port \"$1\" -baud 9600 -read 512 8000 \"$2\" > \"$3\" & pid=$!\n"
        "i=0\n"
        "while ! grep -q \"command='R\" \"$3\" && [ $i -lt 3000 ]; do i=$((i+1)); sleep 0.01; "
        "done\n"
        "kill -TERM $pid\n"
        "wait $pid\n"
        "echo $?\n";
    const process_result result =
        run_process("/bin/sh", {"-c", script, lorva_prog_path, chip.path(), out, log});
    EXPECT_FALSE(result.timed_out);
    if (result.out == "143\n") {
        EXPECT_EQ(read_file(out), "old\n");
    } else {
        // The read beat the signal: then the file must be whole.
        const std::string text = read_file(out);
        EXPECT_EQ(text.substr(text.size() - end_of_file.size()), end_of_file);
    }
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"flash.bin", "log.txt", "out.hex"}));
}

TEST_F(against_sim, a_file_that_cannot_be_written_whole_is_left_as_it_was) {
    folder.write_file("out.hex", "old\n");
    folder.write_file("flash.bin", random_bytes(32768, 19));
    sim_device chip({"--fast", "--flash", flash});
    // A file size limit of a few blocks: the HEX text of 2000 bytes exceeds it.
    const std::string script = "ulimit -f 4; trap '' XFSZ; exec \"$0\" -lpc -port \"$1\" -read "
                               "512 2000 \"$2\"";
    const process_result result =
        run_process("/bin/sh", {"-c", script, lorva_prog_path, chip.path(), out});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Error: Cannot write output file " + out + "\n  File too large\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(read_file(out), "old\n");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"flash.bin", "out.hex"}));
}

} // namespace
