/*
 * Runs read_command and write_command against a scripted chip in memory and checks what they leave
 * behind: exit status, text on both output streams, file contents and the names in a temporary
 * folder. The fixture holds the peer, the folder, the parsed command line and the target; its read
 * and write helpers fill in the command line, play a script and store the result in status. A
 * script lists the exchange in order, so the order of the ISP commands is tested along with the
 * outcome. The peer and the folder live for one whole test, so cases in a loop share them, and
 * several tests depend on what earlier cases left there.
 */
#include "programmer/frontend/read_write_commands.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/hex_reader.h"
#include "tests/support/end_to_end.h"
#include "tests/support/isp_script.h"
#include "tests/support/open_link.h"
#include "tests/support/printed_text.h"
#include "tests/support/scoped_image.h"
#include "tests/support/scripted_stream.h"
#include "tests/support/temp_dir.h"

namespace {

// The macro has to expand to a string literal, because it is joined to the path after it at
// compile time.
const std::string fixtures = LORVA_SOURCE_DIR "/tests/fixtures/firmware/";
// Length 00, address 0000, type 01, checksum FF. A file of this record alone is valid Intel HEX
// that holds no data.
const std::string end_of_file = ":00000001FF\n";
// The peer answers the first "?" with text that is no synchronization reply, so the command fails
// before any ISP command is sent.
const peer_script no_handshake = {expect("?"), send("Nonsense\r\n")};

// A command run against a scripted chip in memory with the files of one
// folder.
class read_write_command : public testing::Test {
  protected:
    // The target is derived from the command line, so chip_selected and port are set first. The
    // stream comes last because the assignment from command_line_target replaces the whole struct.
    void SetUp() override {
        command_line_init(&line);
        line.chip_selected = true;
        line.port = peer.path().c_str();
        target = command_line_target(&line);
        target.stream = peer.stream();
    }
    // Address and count are signed here but printed unsigned by the command: -16 stands for
    // 4294967280. The command line keeps only a pointer into file, which stays valid because the
    // caller's string outlives the call.
    printed_text read(peer_script script, int32_t address, int32_t count, const std::string &file) {
        line.command = COMMAND_READ;
        line.address = address;
        line.count = count;
        line.file_name = file.c_str();
        // The lambda puts the exit status in the fixture, since the return value is taken by the
        // captured text.
        return run_against(&peer, std::move(script),
                           [this] { status = read_command(&line, &target, nullptr); });
    }
    printed_text write(peer_script script, const std::string &file) {
        line.command = COMMAND_WRITE;
        line.file_name = file.c_str();
        return run_against(&peer, std::move(script),
                           [this] { status = write_command(&line, &target, nullptr); });
    }

    scripted_stream peer;
    temp_dir folder;
    command_line line;
    lpc_target target = {};
    // Neither 0 nor 1, the two results the tests expect, so a command that never ran cannot pass
    // for one that did.
    int status = -1;
};

// ---- -read ------------------------------------------------------------------

TEST_F(read_write_command, read_writes_the_bytes_received_as_intel_hex) {
    const std::string out = folder.file("out.hex");
    // 904 bytes are one full block of 900 and 4 more, so the transfer needs a second, short block.
    const std::string bytes = varied_bytes(904);
    read(isp_handshake() + isp_command("R 1024 904", {"0"}) + isp_chip_sends(bytes), 1024, 904,
         out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.hex"});
    scoped_image loaded;
    ASSERT_EQ(read_hex(out.c_str(), &loaded), 0);
    // Both bounds are inclusive: 904 bytes from 1024 end at 1927.
    EXPECT_EQ(loaded.low_address, 1024u);
    EXPECT_EQ(loaded.high_address, 1024u + 903);
    std::string back;
    for (uint32_t address = 1024; address < 1024 + 904; ++address) {
        back += static_cast<char>(image_read_byte(&loaded, address));
    }
    EXPECT_EQ(back, bytes);
    const std::string text = read_file(out);
    EXPECT_EQ(text.substr(text.size() - end_of_file.size()), end_of_file);
}

// The ways a read fails: no handshake, a refused "R", a transfer that ends in
// the middle of the first block or of the second, no link. Only the first 900
// bytes, the block accepted before the second failed, were ever checked.
struct read_failure {
    const char *name;
    peer_script script;
    std::string checked; // the bytes of the blocks accepted
};

// The scripts have "R 0 1000" built in, so bytes must be 1000 long and the caller must read 1000
// bytes from address 0.
std::vector<read_failure> read_failures(const std::string &bytes) {
    const std::vector<std::string> lines = isp_data_lines(bytes, isp_sender::chip);
    const peer_script accepted = isp_command("R 0 1000", {"0"});
    return {
        {"no handshake", no_handshake, ""},
        {"refused", isp_handshake() + isp_command("R 0 1000", {"19"}), ""},
        {"ended in the first block",
         isp_handshake() + accepted + peer_script{send(lines[0] + "\r\n"), silent()}, ""},
        {"ended in the second block",
         isp_handshake() + accepted + isp_chip_sends(bytes.substr(0, 900)) +
             peer_script{send(lines[20] + "\r\n"), silent()},
         bytes.substr(0, 900)},
        // Last: the link stays gone.
        {"no link", {hang_up()}, ""},
    };
}

// The folder listing is compared as well, so a leftover temporary file would fail the test just as
// a changed out.hex would.
TEST_F(read_write_command, read_that_fails_keeps_an_existing_file_as_it_was) {
    const std::string out = folder.write_file("out.hex", "precious\n");
    for (const read_failure &c : read_failures(varied_bytes(1000))) {
        SCOPED_TRACE(c.name);
        const printed_text printed = read(c.script, 0, 1000, out);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(read_file(out), "precious\n");
        EXPECT_EQ(folder.names(), std::vector<std::string>{"out.hex"});
        // Only the end is compared, because the text before it differs with the kind of failure.
        EXPECT_THAT(printed.err, testing::EndsWith("Kept " + out +
                                                   " as it was: nothing of a failed read goes "
                                                   "into a file that exists already.\n"));
    }
}

TEST_F(read_write_command, read_that_fails_writes_a_new_file_of_the_checked_blocks_only) {
    const std::string bytes = varied_bytes(1000);
    for (const read_failure &c : read_failures(bytes)) {
        SCOPED_TRACE(c.name);
        const std::string out = folder.file("out.hex");
        // Without this, the second case would find the file of the first and fall under the rule
        // that an existing file is kept. In the first case there is nothing to remove, and the
        // result is ignored.
        std::remove(out.c_str());
        read(c.script, 0, 1000, out);
        EXPECT_EQ(status, 1);
        uint32_t low = 0;
        std::string loaded;
        // The file has to load even when no block was accepted: it is then valid Intel HEX without
        // data.
        ASSERT_TRUE(read_hex_file(out, &low, &loaded));
        EXPECT_EQ(loaded, c.checked);
        // A file without data has no lowest address, so low counts only when bytes were checked.
        EXPECT_TRUE(c.checked.empty() || low == 0);
        EXPECT_EQ(folder.names(), std::vector<std::string>{"out.hex"});
    }
}

TEST_F(read_write_command, read_refuses_a_range_past_4_gb_before_it_touches_the_chip) {
    const std::string kept = folder.write_file("kept.hex", "kept\n");
    // The last case is the tightest: 4294967295 bytes from 2 end at 4294967296, one past the last
    // address.
    const struct {
        int32_t address;
        int32_t count;
        std::string err;
    } cases[] = {
        // 4294967280 as the conversion takes it.
        {-16, 64,
         "Error: -read 4294967280 64: the range passes the end of the address space (0xffffffff); "
         "nothing was read\n"},
        {-4, 8,
         "Error: -read 4294967292 8: the range passes the end of the address space (0xffffffff); "
         "nothing was read\n"},
        {2, -1,
         "Error: -read 2 4294967295: the range passes the end of the address space (0xffffffff); "
         "nothing was read\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // An existing file and a new name are both tried, so the refusal must neither change the
        // one nor create the other.
        for (const std::string &file : {kept, folder.file("new.hex")}) {
            EXPECT_EQ(read({silent()}, c.address, c.count, file), (printed_text{"", c.err}));
            EXPECT_EQ(status, 1);
        }
    }
    EXPECT_EQ(peer.received(), "");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"kept.hex"});
    EXPECT_EQ(read_file(kept), "kept\n");

    // Up to the last byte of the address space, and a count that wraps from 0,
    // go to the chip, which decides.
    read(isp_handshake() + isp_command("R 4294967280 16", {"13"}), -16, 16, kept);
    // 4294967280 + 15 is 4294967295, exactly the last address, so the range check lets it pass and
    // the failure comes from the chip's answer 13.
    EXPECT_EQ(status, 1);
    // The count -4 is 4294967292, which from 0 ends at 4294967291 and so still fits.
    read(isp_handshake() + isp_command("R 0 4294967292", {"6"}), 0, -4, kept);
    EXPECT_EQ(status, 1);
}

// The file then holds other bytes than flash does, which the user must know
// however quiet the run: a warning, also under -quiet.
TEST_F(read_write_command, read_of_the_boot_roms_vectors_warns_that_the_file_is_no_flash_copy) {
    const std::string out = folder.file("out.hex");
    const std::string warning = "Warning: " + out +
                                " holds the boot ROM's vectors at 0x0 to 0x1FF, not the flash "
                                "contents: in ISP mode the chip shows them there\n";
    const std::string kept = "Kept " + out +
                             " as it was: nothing of a failed read goes into a file that exists "
                             "already.\n";
    // The warning depends on overlap, not on the start alone: 8 bytes from 508 run to 515 and take
    // in 508 to 511, while 512 is the first address past 0x1FF. The refused case must come after a
    // successful one, because its "Kept" line needs out.hex to exist.
    const struct {
        int32_t address;
        int32_t count;
        const char *status;
        std::string err;
    } cases[] = {
        {0, 16, "0", warning},
        {508, 8, "0", warning},
        {512, 16, "0", ""},
        // Nothing read, nothing to say of the ROM's vectors.
        {0, 16, "19",
         isp_protected_hint + "Error: the chip did not read 16 bytes from 0x00000000 (R)\n" + kept},
    };
    for (const bool quiet : {false, true}) {
        line.quiet = quiet;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.address) + " " + c.status + (quiet ? " -quiet" : ""));
            const std::string command =
                "R " + std::to_string(c.address) + " " + std::to_string(c.count);
            const std::string bytes = varied_bytes(static_cast<size_t>(c.count));
            peer_script script = isp_handshake() + isp_command(command, {c.status});
            // A refused "R" has no data phase, so the script then ends with the status.
            if (std::string(c.status) == "0") {
                script = script + isp_chip_sends(bytes);
            }
            const printed_text printed = read(script, c.address, c.count, out);
            EXPECT_EQ(status, std::string(c.status) == "0" ? 0 : 1);
            EXPECT_EQ(printed.err, c.err);
        }
    }
}

// The reasons are the system's own error texts, except for /dev/null, which exists and can be
// opened but is no regular file.
TEST_F(read_write_command, read_refuses_a_path_it_cannot_write_before_it_touches_the_chip) {
    folder.write_file("kept.hex", "kept\n");
    std::filesystem::create_directory(folder.file("sub"));
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {folder.file("sub"), "Is a directory"},
        {folder.file("sub/"), "Is a directory"},
        {folder.file("missing/out.hex"), "No such file or directory"},
        {folder.file("kept.hex/out.hex"), "Not a directory"},
        {"/dev/null", "Not a regular file"},
        {"", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const printed_text printed = read({silent()}, 0, 4, c.path);
        EXPECT_EQ(status, 1);
        // An empty path is shown as a pair of quotes, so that the message does not seem to lack
        // its name.
        const std::string shown = c.path.empty() ? "''" : c.path;
        EXPECT_EQ(printed, (printed_text{"", "Error: Cannot open output file " + shown + "\n  " +
                                                 c.why + "\n"}));
    }
    EXPECT_EQ(peer.received(), "");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"kept.hex", "sub"}));
    // A file left inside "sub" would not show in the listing of the folder above it.
    EXPECT_TRUE(folder.names("sub").empty());
    EXPECT_EQ(read_file(folder.file("kept.hex")), "kept\n");
}

TEST_F(read_write_command, read_replaces_the_file_a_link_names_and_keeps_its_permissions) {
    const std::string real = folder.write_file("real.hex", "old\n");
    // 0640 differs from the 0644 a new file gets under the mask 022, so a replacement that lost
    // the old permissions would show.
    chmod(real.c_str(), 0640);
    const std::string link = folder.file("out.hex");
    std::filesystem::create_symlink("real.hex", link);
    const peer_script read_abcd =
        isp_handshake() + isp_command("R 0 4", {"0"}) + isp_chip_sends("abcd");
    read(read_abcd, 0, 4, link);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The link's target took the data. The record reads length 04, address 0000, type 00, bytes 61
    // to 64, checksum 72: the sum is 0x18E, and 0x8E + 0x72 is 0x100.
    EXPECT_EQ(read_file(real), ":040000006162636472\n" + end_of_file);
    struct stat status_of;
    ASSERT_EQ(stat(real.c_str(), &status_of), 0);
    // The mask 07777 drops the file type bits, which st_mode also holds.
    EXPECT_EQ(status_of.st_mode & 07777, 0640u);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"out.hex", "real.hex"}));

    // The mask belongs to the whole process, so it is set just around the read and put back before
    // any check can leave the test.
    const mode_t mask = umask(022);
    const std::string fresh = folder.file("new.hex");
    // The read fails for want of a handshake, yet a new file is still written, and that is enough
    // to test its permissions: 0666 without 022 is 0644.
    read(no_handshake, 0, 4, fresh);
    umask(mask);
    ASSERT_EQ(stat(fresh.c_str(), &status_of), 0);
    EXPECT_EQ(status_of.st_mode & 07777, 0644u);
}

// ---- -write -----------------------------------------------------------------

std::string flash_bytes() {
    // The raw image is 600 bytes long, addresses 0x0000 to 0x0257, and serves as the expected data
    // for both the ELF and the Intel HEX fixture.
    return read_file(fixtures + "firmware.bin");
}

TEST_F(read_write_command, write_programs_an_elf_file_by_its_executable_sections) {
    // The executable part starts at 0xC0 (192), and 344 bytes from there end at 535, the 0x0217 of
    // the message below.
    const std::string text = flash_bytes().substr(0xC0, 344);
    const printed_text printed =
        write(isp_handshake() + isp_command("U 23130", {"0"}) +
                  isp_command("W 268435456 344", {"0"}) + isp_chip_receives(text) +
                  isp_command("P 0 1", {"0"}) + isp_command("C 0 268435456 512", {"0"}),
              fixtures + "firmware.elf");
    EXPECT_EQ(status, 0);
    // The vector table is no executable section: it sets no bound.
    EXPECT_NE(printed.out.find("Loaded ELF " + fixtures + "firmware.elf from 0x00c0 to 0x0217\n"),
              std::string::npos)
        << printed.out;
    EXPECT_EQ(printed.err, "");
}

// Here the whole image is sent, 600 bytes. W stores it at 268435456 (0x10000000), and C names the
// same address as its source, with a count of 768, the next multiple of 256.
TEST_F(read_write_command, write_programs_an_intel_hex_file_that_is_no_elf) {
    const printed_text printed =
        write(isp_handshake() + isp_command("U 23130", {"0"}) +
                  isp_command("W 268435456 600", {"0"}) + isp_chip_receives(flash_bytes()) +
                  isp_command("P 0 2", {"0"}) + isp_command("C 0 268435456 768", {"0"}),
              fixtures + "firmware.hex");
    EXPECT_EQ(status, 0);
    // Searching backwards from position 0 can match only at the start, so this also proves that no
    // complaint about a missing ELF header is printed first.
    EXPECT_EQ(
        printed.out.rfind("Loaded hexfile " + fixtures + "firmware.hex from 0x0000 to 0x0257\n", 0),
        0u)
        << printed.out;
    EXPECT_EQ(printed.err, "");
}

TEST_F(read_write_command, write_fails_when_the_chip_does_not_take_the_image) {
    // The first record sets the upper address half to 0001, so the two data bytes, at offsets 0000
    // and FFFF, land at 0x10000 and 0x1ffff.
    const std::string high = folder.write_file(
        "high.hex", ":020000040001F9\n:0100000000FF\n:01FFFF000001\n" + end_of_file);
    const printed_text printed = write(no_handshake, high);
    EXPECT_EQ(status, 1);
    // The "Loaded" line comes before the failed handshake: the file is loaded first, and the chip
    // is contacted only afterwards.
    EXPECT_EQ(printed, (printed_text{"Loaded hexfile " + high +
                                         " from 0x10000 to 0x1ffff\n"
                                         "buffer='Nonsense'\n"
                                         "Error: Cannot synchronize.  Try resetting chip.\n",
                                     isp_asked_again + isp_handshake_hints}));
}

TEST_F(read_write_command, write_touches_no_chip_without_a_loadable_file) {
    // The bytes 01 00 00 00 00 call for the checksum FF; with FE the record is damaged in nothing
    // but its checksum.
    const std::string damaged = folder.write_file("damaged.hex", ":0100000000FE\n");
    // The content would load, so only the missing permission can make this case fail.
    const std::string unreadable = folder.write_file("unreadable.hex", end_of_file);
    chmod(unreadable.c_str(), 0);
    const std::string cannot_load = "Could not load hexfile\n";
    const struct {
        std::string file; // "": none given
        printed_text printed;
    } cases[] = {
        {"",
         {"No hexfile loaded.  Exiting...\n", "Error: -write needs the ELF or Intel HEX file to "
                                              "write; on a real board, use -flash <file>\n"}},
        {damaged,
         {"read_hex: Checksum failure on line 1!\n" + cannot_load,
          "Error: " + damaged +
              " holds neither ELF nor Intel HEX records that load; -write takes an ELF executable "
              "or an Intel HEX file (-flash also a raw .bin file).\n"}},
        {"/nonexistent/a.hex",
         {cannot_load, "Error: /nonexistent/a.hex: No such file or directory\n"}},
        // A device would be read without end.
        {"/dev/zero",
         {cannot_load, "Error: /dev/zero: not a file (a device, a pipe or a folder)\n"}},
        {folder.path(),
         {cannot_load,
          "Error: " + folder.path() + ": not a file (a device, a pipe or a folder)\n"}},
        {unreadable, {cannot_load, "Error: " + unreadable + ": Permission denied\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        if (c.file == unreadable && geteuid() == 0) {
            continue; // root reads any file
        }
        // The write helper always passes a pointer, even for an empty name. The case without a
        // file needs nullptr, so this loop sets the field and runs the command itself.
        line.file_name = c.file.empty() ? nullptr : c.file.c_str();
        const printed_text printed = run_against(
            &peer, {silent()}, [this] { status = write_command(&line, &target, nullptr); });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(printed, c.printed);
    }
    // Checked once after the loop: the peer gathers what it receives over all the cases, so a
    // single byte sent in one of them would show here.
    EXPECT_EQ(peer.received(), "");
}

} // namespace
