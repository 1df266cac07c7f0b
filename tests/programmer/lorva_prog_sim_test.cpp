// Runs the built program against the built simulated chip, as a user would
// against a board, and checks what ends up in the chip's flash and in files.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex_reader.h"
#include "tests/support/end_to_end.h"
#include "tests/support/isp_script.h"
#include "tests/support/process_runner.h"
#include "tests/support/scoped_image.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thumb_routines.h"

namespace {

// Starts a simulated chip on files in a temporary folder, runs the program against it, and
// compares output text, exit status and files with fixed expectations. The flash file is prepared
// before sim_device is built and read back after chip.stop(), while the state file is read with
// the chip still up. Runs go through run_on_chip, whose optional third argument names an anomaly
// to expect, except in the last two tests, which need a shell to send a signal or set a file size
// limit. Rows of a table share one folder, so a row sees what the one before left unless the loop
// resets it.
const std::string end_of_file = ":00000001FF\n";

// The bytes an Intel HEX file holds from address on, count of them.
std::string hex_file_bytes(const std::string &path, uint32_t address, uint32_t count) {
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and do
    // not compile in a function that returns a string. After a failure the function still returns
    // the bytes it has, and the caller goes on to compare them.
    uint32_t low = 0;
    std::string bytes;
    EXPECT_TRUE(read_hex_file(path, &low, &bytes)) << path;
    EXPECT_EQ(low, address);
    EXPECT_EQ(bytes.size(), count);
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so a test begins with a folder of its own.
// The strings are paths, not open files: folder.file() creates nothing, which is why the tests
// that list folder.names() do not find state.txt or image.hex there.
class against_sim : public testing::Test {
  protected:
    // Has to stay the first member: members are initialised in the order of their declaration, and
    // the four paths below call folder.file() while they are built.
    temp_dir folder;
    const std::string flash = folder.file("flash.bin");
    const std::string state = folder.file("state.txt");
    const std::string image = folder.file("image.hex");
    const std::string out = folder.file("out.hex");
};

// Takes the digits in pairs, so "E01F" gives the two bytes 0xE0 and 0x1F. The loop tests digit[0]
// before digit[1], so it stops at the terminator without reading past it and drops a last digit
// that has no partner. std::stoi throws if it can read no number from a pair.
std::string bytes_of(const char *hex) {
    std::string bytes;
    for (const char *digit = hex; digit[0] != '\0' && digit[1] != '\0'; digit += 2) {
        bytes += static_cast<char>(std::stoi(std::string(digit, 2), nullptr, 16));
    }
    return bytes;
}

// The trace and the fixed error line of a command that the chip refuses.
std::string refused(const std::string &command, int code, const std::string &name) {
    // The status appears twice in slightly different shapes, so the two cannot share one string.
    // For "R 512 18", 6 and COUNT_ERROR the trace has buffer='6' with two spaces before
    // COUNT_ERROR (6), and the error line has status='6' with one space.
    const std::string status =
        "'" + std::to_string(code) + "'  " + name + " (" + std::to_string(code) + ")";
    return "lpc_send_command command='" + command + "'\nbuffer=" + status +
           "\nError: lpc_send_command(" + command + ") error status='" + std::to_string(code) +
           "' " + name + " (" + std::to_string(code) + ").\n";
}

// One run against a fresh simulated chip: all of standard output after the
// banner, and all of standard error.
struct output_case {
    const char *name;
    std::vector<std::string> chip; // lorva_sim options besides --fast and --flash
    // Arguments for the program. The list may be empty, as in the last row, so the loop tests for
    // that before it looks at words[0].
    std::vector<std::string> words;
    std::string out;
    std::string err;
    int status;
};

// Known anomaly: -write erases nothing before its copy, so on flash that holds
// data it programs over flash that is not erased; a real chip then holds
// neither the old bytes nor the new ones.
constexpr const char *write_over_data = "unerased";

// The lines of every path of -info, -run, -read and -write are fixed: a script
// may compare them word for word. What the program adds is on standard error.
TEST_F(against_sim, prints_exactly_the_fixed_lines_on_standard_output) {
    // 32768 bytes fill the flash of the default simulated chip, so a read inside it has known
    // contents to compare with, and -write meets flash that already holds data.
    const std::string contents = random_bytes(32768, 3);
    const std::string fixtures = LORVA_SOURCE_DIR "/tests/fixtures/firmware/";
    const std::string elf = fixtures + "firmware.elf";
    // The 344 bytes of .text start at 0xC0, right after the 192 bytes of .vectors, and end at 192
    // + 344 - 1 = 535, which is the 0x0217 in the expected "Loaded ELF" line. They alone are
    // expected in the transfer: the W command of that row has a count of 344.
    const std::string text = read_file(fixtures + "firmware.bin").substr(0xC0, 344);
    const std::string abcd = folder.file("abcd.hex");
    const std::string odd = folder.file("odd.hex");
    ASSERT_TRUE(write_hex_file(abcd, 0, "abcd"));
    // Three bytes, from 0x0000 to 0x0002, are no multiple of 4. -write turns them down before it
    // talks to the chip, so the expected output of that row holds no handshake.
    ASSERT_TRUE(write_hex_file(odd, 0, "abc"));
    const std::string hs = isp_handshake_trace();
    const std::string lpc1114 = "Part: 2540102b (LPC1114FHN33/301,LPC1114FHN33/302,"
                                "LPC1114FHI33/302,LPC1114FBD48/301,LPC1114FBD48/302,"
                                "LPC11D14FBD100/302)\n";
    // The chip sends its numbers in decimal and the program prints them in hexadecimal: 624955435
    // is 0x2540102b. In the same way the 80877102 below is 0x04d2162e, and 305419896 in the
    // unknown-part row is 0x12345678.
    const std::string part = isp_command_trace("J") + "buffer='624955435'\n" + lpc1114;
    const std::string version = isp_command_trace("K") + "buffer='1'\nbuffer='7'\n"
                                                         "Boot code version: 1.7\n";
    const std::string uid = isp_command_trace("N") + "buffer='80877102'\n"
                                                     "UART ISP UID: 0x04d2162e\n";
    const std::string unlock = isp_command_trace("U 23130");
    // The copy goes from RAM at 268435456 (0x10000000) to flash address 0 in blocks of 256 bytes,
    // so the 4 bytes of abcd.hex still need a count of 256. The ELF row sends 344 bytes, which
    // take two blocks, and so expects "P 0 1" and a count of 512.
    const std::string copy = isp_command_trace("P 0 0") + isp_command_trace("C 0 268435456 256");
    // The reads before have made the file that a failed one leaves alone.
    const std::string kept = "Kept " + out +
                             " as it was: nothing of a failed read goes into a file that exists "
                             "already.\n";
    // The simulated chip's boot ROM vectors, which "R" reads at 0 in ISP mode.
    const std::string rom_vectors = bytes_of("E01F00101102FF1F2102FF1F3102FF1F");
    // The plain read row starts at 512 (0x200), the first address past this range, and so expects
    // no warning. The row that asks for 0x200 does expect it, because the program reads that word
    // as decimal 0.
    const std::string vectors_warning = "Warning: " + out +
                                        " holds the boot ROM's vectors at 0x0 to 0x1FF, not the "
                                        "flash contents: in ISP mode the chip shows them there\n";
    const std::string sync_error = "Error: Cannot synchronize.  Try resetting chip.\n";
    const std::string hints = isp_handshake_hints;
    // How many of these notes a row expects tells how the handshake went: three when the answer to
    // ? is wrong every time, one when a garbled answer is followed by a good one, none when the
    // chip does not answer.
    const std::string &asked_again = isp_asked_again;
    const std::string loaded_abcd = "Loaded hexfile " + abcd + " from 0x0000 to 0x0003\n";
    // In the --fault values the part before @ is what happens and the part after it is where:
    // refuse=1@K answers the K command with status 1, and a trailing * repeats the fault. A
    // refused command ends the run, so the row that refuses K expects no trace of N after it.
    const output_case cases[] = {
        {"info", {}, {"-info"}, hs + part + version + uid, "", 0},
        {"info of an unknown part",
         {"--part-id", "0x12345678", "--boot-version", "2.9"},
         {"-info"},
         hs + isp_command_trace("J") + "buffer='305419896'\nPart: 12345678 (Unknown)\n\n" +
             isp_command_trace("K") + "buffer='2'\nbuffer='9'\nBoot code version: 2.9\n" + uid,
         "",
         0},
        {"info, K refused",
         {"--fault", "refuse=1@K"},
         {"-info"},
         hs + part +
             "lpc_send_command command='K'\n"
             "buffer='1'  INVALID_COMMAND (1)\n"
             "Error: lpc_send_command(K) error status='1' INVALID_COMMAND (1).\n",
         "Error: the chip did not tell its whole identity (J, K, N)\n",
         1},
        {"info, an over-long status",
         {"--fault", "long@J"},
         {"-info"},
         hs + "lpc_send_command command='J'\nError: read error (128)\n",
         "Error: the chip did not tell its whole identity (J, K, N)\n",
         1},
        {"info, no answer",
         {"--fault", "stop@sync1"},
         {"-info"},
         "buffer=''\n" + sync_error,
         hints,
         1},
        {"info, wrong answer to ? every time",
         {"--fault", "wrong@sync1*"},
         {"-info"},
         "buffer='Synchronised'\n" + sync_error,
         asked_again + asked_again + asked_again + hints,
         1},
        {"info, a garbled answer to ?, asked again",
         {"--fault", "noise@sync1"},
         {"-info"},
         hs + part + version + uid,
         asked_again,
         0},
        {"info, no sync OK",
         {"--fault", "wrong@sync2"},
         {"-info"},
         "buffer='Synchronized'\nbuffer='ERROR'\n"
         "Error: Cannot synchronize (No sync OK).  Try resetting chip.\n",
         hints,
         1},
        {"info, no freq OK",
         {"--fault", "wrong@sync3"},
         {"-info"},
         "buffer='Synchronized'\nbuffer='OK'\nbuffer='ERROR'\n"
         "Error: Cannot synchronize (No freq OK).  Try resetting chip.\n",
         hints,
         1},
        {"info, no echo OK",
         {"--fault", "refuse=1@A"},
         {"-info"},
         "buffer='Synchronized'\nbuffer='OK'\nbuffer='OK'\nbuffer='1'\n"
         "Error: Cannot synchronize (No echo OK).  Try resetting chip.\n",
         hints,
         1},
        {"run", {}, {"-run", "512"}, hs + unlock + isp_command_trace("G 512 T"), "", 0},
        {"run, unlock refused",
         {"--fault", "refuse=16@U"},
         {"-run", "512"},
         hs + "lpc_send_command command='U 23130'\n"
              "buffer='16'  INVALID_CODE (16)\n"
              "Error: lpc_send_command(U 23130) error status='16' INVALID_CODE (16).\n",
         "Error: the chip did not start the code at 512 (0x00000200)\n",
         1},
        {"run at a value taken in part",
         {},
         {"-run", "512abc"},
         hs + unlock + isp_command_trace("G 512 T"),
         "Warning: -run: 512abc was read as 512: these numbers are decimal\n",
         0},
        {"read",
         {},
         {"-read", "512", "16", out},
         hs + isp_command_trace("R 512 16") + isp_receive_trace(contents.substr(512, 16)),
         "",
         0},
        {"read of the boot ROM's vectors",
         {},
         {"-read", "0", "16", out},
         hs + isp_command_trace("R 0 16") + isp_receive_trace(rom_vectors),
         vectors_warning,
         0},
        {"read from a hexadecimal address, taken as decimal",
         {},
         {"-read", "0x200", "16", out},
         hs + isp_command_trace("R 0 16") + isp_receive_trace(rom_vectors),
         "Warning: -read: 0x200 was read as 0: these numbers are decimal\n" + vectors_warning,
         0},
        {"read, an over-long data line",
         {"--fault", "long@rdata"},
         {"-read", "512", "16", out},
         hs + isp_command_trace("R 512 16") + "Error: read error(128)\n",
         "Error: Transfer ended early in the block at 0x00000200 (over-long line)\n"
         "Read the rest of the transfer, so that the chip takes commands again\n" +
             kept,
         1},
        // The chip's refusal is the fixed line; the run's error line, and the
        // rule the chip applies or where the part's memories lie, follow on
        // standard error.
        {"read of a count that is not a multiple of 4",
         {},
         {"-read", "512", "18", out},
         hs + refused("R 512 18", 6, "COUNT_ERROR"),
         "Error: the chip did not read 18 bytes from 0x00000200 (R)\n"
         "  -read takes a count that is a multiple of 4 (the chip reads whole words), not 18.\n" +
             kept,
         1},
        {"read from an address off a word boundary",
         {},
         {"-read", "514", "16", out},
         hs + refused("R 514 16", 13, "ADDR_ERROR"),
         "Error: the chip did not read 16 bytes from 0x00000202 (R)\n"
         "  -read takes an address that is a multiple of 4 (a word boundary), not 514.\n" +
             kept,
         1},
        {"read beyond the part's flash",
         {"--part", "lpc1115"},
         {"-read", "65532", "8", out},
         hs + refused("R 65532 8", 14, "ADDR_NOT_MAPPED"),
         "Error: the chip did not read 8 bytes from 0x0000fffc (R)\n"
         "  This part maps flash at 0 to 65535 (0x0 to 0xFFFF), RAM at 268435456 to 268443647 "
         "(0x10000000 to 0x10001FFF) and the boot ROM at 536805376 to 536821759 (0x1FFF0000 to "
         "0x1FFF3FFF).\n" +
             kept,
         1},
        {"read, no handshake",
         {"--fault", "wrong@sync1*"},
         {"-read", "0", "64", out},
         "buffer='Synchronised'\n" + sync_error,
         asked_again + asked_again + asked_again + hints + kept,
         1},
        {"write",
         {},
         {"-write", abcd},
         loaded_abcd + hs + unlock + isp_command_trace("W 268435456 4") +
             "coded_data=$86)C9 \r\nchecksum=394\nReceived: OK\r\n" + copy,
         "",
         0},
        {"write of an ELF file",
         {},
         {"-write", elf},
         "Loaded 192 .vectors bytes from 0x0000\n"
         "Loaded 344 .text bytes from 0x00c0\n"
         "Loaded 12 .data bytes from 0x10000000\n"
         "Loaded ELF " +
             elf + " from 0x00c0 to 0x0217\n" + hs + unlock + isp_command_trace("W 268435456 344") +
             isp_send_trace(text) + isp_command_trace("P 0 1") +
             isp_command_trace("C 0 268435456 512"),
         "",
         0},
        {"write, W refused",
         {"--fault", "refuse=14@W"},
         {"-write", abcd},
         loaded_abcd + hs + unlock +
             "lpc_send_command command='W 268435456 4'\n"
             "buffer='14'  ADDR_NOT_MAPPED (14)\n"
             "Error: lpc_send_command(W 268435456 4) error status='14' ADDR_NOT_MAPPED (14).\n",
         "",
         1},
        {"write, no handshake",
         {"--fault", "wrong@sync1*"},
         {"-write", abcd},
         loaded_abcd + "buffer='Synchronised'\n" + sync_error,
         asked_again + asked_again + asked_again + hints,
         1},
        {"write, a length that is no multiple of 4",
         {},
         {"-write", odd},
         "Loaded hexfile " + odd +
             " from 0x0000 to 0x0002\nError: Data chunk isn't 4 byte "
             "aligned.\n",
         "  -write needs an image whose length is a multiple of 4 bytes; -flash pads it with "
         "erased bytes.\n",
         1},
        {"no command",
         {},
         {},
         "",
         "No command given: add one of -info, -read, -write, -run, -flash, -erase or -boot (-h "
         "describes them).\n",
         0},
    };
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each row, before the chip starts, because a -write row can change the
        // flash file and the read rows after it compare with the original contents.
        folder.write_file("flash.bin", contents);
        std::vector<std::string> options = {"--fast", "--flash", flash};
        options.insert(options.end(), c.chip.begin(), c.chip.end());
        sim_device chip(options);
        // Known anomaly: -write erases nothing, so over this flash, which
        // holds data, it copies onto flash that is not erased.
        const bool writes = !c.words.empty() && c.words[0] == "-write";
        // The anomaly is announced for the -write rows alone; the others pass nullptr, so one that
        // showed it would not be covered by a general exemption.
        const prog_run result = run_on_chip(chip, c.words, writes ? write_over_data : nullptr);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
    }
}

// The local string named flash holds flash contents and hides the fixture's path of the same name.
// The path used here is routine_at_512, which folder.write_file() returns.
TEST_F(against_sim, run_starts_the_code_only_after_the_unlock) {
    // Flash with no valid vectors, and code at 512 that prints and stays.
    std::string flash(512, '\xff');
    const std::vector<uint8_t> routine = routines::hello();
    flash.append(routine.begin(), routine.end());
    const std::string routine_at_512 = folder.write_file("flash.bin", flash);
    const struct {
        const char *name;
        // Further options for the simulated chip, not faults alone: the accepted row passes the
        // flash file here, because it is the row in which the code at 512 has to run.
        std::vector<std::string> faults;
        int status;
        bool go_sent;
        const char *state; // the chip's state afterwards
    } cases[] = {
        {"accepted", {"--flash", routine_at_512}, 0, true, "state running\n"},
        {"unlock refused", {"--fault", "refuse=16@U"}, 1, false, "state isp\n"},
        {"go refused", {"--fault", "refuse=13@G"}, 1, true, "state isp\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--fast", "--state", state};
        options.insert(options.end(), c.faults.begin(), c.faults.end());
        sim_device chip(options);
        const prog_run result = run_on_chip(chip, {"-run", "512"});
        EXPECT_EQ(result.status, c.status) << result.out;
        // Tells the two refusals apart. Both end with status 1 and the chip in its ISP state, but
        // after a refused unlock the G command must not have been sent at all, while in the last
        // row it was sent and refused.
        EXPECT_EQ(result.out.find("command='G 512 T'") != std::string::npos, c.go_sent)
            << result.out;
        // rfind with position 0 can match at the start alone, so this asks whether the file begins
        // with the expected state line and lets more lines follow. It is read while the chip is
        // still up.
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
        // Without a flash file the chip starts with erased flash. That keeps the rows independent,
        // and it is what lets the check further down expect erased bytes behind the copied blocks.
        std::remove(flash.c_str());
        const std::string bytes = random_bytes(c.length, static_cast<uint32_t>(c.length));
        ASSERT_TRUE(write_hex_file(image, c.address, bytes));
        sim_device chip({"--fast", "--flash", flash});
        const prog_run result = run_on_chip(chip, {"-write", image});
        EXPECT_EQ(result.status, 0) << result.out;
        // Has to come before read_file(flash): the saved flash is examined once the chip has
        // stopped, and a status of 0 shows that it stopped in good order.
        EXPECT_EQ(chip.stop(), 0);
        const std::string saved = read_file(flash);
        ASSERT_EQ(saved.size(), 32768u);
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of random bytes
        // when they differ.
        EXPECT_TRUE(saved.substr(0, c.length) == bytes);
        // The check starts at c.copied, not at c.length, because C copies whole blocks and takes
        // along whatever RAM held behind the image. For 380 bytes that leaves 380 to 511 unchecked
        // and expects erased flash from 512 on.
        EXPECT_TRUE(erased(saved.substr(c.copied)));
    }
}

// The ranges cover a read of many lines, one that ends at the last flash byte (0x7000 + 4096 =
// 0x8000, which is 32768) and one that crosses 0x2000 (0x1FF0 to 0x201F). They lie above 0x1FF,
// below which the chip in ISP mode shows the boot ROM's vectors instead of flash.
TEST_F(against_sim, read_gives_back_the_flash_contents_as_intel_hex) {
    const std::string contents = random_bytes(32768, 3);
    for (const auto &[address, count] :
         {std::pair<uint32_t, uint32_t>{512, 2000}, {0x7000, 4096}, {0x1ff0, 48}}) {
        SCOPED_TRACE(address);
        folder.write_file("flash.bin", contents);
        sim_device chip({"--fast", "--flash", flash});
        // std::to_string gives decimal, which is how -read takes its numbers; a 0x form would be
        // read as 0.
        const prog_run result =
            run_on_chip(chip, {"-read", std::to_string(address), std::to_string(count), out});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(hex_file_bytes(out, address, count) == contents.substr(address, count));
        // The exact list of names also proves that the read left no temporary file beside its
        // result.
        EXPECT_EQ(folder.names(), (std::vector<std::string>{"flash.bin", "out.hex"}));
    }
}

TEST_F(against_sim, read_of_a_chip_that_fails_the_handshake_leaves_an_empty_hex_file) {
    sim_device chip({"--fast", "--fault", "wrong@sync1*"});
    const prog_run result = run_on_chip(chip, {"-read", "0", "64", out});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Error: Cannot synchronize.  Try resetting chip.\n"),
              std::string::npos);
    // No out.hex existed before this run, so the failed read still makes one, with the end record
    // as its whole content. Where the file exists already, a failed read keeps it as it was, which
    // the table of fixed lines covers.
    EXPECT_EQ(read_file(out), end_of_file);
}

TEST_F(against_sim, write_beyond_what_ram_staging_allows_fails) {
    // 512 bytes reach the boot ROM's own RAM at 0x1000017C: the chip crashes.
    ASSERT_TRUE(write_hex_file(image, 0, random_bytes(512, 5)));
    sim_device chip({"--fast", "--flash", flash, "--state", state});
    const prog_run result = run_on_chip(chip, {"-write", image});
    EXPECT_EQ(result.status, 1);
    // The address in the message is the block's place in the image, here its start, and not the
    // RAM address it was being sent to.
    EXPECT_NE(result.err.find(
                  "Error: No answer to the checksum for the block at 0x00000000 (timed out)\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(state).rfind("state crashed\n", 0), 0u);
    chip.stop();
    // The crash comes during the transfer to RAM, before the copy into flash, so no byte of the
    // image may be found there.
    EXPECT_TRUE(erased(read_file(flash)));
}

// Known anomaly: -write stages its image at 0x10000000 whatever its length, so
// beyond 380 bytes it overwrites the boot ROM's RAM, which crashes a real
// chip. With the chip's guard off these runs test the transfer itself, and
// the witness is told to expect that one anomaly.
constexpr const char *write_over_rom_ram = "rom_ram";

TEST_F(against_sim, write_of_900_bytes_and_more_goes_through_with_the_ram_guard_off) {
    // 904 bytes take four blocks, and the copy of 1024 is accepted. 4096 bytes take 16 blocks and
    // name sectors 0 to 15: the lpc1115 has them, with 65536 bytes of flash in sectors of 4096,
    // and the lpc1114 with half of that does not.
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
        // Names the part as well as the length, since 4096 occurs in two rows.
        SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.length));
        std::remove(flash.c_str());
        const std::string bytes = random_bytes(c.length, 11);
        ASSERT_TRUE(write_hex_file(image, 0, bytes));
        sim_device chip({"--fast", "--no-ram-guard", "--part", c.part, "--flash", flash});
        const prog_run result = run_on_chip(chip, {"-write", image}, write_over_rom_ram);
        EXPECT_EQ(result.status, c.status);
        const std::string last = c.last_line;
        // Guards the subtraction below: with output shorter than the expected line the unsigned
        // difference would wrap round, and substr would throw.
        ASSERT_GE(result.out.size(), last.size());
        EXPECT_EQ(result.out.substr(result.out.size() - last.size()), last);
        EXPECT_EQ(result.err, c.status == 0 ? ""
                                            : "  -write programs at most 380 bytes (it stages the "
                                              "image at 0x10000000, copies it to address 0 and "
                                              "erases nothing); use -flash.\n");
        chip.stop();
        const std::string saved = read_file(flash);
        // Where the run fails, the image got no further than RAM, so the flash must still read
        // 0xFF over the image's whole length.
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
        // A pointer to a data member, so that a row can pick the stream to search. The message of
        // a damaged block that gets through on a repeat is on standard output; the error that ends
        // a run is on standard error.
        std::string prog_run::*stream; // where the message is
        const char *message;
        // 0 in the rows that fail: both sides of the comparison are then empty strings, and the
        // row checks its status and message alone.
        size_t intact; // leading bytes that must have arrived right
    } cases[] = {
        {"damage@wdata#2", {"-write", image}, 0, &prog_run::out, "Received: RESEND\r\n", 904},
        {"damage@wdata*",
         {"-write", image},
         1,
         &prog_run::err,
         "Error: Checksum not accepted after 3 retries for the block at 0x00000000\n",
         0},
        {"damage@rdata#2",
         {"-read", "512", "2000", out},
         0,
         &prog_run::out,
         "Error: Checksum failure ",
         2000},
        {"damage@rdata*",
         {"-read", "512", "2000", out},
         1,
         &prog_run::err,
         "Error: Checksum failure limit reached for the block at 0x00000200\n",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Flash to write starts erased; flash to read holds the contents.
        folder.write_file("flash.bin", c.words[0] == "-write" ? "" : contents);
        sim_device chip({"--fast", "--no-ram-guard", "--flash", flash, "--fault", c.fault});
        const prog_run result = run_on_chip(chip, c.words, write_over_rom_ram);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE((result.*c.stream).find(c.message), std::string::npos) << result.*c.stream;
        chip.stop();
        // A write is judged by the flash file after chip.stop(), a read by the HEX file it
        // produced, so the write rows leave the loop body here.
        if (c.words[0] == "-write") {
            EXPECT_TRUE(read_file(flash).substr(0, c.intact) == bytes.substr(0, c.intact));
            continue;
        }
        scoped_image read_back;
        // Holds for the failing read too: out.hex then still is the file from the row before,
        // because a failed read does not touch a file that exists.
        ASSERT_EQ(read_hex(out.c_str(), &read_back), 0);
        std::string received;
        for (uint32_t address = 512; address < 512 + c.intact; ++address) {
            received += static_cast<char>(image_read_byte(&read_back, address));
        }
        EXPECT_TRUE(received == contents.substr(512, c.intact));
    }
}

TEST_F(against_sim, a_read_ended_by_a_signal_leaves_the_old_file_and_no_temporary_one) {
    // Old contents that are no HEX records, so that a kept file cannot be mistaken for the result
    // of a read.
    folder.write_file("out.hex", "old\n");
    // The paced chip takes most of a second to send 8000 bytes; the signal
    // lets the run read them to the end, but the read has failed.
    sim_device chip({"--flash", flash});
    const std::string log = folder.file("log.txt");
    // $0 is the program, $1 the port, $2 the HEX file and $3 the log. The loop waits until the log
    // shows the R command, for at most 3000 steps of 0.01 s, so that the signal arrives during the
    // read and not before it. The final echo passes on the program's status, since its own output
    // goes to the log.
    const std::string script =
        "\"$0\" -lpc -port \"$1\" -read 512 8000 \"$2\" > \"$3\" & pid=$!\n"
        "i=0\n"
        "while ! grep -q \"command='R\" \"$3\" && [ $i -lt 3000 ]; do i=$((i+1)); sleep 0.01; "
        "done\n"
        "kill -TERM $pid\n"
        "wait $pid\n"
        "echo $?\n";
    // This run goes through a shell and not through run_on_chip, so the test has to set up the
    // witness itself, before the program starts.
    const sim_witness witness(chip);
    const process_result result =
        run_process("/bin/sh", {"-c", script, lorva_prog_path, chip.path(), out, log});
    EXPECT_FALSE(result.timed_out);
    witness.expect_clean(result.out == "0\n", "lorva_prog -read that beat the signal");
    // A shell reports a process ended by a signal as 128 plus the signal's number; SIGTERM is 15,
    // which gives 143.
    if (result.out == "143\n") {
        EXPECT_EQ(read_file(out), "old\n");
    } else {
        // The read beat the signal: then the file must be whole.
        const std::string text = read_file(out);
        EXPECT_EQ(text.substr(text.size() - end_of_file.size()), end_of_file);
    }
    // flash.bin is in the list although the test wrote none: it comes from the chip's --flash
    // option. Nothing else may be left besides the log and the HEX file.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"flash.bin", "log.txt", "out.hex"}));
}

TEST_F(against_sim, a_file_that_cannot_be_written_whole_is_left_as_it_was) {
    folder.write_file("out.hex", "old\n");
    folder.write_file("flash.bin", random_bytes(32768, 19));
    sim_device chip({"--fast", "--flash", flash});
    // A file size limit of a few blocks: the HEX text of 2000 bytes exceeds it.
    const std::string script = "ulimit -f 4; trap '' XFSZ; exec \"$0\" -lpc -port \"$1\" -read "
                               "512 2000 \"$2\"";
    // The chip is started outside the shell, so the limit does not reach it. Ignoring XFSZ carries
    // over through exec: the write then fails with "File too large" instead of ending the program
    // by a signal. Because of exec the status is the program's own.
    const process_result result =
        run_process("/bin/sh", {"-c", script, lorva_prog_path, chip.path(), out});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: Cannot write output file " + out + "\n  File too large\n");
    // Still the old text, not a cut-off HEX file: the limit was hit before anything replaced the
    // file.
    EXPECT_EQ(read_file(out), "old\n");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"flash.bin", "out.hex"}));
}

} // namespace
