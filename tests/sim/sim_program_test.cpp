// The built lorva_sim program: its first line, its options, connections one
// after another, its files and its control socket.
#include "sim_test_support.h"
#include "tests/support/thumb_routines.h"

#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "tests/support/process_runner.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"

using simtest::as_text;
using simtest::bytes;
using simtest::file_bytes;

namespace {

// Runs the built simulator as a separate process and judges it from outside: exit status, printed
// text, its terminal, its files and its control socket. Runs that end by themselves, such as help
// and refusals, go through run_process. Runs that serve a connection hold a sim_device, take the
// chip through peer_synchronize once, then talk in plain ISP commands. Files are compared after
// stop(), when the program has exited and its flash image is complete.
TEST(sim_program, help_documents_every_option) {
    const process_result help = run_process(lorva_sim_path, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *option :
         {"lpc1114", "lpc1111", "lpc1115", "lpc1110", "reset low", "isp high", "handshake",
          "transfer", "anomalies", "xoffs_sent", "noise", "--tell", "--version", "gpio",
          "pin PIOn_m", "cpu_anomaly", "uart0_baud"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(help.err, "");
}

// The first groups of `entry` in the lines after the line that `from` begins
// (a line of its own), up to a line that `until` matches.
std::set<std::string> names_in(const std::string &text, const std::string &from,
                               const std::regex &entry, const std::regex &until) {
    std::set<std::string> names;
    // The newline in front of `from` ties the match to the start of a line, so a heading on the
    // very first line of the text is not found. A heading that is absent gives an empty stream and
    // so an empty set.
    const size_t at = text.find("\n" + from);
    std::istringstream lines(at == std::string::npos ? "" : text.substr(at + 1));
    std::string line;
    // Drops the heading line itself, so that a table's header row is never tested as an entry.
    std::getline(lines, line);
    std::smatch match;
    // `until` is tested before `entry`, so the line that ends a list cannot also add a name to it.
    while (std::getline(lines, line) && !std::regex_search(line, until)) {
        if (std::regex_search(line, match, entry)) {
            names.insert(match[1]);
        }
    }
    return names;
}

// sim/README.md and --help list the same options with the same values, and
// the same fault actions, points and occurrences.
TEST(sim_program, the_readme_lists_the_options_and_the_fault_grammar_of_the_help) {
    const std::string help = run_process(lorva_sim_path, {"--help"}).out;
    const std::string readme = read_file(LORVA_SOURCE_DIR "/sim/README.md");
    const std::regex blank("^$");
    const std::regex section("^## ");
    // Two blanks of indent, the option, at most one value word after a single blank, then a gap of
    // two blanks or the line's end. "  --seed N  text" gives "--seed N", so the value's name is
    // compared along with the option.
    const std::regex help_option("^  (--[a-z-]+( [^ ]+)?)( {2,}|$)");
    const std::regex readme_row("^\\| `([^`]+)` \\|");
    const std::set<std::string> options = names_in(help, "Options:\n", help_option, blank);
    // Two empty sets would compare equal, so a changed heading or layout could pass unnoticed; the
    // minimum size rules that out.
    EXPECT_GE(options.size(), 17u);
    EXPECT_EQ(names_in(readme, "## Options\n", readme_row, section), options);

    const std::regex help_entry("^    ([^ ]+)  ");
    // A list within the fault grammar ends at the next line indented by two blanks and starting
    // with a capital. Its entries are indented by four and cannot match this.
    const std::regex help_heading("^  [A-Z]");
    const std::regex table_end("^$");
    for (const std::string part : {"ACTION", "POINT", "WHEN"}) {
        SCOPED_TRACE(part);
        const std::set<std::string> help_names =
            names_in(help, "  " + part + "\n", help_entry, help_heading);
        EXPECT_GE(help_names.size(), 3u);
        EXPECT_EQ(names_in(readme, "| " + part + " |", readme_row, table_end), help_names);
    }
}

TEST(sim_program, refuses_bad_options_with_a_message) {
    // Each element is a whole argument list, and its first word labels a failure. The values sit
    // just outside what is accepted: 0x1FFFFFFFF needs 33 bits, 300 does not fit a byte, and --uid
    // gets three or five words where four are taken.
    const std::vector<std::vector<std::string>> cases = {
        {"--part", "lpc9999"},
        {"--part"},
        {"--part-id", "x12"},
        {"--part-id", "0x1FFFFFFFF"},
        {"--part-id", "0x"},
        {"--part-id", "0x-1"},
        {"--boot-version", "7"},
        {"--boot-version", "1.300"},
        {"--uid", "1,2,3"},
        {"--uid", "1,2,3,4,5"},
        {"--fault", "explode@J"},
        {"--seed", "-1"},
        {"--flash="},
        {"--line-end", "CRCR"},
        {"--line-time", "-1"},
        {"--line-time", "20000000"},
        {"--fast=yes"},
        {"--fault", "noise@J"},
        {"--bogus"},
        {"stray"},
    };
    for (const std::vector<std::string> &args : cases) {
        const process_result refused = run_process(lorva_sim_path, args);
        // Status 2 stands for a bad command line; a flash file that cannot be used ends with
        // status 1 instead.
        EXPECT_EQ(refused.status, 2) << args[0];
        EXPECT_EQ(refused.out, "") << args[0];
        // rfind with position 0 looks at the start of the text alone, so this holds just when the
        // message begins with the program's name.
        EXPECT_EQ(refused.err.rfind("lorva_sim: ", 0), 0u) << args[0] << ": " << refused.err;
    }
    // A good option comes first here, so the message has to name the argument that failed and not
    // simply the first one.
    process_result refused = run_process(lorva_sim_path, {"--fast", "--bogus"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("unknown option --bogus"), std::string::npos) << refused.err;
    refused = run_process(lorva_sim_path, {"--fast", "--seed"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--seed needs a value"), std::string::npos) << refused.err;
}

TEST(sim_program, prints_the_device_first_and_serves_one_connection_after_another) {
    // Values are given in forms that the chip must answer in decimal: 0x1234 comes back as 4660
    // and 0xFFFFFFFF as 4294967295, the largest 32-bit word. Both ways of passing a value, as the
    // next argument and after "=", are used.
    sim_device sim({"--fast", "--part", "lpc1115", "--part-id", "0x1234", "--boot-version", "4.2",
                    "--uid=1,2,0xFFFFFFFF,010"});
    const sim_witness witness(sim);
    EXPECT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
    for (int connection = 0; connection < 4; connection++) {
        int fd = peer_open(sim.path());
        ASSERT_GE(fd, 0);
        // The handshake is done on the first connection alone. The later ones send commands at
        // once and expect no echo, which shows that closing the terminal neither resets the chip
        // nor turns echo back on.
        if (connection == 0) {
            simtest::peer_synchronize(fd);
        }
        ASSERT_TRUE(peer_write(fd, "J\r\nK\r\nN\r\n"));
        // A leading zero does not make a number octal.
        std::string expected = "0\r\n4660\r\n0\r\n4\r\n2\r\n0\r\n1\r\n2\r\n4294967295\r\n10\r\n";
        EXPECT_EQ(peer_read(fd, expected.size()), expected) << connection;
        close(fd);
    }
    witness.expect_clean(true, "four connections at the handshake's rate");
    EXPECT_EQ(sim.stop(), 0);
}

TEST(sim_program, keeps_its_flash_file_and_state_file) {
    temp_dir directory;
    // Shorter than the 32768 bytes of the part's flash, so that the saved file also shows how the
    // remainder is filled.
    bytes loaded = simtest::pattern(2048);
    std::string flash = directory.write_file("flash.bin", as_text(loaded));
    std::string state = directory.file("state.txt");
    std::string link = directory.file("ttyLPC");
    sim_device sim({"--fast", "--flash", flash, "--state", state, "--link", link});
    // Read before a peer has connected: the state file must exist as soon as the device is up.
    EXPECT_NE(read_file(state).find("state isp\n"), std::string::npos) << read_file(state);

    // Opened through the link and not through sim.path(), so the dialogue below also proves where
    // the link leads.
    int fd = peer_open(link);
    ASSERT_GE(fd, 0);
    simtest::peer_synchronize(fd);
    // The loaded bytes read back above the remapped vectors.
    ASSERT_TRUE(peer_write(fd, "R 1024 44\r\n"));
    EXPECT_EQ(peer_line(fd), "0\r\n");
    std::string line = peer_line(fd);
    EXPECT_EQ(simtest::decode_line(line.substr(0, line.size() - 2)),
              bytes(loaded.begin() + 1024, loaded.begin() + 1068));
    EXPECT_EQ(peer_line(fd), isp_checksum(as_text(loaded, 1024, 44)) + "\r\n");
    // "OK" accepts the checksum of the read and gets no answer of its own; the nine bytes are the
    // "0" replies to U, P and E.
    ASSERT_TRUE(peer_write(fd, "OK\r\nU 23130\r\nP 0 0\r\nE 0 0\r\n"));
    EXPECT_EQ(peer_read(fd, 9), "0\r\n0\r\n0\r\n");
    close(fd);
    EXPECT_EQ(sim.stop(), 0);

    bytes saved = file_bytes(flash);
    ASSERT_EQ(saved.size(), 32768u);
    // These 4096 bytes are sector 0, which held the loaded pattern and was erased by "E 0 0". The
    // bytes compared next were never in the file and must be saved as erased flash.
    EXPECT_EQ(bytes(saved.begin(), saved.begin() + 4096), bytes(4096, 0xFF));
    EXPECT_EQ(bytes(saved.begin() + 4096, saved.end()), bytes(32768 - 4096, 0xFF));
    std::string final_state = read_file(state);
    EXPECT_NE(final_state.find("locked no\n"), std::string::npos) << final_state;
    struct stat info;
    // lstat looks at the link itself. stat would follow it and also fail on a link left behind
    // after its terminal had gone.
    EXPECT_NE(lstat(link.c_str(), &info), 0);
}

TEST(sim_program, a_flash_file_larger_than_the_part_is_refused) {
    temp_dir directory;
    // One byte more than the 8192 bytes of flash on the lpc1111.
    bytes big = simtest::pattern(8193);
    std::string flash = directory.write_file("flash.bin", as_text(big));
    const process_result refused =
        run_process(lorva_sim_path, {"--part", "lpc1111", "--flash", flash});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("larger than"), std::string::npos) << refused.err;
    // A refused file must keep its contents: nothing may be cut off or written back.
    EXPECT_EQ(file_bytes(flash), big);
}

TEST(sim_program, a_missing_flash_file_starts_erased_and_is_created_at_exit) {
    temp_dir directory;
    std::string flash = directory.file("new.bin");
    sim_device sim({"--fast", "--part", "lpc1111", "--flash", flash});
    // An interrupt must end the program as cleanly as stop() without an argument does, with status
    // 0 and the flash saved.
    EXPECT_EQ(sim.stop(SIGINT), 0);
    EXPECT_EQ(file_bytes(flash), bytes(8192, 0xFF));
}

TEST(sim_program, the_control_socket_resets_the_chip_into_its_isp) {
    temp_dir directory;
    std::string control = directory.file("control");
    // No valid vectors, and a routine at 0x200.
    bytes flash(512, 0xFF);
    const bytes routine = routines::hello();
    // The 512 filler bytes put the routine at offset 0x200, the address that "G 512 T" starts
    // below.
    flash.insert(flash.end(), routine.begin(), routine.end());
    sim_device sim({"--fast", "--control", control, "--flash",
                    directory.write_file("flash.bin", as_text(flash))});
    int fd = peer_open(sim.path());
    ASSERT_GE(fd, 0);
    // No valid code: ISP even with the pin released.
    simtest::peer_synchronize(fd);
    ASSERT_TRUE(peer_write(fd, "U 23130\r\nG 512 T\r\n"));
    EXPECT_EQ(peer_line(fd), "0\r\n");
    EXPECT_EQ(peer_line(fd), "0\r\n");
    // After the replies to U and G, the next line comes from the started routine, on the same
    // serial line.
    EXPECT_EQ(peer_line(fd), routines::HELLO_TEXT);

    int socket_fd = peer_connect(control);
    ASSERT_GE(socket_fd, 0);
    // The pin has to go low before the reset, since the reset is when it is sampled. The first
    // "state" must find the routine running and the last one the ISP.
    ASSERT_TRUE(peer_write(socket_fd, "state\nisp low\nreset\nstate\n"));
    std::string expected = "ok running\nok\nok\nok isp\n";
    EXPECT_EQ(peer_read(socket_fd, expected.size()), expected);
    close(socket_fd);
    // The terminal stayed open across the reset. A "?" answered with "Synchronized" shows the chip
    // waiting for a new handshake, not still in the earlier session.
    ASSERT_TRUE(peer_write(fd, "?"));
    EXPECT_EQ(peer_line(fd), "Synchronized\r\n");
    close(fd);
    EXPECT_EQ(sim.stop(), 0);
    struct stat info;
    EXPECT_NE(lstat(control.c_str(), &info), 0) << "the socket is removed at exit";
}

} // namespace
