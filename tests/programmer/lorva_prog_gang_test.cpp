// Several boards at once: one lorva_prog run with several -port options, each
// board a simulated chip of its own with its own UID; the ports found in a
// system tree made by the test (-list-ports, -port auto and all); the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/end_to_end.h"
#include "tests/support/flash_chip.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

// The UID as the simulated chip takes it: four decimal words with commas. Board 3 gives
// "268435459,536870915,805306371,1073741827". It must use the same numbers as uid_text, which the
// tests look for in the program's output.
std::string uid_option(int board) {
    char text[64];
    snprintf(text, sizeof text, "%u,%u,%u,%u", 0x10000000u + board, 0x20000000u + board,
             0x30000000u + board, 0x40000000u + board);
    return text;
}

// The same four words as the program prints them, as eight hex digits each: board 3 is
// "10000003-20000003-30000003-40000003". The 35 characters and the terminating zero fit the
// buffer.
std::string uid_text(int board) {
    char text[40];
    snprintf(text, sizeof text, "%08x-%08x-%08x-%08x", 0x10000000u + board, 0x20000000u + board,
             0x30000000u + board, 0x40000000u + board);
    return text;
}

// Boards, each a paced simulated chip with its own UID; options_for gives a
// board's own further options (a fault).
struct boards {
    // options go to every board, fault only to the board with index faulty. The default of -1
    // matches no index, so a gang without faults needs no further arguments.
    explicit boards(int count, const std::vector<std::string> &options = {}, int faulty = -1,
                    const std::vector<std::string> &fault = {}) {
        for (int i = 0; i < count; ++i) {
            // A copy for each board, so one board's UID and fault do not reach the next.
            std::vector<std::string> own = options;
            own.push_back("--uid");
            own.push_back(uid_option(i));
            if (i == faulty) {
                own.insert(own.end(), fault.begin(), fault.end());
            }
            chips.push_back(std::make_unique<flash_chip>(own, "", flash_chip::paced));
        }
    }
    // The ports come in the order of chips, so the first -port belongs to board 0.
    std::vector<std::string> port_words() const {
        std::vector<std::string> words;
        for (const auto &chip : chips) {
            words.push_back("-port");
            words.push_back(chip->path());
        }
        return words;
    }
    // The index is the board number used in uid_option. Held by pointer, a chip stays at its
    // address while the vector grows.
    std::vector<std::unique_ptr<flash_chip>> chips;
};

// The short name a board goes by: "pts3" for /dev/pts/3.
std::string board_name(const flash_chip &chip) {
    // The tests expect this name in front of a board's messages, at the start of its table row and
    // in the names of its files, so it has to follow the program's own naming.
    const fs::path path(chip.path());
    return path.parent_path().filename().string() + path.filename().string();
}

// words is taken by value, so the caller's list stays as it is and calls can be nested. The order
// is kept: words first, then more.
std::vector<std::string> with(std::vector<std::string> words,
                              const std::vector<std::string> &more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// Reads one JSON value from each line. The parser throws on an empty or broken line, which fails
// the test that called it.
std::vector<nlohmann::json> report_lines(const std::string &path) {
    std::vector<nlohmann::json> lines;
    std::istringstream text(read_file(path));
    std::string line;
    while (std::getline(text, line)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// The lines of text that begin with prefix.
int lines_starting(const std::string &text, const std::string &prefix) {
    int count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with position 0 can match only at the start of the line. "pts3: Error: ..." is
        // therefore not counted for "Error:", which lets the tests tell a board's own error from
        // one of the whole run.
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

// The parameter is the number of boards.
class gang_sizes : public testing::TestWithParam<int> {};

TEST_P(gang_sizes, every_board_holds_the_image_and_the_report_names_each_by_its_uid) {
    const int count = GetParam();
    boards gang(count);
    temp_dir scratch;
    // 8192 bytes fill two sectors exactly, from which the last address 0x00001fff in the report
    // follows.
    const std::string image = random_bytes(8192, 11);
    const std::string hex = scratch.file("image.hex");
    ASSERT_TRUE(write_hex_file(hex, 0, image));
    const std::string report = scratch.file("report.jsonl");
    const prog_run run = run_prog(
        with(with({"-lpc"}, gang.port_words()), {"-flash", hex, "-verify", "-report", report}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_starting(run.err, "Error"), 0) << run.err;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THAT(run.out, HasSubstr(uid_text(i)));
        // Progress of a gang goes to err behind the board's name, while the table with the UIDs is
        // in out.
        EXPECT_THAT(run.err, HasSubstr(board_name(*gang.chips[i]) + ": Flashed 8192 bytes"));
        EXPECT_FLASH(gang.chips[i]->saved_flash(), flash_after(image));
    }
    const std::vector<nlohmann::json> lines = report_lines(report);
    // ASSERT, because the number matters below: as many lines as boards, and each board's UID
    // among them, means exactly one line for each board.
    ASSERT_EQ(lines.size(), static_cast<size_t>(count));
    std::vector<std::string> uids;
    for (const nlohmann::json &line : lines) {
        EXPECT_EQ(line["result"], "ok");
        EXPECT_EQ(line["command"], "-flash");
        EXPECT_EQ(line["image_file"], hex);
        EXPECT_EQ(line["bytes_written"], 8192);
        EXPECT_EQ(line["flash_range"]["last"], "0x00001fff");
        EXPECT_EQ(line["part_id"], "0x2540102b");
        EXPECT_EQ(line["boot_code_version"], "1.7");
        // A SHA-256 is 32 bytes, so 64 hex digits; only the length is checked here.
        EXPECT_EQ(line["image_sha256"].get<std::string>().size(), 64u);
        uids.push_back(line["uid"]);
    }
    for (int i = 0; i < count; ++i) {
        // Looked up in any order, since the boards work side by side and the lines need not follow
        // the -port options.
        EXPECT_THAT(uids, testing::Contains(uid_text(i)));
    }
}

INSTANTIATE_TEST_SUITE_P(four_and_eight, gang_sizes, testing::Values(4, 8));

TEST(gang, one_board_failing_leaves_the_others_programmed_and_says_which) {
    // Board 1 stops at its W command. Being the middle one, it has a healthy board on either side
    // in the port list.
    boards gang(3, {}, 1, {"--fault", "stop@W"});
    temp_dir scratch;
    const std::string image = random_bytes(4096, 5);
    const std::string hex = scratch.file("image.hex");
    ASSERT_TRUE(write_hex_file(hex, 0, image));
    const std::string report = scratch.file("report.jsonl");
    const prog_run run =
        run_prog(with(with({"-lpc"}, gang.port_words()), {"-flash", hex, "-report", report}));
    // One failed board is enough for status 1, even though the other two are programmed
    // completely.
    EXPECT_EQ(run.status, 1);
    const std::string failing = board_name(*gang.chips[1]);
    // One error line of the gang's own; the board's own behind its name.
    EXPECT_EQ(lines_starting(run.err, "Error:"), 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Error: 1 of 3 boards failed: " + failing));
    EXPECT_THAT(run.err, HasSubstr(failing + ": Error:"));
    EXPECT_FLASH(gang.chips[0]->saved_flash(), flash_after(image));
    EXPECT_FLASH(gang.chips[2]->saved_flash(), flash_after(image));
    const std::vector<nlohmann::json> lines = report_lines(report);
    ASSERT_EQ(lines.size(), 3u);
    int failed = 0;
    for (const nlohmann::json &line : lines) {
        // The failing board's line is found by its port, as the position of a line in the report
        // is not relied on.
        if (line["port"] == gang.chips[1]->path()) {
            // result holds "ok" or the text of the error, so this line both marks the failure and
            // says why.
            EXPECT_THAT(line["result"].get<std::string>(), HasSubstr("Error"));
            ++failed;
        } else {
            EXPECT_EQ(line["result"], "ok");
        }
    }
    EXPECT_EQ(failed, 1);
    // The table's row for the failing board carries its error.
    std::istringstream table(run.out);
    std::string row;
    bool found = false;
    while (std::getline(table, row)) {
        // The space belongs to the match: with the name alone, "pts1" would also find the row of
        // "pts12".
        if (row.rfind(failing + " ", 0) == 0) {
            found = true;
            EXPECT_THAT(row, HasSubstr("Error"));
        }
    }
    // Without this, a table that left out the failing board would pass, as the check inside the
    // loop would never run.
    EXPECT_TRUE(found) << run.out;
}

TEST(gang, read_writes_a_file_per_board_named_after_its_port) {
    boards gang(2);
    temp_dir scratch;
    // The name given on the command line is only a pattern: for /dev/pts/3 the file becomes
    // backup-pts3.hex.
    const std::string backup = scratch.file("backup.hex");
    const prog_run run =
        run_prog(with(with({"-lpc"}, gang.port_words()), {"-read", "512", "1024", backup}));
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto &chip : gang.chips) {
        const std::string name = board_name(*chip);
        uint32_t address = 0;
        std::string bytes;
        // Reads the file back into address and bytes, which must repeat the start and the length
        // given to -read: 512 and 1024.
        EXPECT_TRUE(read_hex_file(scratch.file("backup-" + name + ".hex"), &address, &bytes))
            << name;
        EXPECT_EQ(address, 512u);
        EXPECT_EQ(bytes.size(), 1024u);
    }
    // The unchanged name must not appear, or the boards would have written to one common file.
    EXPECT_FALSE(fs::exists(backup));
}

TEST(gang, wire_log_writes_a_log_per_board_named_after_its_port) {
    boards gang(2);
    temp_dir scratch;
    const std::string log = scratch.file("wire.log");
    const prog_run run =
        run_prog(with(with({"-lpc"}, gang.port_words()), {"-info", "-wire-log", log}));
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto &chip : gang.chips) {
        const std::string name = board_name(*chip);
        // As with -read, the board's name goes in front of the extension: wire.log becomes
        // wire-pts3.log.
        const std::string text = read_file(scratch.file("wire-" + name + ".log"));
        EXPECT_THAT(text, testing::StartsWith("lorva-wire-log 1\n")) << name;
        // The port's path inside the log shows that the file belongs to the board it is named
        // after.
        EXPECT_THAT(text, testing::HasSubstr(" open 115200 " + chip->path() + "\n")) << name;
    }
    // No shared log under the plain name, where the traffic of the two boards would be mixed.
    EXPECT_FALSE(fs::exists(log));
}

TEST(gang, commands_that_need_one_board_are_refused_with_several_ports) {
    boards gang(2);
    // The first list spells out its type, from which the loop's element type is deduced; the bare
    // lists after it are converted to it.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"-write", "x.hex"}, {"-run", "268436224"}, {"-info", "-term"}}) {
        SCOPED_TRACE(quoted_arguments(words));
        const prog_run run = run_prog(with(with({"-lpc"}, gang.port_words()), words));
        EXPECT_EQ(run.status, 1);
        // x.hex is never created, yet there is a single error and it is about the ports. The
        // refusal therefore comes before the file is looked at.
        EXPECT_EQ(lines_starting(run.err, "Error:"), 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("several ports go with"));
    }
}

// A system tree with USB-serial adapters, each device a link to a chip.
struct fake_system {
    // Only the paths of the chips are used, as targets of links. The chips must stay alive for as
    // long as programs are run against this tree.
    explicit fake_system(const std::vector<const flash_chip *> &adapters) {
        const fs::path top = scratch.path();
        fs::create_directories(top / "sys/class/tty");
        fs::create_directories(top / "dev");
        for (size_t i = 0; i < adapters.size(); ++i) {
            const std::string name = "ttyUSB" + std::to_string(i);
            const fs::path usb = top / ("sys/devices/usb1/1-" + std::to_string(i + 1));
            // For the first adapter this is sys/devices/usb1/1-1/1-1:1.0/ttyUSB0. The ids and
            // names are written two levels up, in 1-1, so the program has to climb from the port
            // to the USB device to find them.
            const fs::path port = usb / ("1-" + std::to_string(i + 1) + ":1.0") / name;
            fs::create_directories(port);
            write(usb / "idVendor", "0403");
            write(usb / "idProduct", "6001");
            write(usb / "manufacturer", "FTDI");
            write(usb / "product", "FT232R USB UART");
            write(usb / "serial", "A5028" + std::to_string(i));
            fs::create_directories(top / "sys/class/tty" / name);
            // The class entry leads to the port through its "device" link, and the link in dev
            // leads to the simulated chip. The program can thus find an adapter and also open it.
            fs::create_directory_symlink(port, top / "sys/class/tty" / name / "device");
            fs::create_symlink(adapters[i]->path(), top / "dev" / name);
        }
        // A legacy port with no UART behind it, and a pseudo-terminal.
        fs::create_directories(top / "sys/devices/platform/serial8250/tty/ttyS0");
        fs::create_directories(top / "sys/class/tty/ttyS0");
        fs::create_directory_symlink(top / "sys/devices/platform/serial8250/tty/ttyS0",
                                     top / "sys/class/tty/ttyS0/device");
        write(top / "sys/class/tty/ttyS0/type", "0");
        // This entry has no "device" link at all, unlike ttyS0, which has one but is of type 0.
        // Neither may be listed as an adapter.
        fs::create_directories(top / "sys/class/tty/ptmx");
    }
    static void write(const fs::path &path, const std::string &text) {
        FILE *file = fopen(path.c_str(), "w");
        // The value ends with a newline, which must not turn up in the port list.
        fprintf(file, "%s\n", text.c_str());
        fclose(file);
    }
    prog_run run(const std::vector<std::string> &words,
                 const std::vector<std::string> &environment = {}) const {
        // LORVA_PORTS_ROOT makes the program look for ports in this tree instead of the machine's
        // own. Going through env sets it for that one run and leaves the test's own environment
        // alone.
        std::vector<std::string> arguments = {"env", "LORVA_PORTS_ROOT=" + scratch.path()};
        arguments.insert(arguments.end(), environment.begin(), environment.end());
        // The program comes after all assignments, since env passes everything behind it on as the
        // program's arguments.
        arguments.push_back(lorva_prog_path);
        arguments.insert(arguments.end(), words.begin(), words.end());
        return split_banner(run_process("/usr/bin/env", arguments));
    }
    temp_dir scratch;
};

TEST(ports, list_ports_shows_each_adapter_with_its_ids_and_serial) {
    flash_chip one;
    flash_chip two;
    const fake_system system({&one, &two});
    const prog_run run = system.run({"-list-ports"});
    EXPECT_EQ(run.status, 0);
    const std::string dev = system.scratch.path() + "/dev/";
    // Compared as a whole, so it also shows that ttyS0 and ptmx are left out and that the adapters
    // come in the order of their names.
    EXPECT_EQ(run.out, dev + "ttyUSB0  USB 0403:6001  FTDI FT232R USB UART  serial A50280\n" + dev +
                           "ttyUSB1  USB 0403:6001  FTDI FT232R USB UART  serial A50281\n");
}

TEST(ports, auto_takes_the_only_adapter_and_refuses_none_or_several_with_the_list) {
    flash_chip one;
    flash_chip two;
    {
        // The tree is not empty even without adapters: ttyS0 and ptmx are still there, and auto
        // must not settle for either of them.
        const fake_system none({});
        const prog_run run = none.run({"-lpc", "-port", "auto", "-info"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lines_starting(run.err, "Error:"), 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("no USB-serial adapter is attached"));
    }
    {
        const fake_system single({&one});
        const prog_run run = single.run({"-lpc", "-port", "auto", "-info"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr("Part: 2540102b"));
    }
    {
        const fake_system both({&one, &two});
        const prog_run run = both.run({"-lpc", "-port", "auto", "-info"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lines_starting(run.err, "Error:"), 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("2 USB-serial adapters are attached"));
        EXPECT_THAT(run.err, HasSubstr("ttyUSB0  USB 0403:6001"));
        EXPECT_THAT(run.err, HasSubstr("ttyUSB1  USB 0403:6001"));
        // all takes both.
        const prog_run all = both.run({"-lpc", "-port", "all", "-info"});
        EXPECT_EQ(all.status, 0) << all.err;
        // The boards go by the names of the links, ttyUSB0 and ttyUSB1, not by the
        // pseudo-terminals behind them. Two such rows mean that both were reached.
        EXPECT_EQ(lines_starting(all.out, "ttyUSB"), 2) << all.out;
    }
}

TEST(ports, lorva_port_names_the_default_port_and_a_port_option_overrides_it) {
    flash_chip chip;
    // No adapter in the tree, so the chip can be found through LORVA_PORT alone.
    const fake_system system({});
    const prog_run from_environment = system.run({"-lpc", "-info"}, {"LORVA_PORT=" + chip.path()});
    EXPECT_EQ(from_environment.status, 0) << from_environment.err;
    EXPECT_THAT(from_environment.out, HasSubstr("Part: 2540102b"));
    // LORVA_PORT still names a working chip. The run can only fail if the -port option wins and
    // the program does not fall back to the variable.
    const prog_run overridden =
        system.run({"-lpc", "-port", "/nonexistent/tty", "-info"}, {"LORVA_PORT=" + chip.path()});
    EXPECT_EQ(overridden.status, 1);
    EXPECT_THAT(overridden.out, HasSubstr("Cannot open serial port /nonexistent/tty"));
}

TEST(report, a_single_run_appends_its_line_on_success_and_on_failure) {
    flash_chip chip({"--uid", uid_option(7)});
    // Same UID, but never contacted before the last run. Using the first chip again would compare
    // a chip after the handshake with one before it.
    flash_chip twin({"--uid", uid_option(7)});
    temp_dir scratch;
    const std::string report = scratch.file("report.jsonl");
    const prog_run info = run_prog({"-lpc", "-port", chip.path(), "-info", "-report", report});
    EXPECT_EQ(info.status, 0) << info.err;
    const prog_run bad =
        run_prog({"-lpc", "-port", scratch.file("none"), "-info", "-report", report});
    EXPECT_EQ(bad.status, 1);
    const std::vector<nlohmann::json> lines = report_lines(report);
    // Two lines after two runs: the second run added to the file instead of replacing it, and a
    // run that failed was recorded as well.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["uid"], uid_text(7));
    EXPECT_EQ(lines[0]["result"], "ok");
    // The key has to be present even without a value: on a const object, operator[] does not add a
    // missing one. -info has no image, so the value is null.
    EXPECT_EQ(lines[0]["image_file"], nullptr);
    // The port could not be opened, so no UID was ever read.
    EXPECT_EQ(lines[1]["uid"], nullptr);
    EXPECT_THAT(lines[1]["result"].get<std::string>(), HasSubstr("Cannot open serial port"));
    // The identity is read for the report alone: the -info output is as without it.
    const prog_run plain = run_prog({"-lpc", "-port", twin.path(), "-info"});
    EXPECT_EQ(plain.out, info.out);
}

// A report that cannot be kept fails the run before the chip is touched,
// alone and on each board of a gang.
TEST(report, one_that_cannot_be_written_fails_the_run_before_the_chip_is_contacted) {
    boards gang(2);
    temp_dir scratch;
    const std::string report = scratch.file("no-such-folder/report.jsonl");
    // The same check with one port and with both, because a gang must also stop before any of its
    // boards is contacted.
    const std::vector<std::vector<std::string>> port_words = {{"-port", gang.chips[0]->path()},
                                                              gang.port_words()};
    for (const std::vector<std::string> &ports : port_words) {
        SCOPED_TRACE(quoted_arguments(ports));
        const prog_run run = run_prog(with(with({"-lpc"}, ports), {"-info", "-report", report}));
        EXPECT_EQ(run.status, 1);
        // Both streams are counted together, so the error may appear once in total, not once for
        // each board.
        EXPECT_EQ(lines_starting(run.out + run.err, "Error:"), 1) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr("Error: cannot open the report " + report));
        EXPECT_THAT(run.err + run.out, Not(HasSubstr("Part: ")));
    }
    for (const auto &chip : gang.chips) {
        // Checked after both runs: board 0 was named in each of them and still waits for its first
        // handshake.
        EXPECT_THAT(chip->state(), HasSubstr("handshake autobaud\n"));
    }
}

TEST(gang, a_signal_lets_every_board_finish_its_transfer_and_each_can_be_reached_again) {
    boards gang(3);
    temp_dir scratch;
    const std::string hex = scratch.file("image.hex");
    // The largest image for these chips. Together with their pacing it keeps the transfers going
    // long enough for the signal to arrive in the middle of one.
    ASSERT_TRUE(write_hex_file(hex, 0, random_bytes(32768, 3)));
    std::vector<std::string> arguments = with({"-lpc"}, gang.port_words());
    arguments = with(arguments, {"-flash", hex});
    // Started without waiting for its end, since the signal has to be sent while it runs.
    const pid_t pid = spawn_process(lorva_prog_path, arguments, -1, -1, -1);
    // kill below must get a real process: with 0 or -1 it would signal a whole group of processes,
    // the test among them.
    ASSERT_GT(pid, 0);
    // Once a board is in the middle of a W.
    EXPECT_TRUE(gang.chips[0]->device().wait_for_state("transfer write", 30000));
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program has to die from the signal itself, not exit with a status of its own, so that
    // its caller can see the interruption. WTERMSIG has a meaning only in that case.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    for (const auto &chip : gang.chips) {
        // No chip may be left waiting for the rest of a block, where it would take the next
        // command for data.
        EXPECT_TRUE(chip->device().wait_for_state("transfer none")) << chip->state();
        // Contacted one at a time and without a reset, so each board must have been left in a
        // state from which a new run can start.
        const prog_run again = run_prog({"-lpc", "-port", chip->path(), "-info"});
        EXPECT_EQ(again.status, 0) << again.err;
    }
}

} // namespace
