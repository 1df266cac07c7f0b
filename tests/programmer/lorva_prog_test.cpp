// Runs the built program as a user would, against a scripted chip on a pty.
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "programmer/line/serial.h"
#include "tests/support/end_to_end.h"
#include "tests/support/isp_script.h"
#include "tests/support/process_runner.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"

namespace {

// The usage text's fixed lines, and the options that follow them.
const std::string fixed_usage = "Usage: lorva_util [options]\n"
                                "  CPU options:\n"
                                "   -lpc\n"
                                "  Command:\n"
                                "   -info\n"
                                "   -write <outfile>\n"
                                "   -read <address> <count> <infile>\n"
                                "   -execute <address>\n";
// Kept apart from fixed_usage because a run without arguments prints the two on different streams:
// the fixed lines on standard output and this text on standard error. The help options print both
// on standard output. The comparison is word for word, so a change to an option's help text has to
// be made here too.
const std::string options_usage =
    "  Options:\n"
    "   -run <address>       the same as -execute\n"
    "   -port <device>       serial device (default $LORVA_PORT, else /dev/ttyUSB0); auto, all: "
    "USB adapters\n"
    "   -list-ports          list the serial ports that could hold a board, with USB adapters' "
    "IDs and serials\n"
    "   -report <file>       append a JSON line per board and run: chip, image, result\n"
    "   -baud <rate>         9600, 19200, 38400, 57600, 115200 (default) "
    "or 230400\n"
    "   -timeout <ms>        the wait for an answer (default 2000); the other waits in "
    "proportion\n"
    "   -flash <file>        erase what it needs and program an ELF, Intel "
    "HEX or .bin file\n"
    "   -addr <address>      where a .bin file goes (0x hexadecimal or "
    "decimal; default 0)\n"
    "   -verify              read the flash back after -flash and compare it "
    "with the file\n"
    "   -crp                 let -flash program code read protection (can "
    "lock the chip for good)\n"
    "   -fast                -flash or -read through a RAM loader at 1000000 baud "
    "(see the README)\n"
    "   -fast-baud <rate>    the loader's rate, 230400 to 3000000 "
    "(implies -fast)\n"
    "   -erase               erase the whole flash (before -flash, or "
    "alone)\n"
    "   -boot                after -flash, or alone: reset to start the code "
    "(needs -control, or -fast)\n"
    "   -verbose             show the ISP exchange of -flash and -erase\n"
    "   -quiet               no banner, trace or report: errors, warnings "
    "and results only\n"
    "   -control             reset into ISP by DTR/RTS before the command\n"
    "   -control-invert      DTR and RTS are inverted on this adapter\n"
    "   -control-swap        RESET on RTS and ISP on DTR\n"
    "   -wire-log <file>     record every byte and line change in a new file (for a report)\n"
    "   -term                a terminal on the port (after the command, or "
    "alone)\n"
    "   -version             show the version\n"
    "   -h, -help, --help    show this text\n"
    "  Several -port options (or -port all) program the boards at once; -read then\n"
    "  writes one file per board, its port's name before the extension (FILE-ttyUSB0.hex).\n";
// What -h, -help and --help print. The empty line at the end belongs to standard output: the run
// without arguments expects it right after the fixed lines, and not after the options on standard
// error.
const std::string usage = fixed_usage + options_usage + "\n";

// Runs the program; the banner must come first.
prog_run run_program(const std::vector<std::string> &arguments) {
    // Splits off and checks the banner here, so that the callers compare outcome.out with the text
    // that follows it. The checks are EXPECTs, so a failed one still hands the result back to the
    // caller.
    const prog_run run = run_prog(arguments);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.banner, lorva_prog_banner);
    return run;
}

TEST(lorva_prog, prints_its_banner_first) {
    const prog_run outcome = run_program({"-lpc"});
    std::istringstream lines(outcome.banner);
    std::vector<std::string> banner;
    for (std::string line; std::getline(lines, line);) {
        banner.push_back(line);
    }
    // ASSERT, because the lines below index the vector and would read past its end if it were
    // shorter. std::getline makes no extra entry for the final newline, so the last empty string
    // stands for a real empty line.
    ASSERT_EQ(banner.size(), 7u);
    EXPECT_EQ(banner[0], "");
    EXPECT_EQ(banner[1].rfind("lorva_prog", 0), 0u);
    EXPECT_NE(banner[2], "");
    EXPECT_NE(banner[3], "");
    EXPECT_EQ(banner[4], "");
    // A fixed text that does not follow LORVA_VERSION; the program's own version is what -version
    // prints, and the command line table checks that.
    EXPECT_EQ(banner[5], "Version: February 01, 2018");
    EXPECT_EQ(banner[6], "");
}

// What a run prints after the banner: on standard output, the fixed lines
// alone; on standard error, what the program adds.
struct driver_case {
    std::vector<std::string> arguments;
    std::string printed;
    std::string errors;
    int status;
};

// Runs the rows one after another and goes on after a mismatch, so one run of the test reports all
// rows that differ. The quoted arguments in the trace identify the row, since the rows have no
// names.
void expect_outcomes(const std::vector<driver_case> &cases) {
    for (const driver_case &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        const prog_run outcome = run_program(c.arguments);
        EXPECT_EQ(outcome.out, c.printed);
        EXPECT_EQ(outcome.err, c.errors);
        EXPECT_EQ(outcome.status, c.status);
    }
}

TEST(lorva_prog, answers_each_command_line_with_its_message_and_status) {
    const temp_dir scratch;
    const std::string damaged = scratch.write_file("damaged.hex", ":0100000000FE\n");
    // A path alone: nothing is written there, which gives the row for an image that does not
    // exist.
    const std::string missing = scratch.file("missing.hex");
    const std::string no_chip = "Error: No chip type selected.\n";
    const std::string add_lpc = "  Add -lpc, for the LPC111x and LPC11Cxx chips that lorva_prog "
                                "programs.\n";
    const std::string version = "lorva_prog " LORVA_VERSION "\n";
    const std::string short_read = "Error: -read command takes 2 arguments\n";
    const std::string rate_hint = "  Choose one of 9600, 19200, 38400, 57600, 115200 or 230400.\n";
    const std::string no_command = "No command given: add one of -info, -read, -write, -run, "
                                   "-flash, -erase or -boot (-h describes them).\n";
    const std::string cannot_load = "Could not load hexfile\n";
    const std::string not_a_file = ": not a file (a device, a pipe or a folder)\n";
    // The rows fix what wins when words compete. Help and version win over a command given with
    // them, and a -read with too few arguments is reported before a missing -lpc. -run takes the
    // next word as its address whatever it is, so in "-run -lpc -info" the -lpc becomes address 0
    // and no chip is selected. No row gets as far as opening a port.
    expect_outcomes({
        // With no arguments standard output holds the fixed lines alone.
        {{}, fixed_usage + "\n", options_usage, 0},
        {{"-h"}, usage, "", 0},
        {{"-help"}, usage, "", 0},
        {{"--help"}, usage, "", 0},
        {{"-lpc", "-info", "-h"}, usage, "", 0},
        {{"-info"}, no_chip, add_lpc, 1},
        {{"-LPC", "-info"},
         no_chip,
         "Warning: -LPC is not an option: it was taken as the file name\n" + add_lpc,
         1},
        {{"-run", "-lpc", "-info"},
         no_chip,
         "Warning: -run: -lpc was read as 0: these numbers are decimal\n"
         "Warning: -run was dropped: the later -info replaces it\n" +
             add_lpc,
         1},
        {{"-lpc"}, "", no_command, 0},
        {{"-lpc", "fw.elf"}, "", no_command, 0},
        // A misspelt command must not end as if all went well.
        {{"-lpc", "--info"}, "", "Error: unknown option --info\n", 1},
        {{"-lpc", "-flahs", "fw.elf", "-lpc2"}, "", "Error: unknown option -flahs\n", 1},
        {{"-lpc2", "-info"},
         no_chip,
         "Warning: -lpc2 is not an option: it was taken as the file name\n" + add_lpc,
         1},
        // "No chip type selected" is the run's error line.
        {{"-flahs"}, no_chip, add_lpc + "  unknown option -flahs\n", 1},
        {{"-lpc", "-read", "5"}, short_read, "", 1},
        {{"-read", "5"}, short_read, "", 1},
        {{"-lpc", "-run"}, "", "Error: -run command takes 1 argument\n", 1},
        {{"-lpc", "-execute"}, "", "Error: -execute command takes 1 argument\n", 1},
        {{"-lpc", "-info", "-port"}, "", "Error: -port takes 1 argument\n", 1},
        {{"-lpc", "-info", "-baud"}, "", "Error: -baud takes 1 argument\n", 1},
        {{"-lpc", "-info", "-wire-log"}, "", "Error: -wire-log takes 1 argument\n", 1},
        {{"-lpc", "-info", "-baud", "300"},
         "",
         "Error: Unsupported baud rate 300\n" + rate_hint,
         1},
        {{"-lpc", "-info", "-baud", "fast"},
         "",
         "Error: Unsupported baud rate fast\n" + rate_hint,
         1},
        {{"-lpc", "-info", "-verify"}, "", "Error: -verify only goes with -flash\n", 1},
        {{"-version"}, version, "", 0},
        {{"--version", "-lpc", "-info"}, version, "", 0},
        {{"-lpc", "-run", "0", "-version"}, version, "", 0},
        {{"-lpc", "-write"},
         "No hexfile loaded.  Exiting...\n",
         "Error: -write needs the ELF or Intel HEX file to write; on a real board, use -flash "
         "<file>\n",
         1},
        {{"-write", "a.hex"}, no_chip, add_lpc, 1},
        {{"-lpc", "-read", "100", "16"},
         "No output filename.  Exiting...\n",
         "Error: -read needs the Intel HEX file to write: -read <address> <count> <file>\n",
         1},
        {{"-read", "100", "16", "out.hex"}, no_chip, add_lpc, 1},
        {{"-lpc", "-write", missing},
         cannot_load,
         "Error: " + missing + ": No such file or directory\n",
         1},
        {{"-lpc", "-write", damaged},
         "read_hex: Checksum failure on line 1!\n" + cannot_load,
         "Error: " + damaged +
             " holds neither ELF nor Intel HEX records that load; -write takes an ELF executable "
             "or an Intel HEX file (-flash also a raw .bin file).\n",
         1},
        // A device or a folder as the image would be read without end.
        {{"-lpc", "-write", "/dev/zero"}, cannot_load, "Error: /dev/zero" + not_a_file, 1},
        {{"-lpc", "-write", scratch.path()},
         cannot_load,
         "Error: " + scratch.path() + not_a_file,
         1},
        {{"-lpc", "-flash", "/dev/zero"}, "", "Error: /dev/zero" + not_a_file, 1},
        {{"-lpc", "-flash", scratch.path()}, "", "Error: " + scratch.path() + not_a_file, 1},
        {{"-lpc", "-flash"},
         "",
         "Error: -flash needs a file: an ELF executable, an Intel HEX file or a .bin file\n",
         1},
    });
}

TEST(lorva_prog, says_why_a_port_cannot_be_opened) {
    const temp_dir scratch;
    const std::string &directory = scratch.path();
    // Serves two purposes: as an image without data and as a port that is a plain file. With no
    // data record there is no lowest or highest address, so the -write row expects 0xffffffff for
    // both.
    const std::string file = directory + "/firmware.hex";
    scratch.write_file("firmware.hex", ":00000001FF\n");

    const std::string missing = directory + "/ttyUSB7";
    // This line is expected on standard output, while the reason and the advice that follow it are
    // expected on standard error.
    const std::string cannot_open = "Error: Cannot open serial port ";
    const std::string unplugged = "  No such file or directory: check that the serial adapter is "
                                  "plugged in, or name its device with -port\n";
    const std::string not_serial =
        "  Not a serial device: name the serial adapter's device with -port\n";
    const std::string out = directory + "/out.hex";
    // The counterpart of out.hex, which does not exist before its run. The failed read must keep
    // this file and say so, whereas for the new file no such message is expected.
    const std::string keep = scratch.write_file("keep.hex", "precious\n");
    // In the -write row the image is turned down for its length before the port is tried, so the
    // missing device is not mentioned there.
    expect_outcomes({
        {{"-lpc", "-info", "-port", missing}, cannot_open + missing + "\n", unplugged, 1},
        {{"-lpc", "-run", "0", "-port", missing}, cannot_open + missing + "\n", unplugged, 1},
        {{"-lpc", "-read", "0", "4", out, "-port", missing},
         cannot_open + missing + "\n",
         unplugged,
         1},
        {{"-lpc", "-port", "/nonexistent", "-read", "0", "64", keep},
         cannot_open + "/nonexistent\n",
         unplugged + "Kept " + keep +
             " as it was: nothing of a failed read goes into a file that exists already.\n",
         1},
        {{"-lpc", "-write", file, "-port", missing},
         "Loaded hexfile " + file +
             " from 0xffffffff to 0xffffffff\nError: Data chunk isn't 4 "
             "byte aligned.\n",
         "  -write needs an image whose length is a multiple of 4 bytes; -flash pads it with "
         "erased bytes.\n",
         1},
        {{"-lpc", "-run", "0", "-port", directory}, cannot_open + directory + "\n", not_serial, 1},
        {{"-lpc", "-info", "-port", file}, cannot_open + file + "\n", not_serial, 1},
    });
    // A failed read into a new file still delivers what came: nothing. A file
    // that was there stays as it was.
    EXPECT_EQ(read_file(out), ":00000001FF\n");
    EXPECT_EQ(read_file(keep), "precious\n");
    // This file was also given as a port, and the attempt to open it must not have changed it.
    EXPECT_EQ(read_file(file), ":00000001FF\n");
}

// Runs the program as an ordinary user: root may open and write anything.
prog_run run_unprivileged(const std::vector<std::string> &arguments) {
    // Without root rights the program already runs as an ordinary user, and setpriv, which needs
    // those rights to change the user, is not used.
    if (geteuid() != 0) {
        return run_prog(arguments);
    }
    // The numeric ids need no entry in the user database. Clearing the groups matters as much as
    // changing the user: a supplementary group kept from root could still give access to the
    // device or file.
    std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                          lorva_prog_path};
    as_nobody.insert(as_nobody.end(), arguments.begin(), arguments.end());
    // split_banner brings the result into the form that run_prog returns. Unlike run_program this
    // helper checks neither the banner nor the timeout, so a test that cares has to do so itself.
    return split_banner(run_process("/usr/bin/setpriv", as_nobody));
}

TEST(lorva_prog, refuses_a_device_it_may_not_open_or_that_another_program_holds) {
    scripted_peer peer;
    // The peer has no part to play; it provides the device, and at the end shows whether a refused
    // run sent anything to it.
    peer.play({silent()});
    const std::string &device = peer.path();
    const std::vector<std::string> arguments = {"-lpc", "-info", "-port", device};
    const std::string cannot_open = "Error: Cannot open serial port " + device + "\n";

    // Mode 0 shuts out even the owner of the device, but not root, which is why the run below has
    // to be unprivileged.
    ASSERT_EQ(chmod(device.c_str(), 0), 0);
    prog_run result = run_unprivileged(arguments);
    EXPECT_EQ(result.status, 1) << result.err;
    // Compares the end of the output alone, because run_unprivileged has not checked what comes
    // before it.
    EXPECT_EQ(result.out.substr(result.out.size() - cannot_open.size()), cannot_open);
    EXPECT_EQ(result.err, "  Permission denied: ask for access to the device (often membership "
                          "of its group, such as dialout)\n");

    // Anybody may open it now, but another program has it.
    ASSERT_EQ(chmod(device.c_str(), 0666), 0);
    // Opened through the same serial_open the programmer has, so the test process holds the port
    // in the way that another run of the program would.
    serial_port holder = {};
    ASSERT_EQ(serial_open(&holder, device.c_str()), 0);
    // Both users are tried because Linux lets a privileged process open a terminal that is in
    // exclusive mode. If the tests run as root, the open itself does not fail then, and the
    // program has to notice the holder by other means. Without root the two runs are the same.
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "unprivileged" : "as the tests run");
        result = unprivileged ? run_unprivileged(arguments) : run_prog(arguments);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out.substr(result.out.size() - cannot_open.size()), cannot_open);
        EXPECT_EQ(result.err, "  Device busy: another program has it open\n");
        // The holder still keeps later openers out.
        int exclusive = 0;
        // Exclusive mode belongs to the terminal, not to one file descriptor, so a refused run
        // that cleared it on its way out would open the port to others. TIOCGEXCL reads the mode
        // through the holder's descriptor after each run.
        ASSERT_EQ(ioctl(holder.fd, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1);
    }
    serial_close(&holder);
    peer.finish();
    // Neither the refused open nor the two busy ones may have sent a byte to a chip that someone
    // else could be using.
    EXPECT_EQ(peer.received(), "");
}

TEST(lorva_prog, reads_into_no_file_the_user_may_not_write) {
    const temp_dir scratch;
    const std::string locked = scratch.write_file("locked.hex", "locked\n");
    chmod(locked.c_str(), 0444);
    // Lets the unprivileged user pass through the folder to the file. The refusal then comes from
    // the file's own mode 0444 and not from a path that cannot be reached.
    chmod(scratch.path().c_str(), 0755);
    // The port does not exist either, yet the expected error is about the output file: the program
    // has to find out that it cannot write the result before it turns to the port.
    const prog_run result =
        run_unprivileged({"-lpc", "-port", "/nonexistent/tty", "-read", "0", "4", locked});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "Error: Cannot open output file " + locked + "\n  Permission denied\n");
    // Checked here because run_unprivileged does not do it.
    EXPECT_EQ(result.banner, lorva_prog_banner);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(locked), "locked\n");
}

// The scripted chip answers in decimal: 1074790443 is 0x4010002b, a part the program does not
// know. 4294967295 is the largest 32-bit value, which must come out as 0xffffffff and not as a
// negative or cut-off number.
const std::string info_printed = isp_handshake_trace() + "lpc_send_command command='J'\n"
                                                         "buffer='0'  CMD_SUCCESS (0)\n"
                                                         "buffer='1074790443'\n"
                                                         "Part: 4010002b (Unknown)\n\n"
                                                         "lpc_send_command command='K'\n"
                                                         "buffer='0'  CMD_SUCCESS (0)\n"
                                                         "buffer='1'\n"
                                                         "buffer='8'\n"
                                                         "Boot code version: 1.8\n"
                                                         "lpc_send_command command='N'\n"
                                                         "buffer='0'  CMD_SUCCESS (0)\n"
                                                         "buffer='4294967295'\n"
                                                         "UART ISP UID: 0xffffffff\n";

TEST(lorva_prog, shows_the_identity_of_the_chip_on_the_chosen_port) {
    scripted_peer peer;
    // The chip answers N with a status and four words, and the expected output shows the first of
    // them alone. The script still has to send all four, as the program would otherwise wait for
    // the rest of the answer.
    peer.play(isp_handshake() + isp_command("J", {"0", "1074790443"}) +
              isp_command("K", {"0", "1", "8"}) +
              isp_command("N", {"0", "4294967295", "1", "2", "3"}));
    const prog_run outcome = run_program({"-lpc", "-info", "-port", peer.path(), "-baud", "9600"});
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(outcome.out, info_printed);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    // The whole conversation in one string, so an extra, missing or reordered command fails the
    // test, as would a command sent after N.
    EXPECT_EQ(peer.received(), "?Synchronized\r\n10000\r\nA 0\r\nJ\r\nK\r\nN\r\n");
    // The settings are read from the terminal after the program has ended, which shows that -baud
    // reached the line: without it the rate would be 115200.
    const termios settings = peer.line_settings();
    EXPECT_EQ(cfgetospeed(&settings), B9600);
}

TEST(lorva_prog, starts_code_through_either_command_word) {
    // The number goes to the chip as the program read it, in decimal: -1 is passed on as "G -1 T",
    // and 0x400 stops at the x and gives 0, with a warning. Rows without a warning rely on the
    // empty default and so require an empty standard error.
    const struct {
        std::vector<std::string> words;
        const char *go;
        std::string warning = "";
    } cases[] = {
        {{"-run", "0"}, "G 0 T"},
        {{"-execute", "100"}, "G 100 T"},
        {{"-run", "-1"}, "G -1 T"},
        {{"-run", "0x400"},
         "G 0 T",
         "Warning: -run: 0x400 was read as 0: these numbers are decimal\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.go);
        scripted_peer peer;
        // The script follows a fixed order, handshake, unlock, then G, so a program that sent G
        // before the unlock would not get through it.
        peer.play(isp_handshake() + isp_command("U 23130", {"0"}) +
                  peer_script{expect(std::string(c.go) + "\n"), send("0\r\n")});
        // -lpc comes after -port here and before it in other tests: the order of the options must
        // not matter.
        std::vector<std::string> arguments = {"-port", peer.path(), "-lpc"};
        arguments.insert(arguments.end(), c.words.begin(), c.words.end());
        const prog_run outcome = run_program(arguments);
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(outcome.out, isp_handshake_trace() +
                                   "lpc_send_command command='U 23130'\n"
                                   "buffer='0'  CMD_SUCCESS (0)\n"
                                   "lpc_send_command command='" +
                                   c.go + "'\nbuffer='0'  CMD_SUCCESS (0)\n");
        EXPECT_EQ(outcome.err, c.warning);
        EXPECT_EQ(outcome.status, 0);
    }
}

TEST(lorva_prog, exits_1_when_the_chip_does_not_cooperate) {
    const struct {
        const char *name;
        std::vector<std::string> words;
        // The first script answers ? once, with the question itself, and then has nothing more to
        // say. One note about asking again is therefore expected before the hints, where a chip
        // that answers wrongly each time gets three.
        peer_script script;
        std::string last_lines;
        std::string errors = "";
    } cases[] = {
        {"no handshake",
         {"-info"},
         {expect("?"), send("?\r\n")},
         "Error: Cannot synchronize.  Try resetting chip.\n",
         isp_asked_again + isp_handshake_hints},
        {"refused unlock",
         {"-run", "0"},
         isp_handshake() + isp_command("U 23130", {"16"}),
         "Error: lpc_send_command(U 23130) error status='16' INVALID_CODE (16).\n",
         "Error: the chip did not start the code at 0 (0x00000000)\n"},
        {"refused K",
         {"-info"},
         isp_handshake() + isp_command("J", {"0", "1074790443"}) + isp_command("K", {"1"}),
         "Error: lpc_send_command(K) error status='1' INVALID_COMMAND (1).\n",
         "Error: the chip did not tell its whole identity (J, K, N)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer peer;
        peer.play(c.script);
        std::vector<std::string> arguments = {"-lpc", "-port", peer.path()};
        arguments.insert(arguments.end(), c.words.begin(), c.words.end());
        const prog_run outcome = run_program(arguments);
        EXPECT_EQ(peer.finish(), "");
        const std::string &printed = outcome.out;
        const std::string &last = c.last_lines;
        // Without this the unsigned subtraction below could wrap round when the program printed
        // less than expected, and substr would throw.
        ASSERT_GE(printed.size(), last.size());
        EXPECT_EQ(printed.substr(printed.size() - last.size()), last);
        EXPECT_EQ(outcome.err, c.errors);
        EXPECT_EQ(outcome.status, 1);
    }
}

// A block whose checksum disagrees is asked for again: the fixed message, and
// nothing on standard error.
TEST(lorva_prog, reads_a_block_again_after_a_checksum_failure) {
    const temp_dir scratch;
    const std::string out = scratch.file("out.hex");
    scripted_peer peer;
    // The data line carries the four bytes "abcd", whose values 97 + 98 + 99 + 100 add up to 394.
    // The first time the chip claims 395, so the program must answer RESEND; the second time the
    // sum agrees and it must answer OK. The printed error names the received sum first and the
    // computed one second.
    peer.play(isp_handshake() + isp_command("R 1024 4", {"0"}) +
              peer_script{send("$86)C9``\r\n395\r\n"), expect("RESEND\r\n"),
                          send("$86)C9``\r\n394\r\n"), expect("OK\r\n")});
    const prog_run outcome = run_program({"-lpc", "-port", peer.path(), "-read", "1024", "4", out});
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(outcome.out, isp_handshake_trace() + isp_command_trace("R 1024 4") +
                               "buffer='$86)C9``'\n"
                               "buffer='395'\n"
                               "Error: Checksum failure 395 394\n"
                               "buffer='$86)C9``'\n"
                               "buffer='394'\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    // One record of 04 bytes at 0400, which is 1024, with the data 61 62 63 64. Its bytes add up
    // to 0x192, and 6E brings the low byte to zero. The block appears once, so the damaged first
    // transfer left nothing behind.
    EXPECT_EQ(read_file(out), ":04040000616263646E\n:00000001FF\n");
}

// A pseudo-terminal has no modem-control lines: -control must say so and
// stop before the handshake, while without it the lines do not matter.
TEST(lorva_prog, stops_when_control_finds_no_modem_lines) {
    scripted_peer peer;
    // The peer expects no handshake: the run has to end at the missing modem lines before it sends
    // its first character.
    peer.play({silent()});
    const prog_run outcome = run_program({"-lpc", "-info", "-control", "-port", peer.path()});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, isp_no_modem_lines(peer.path()));
    EXPECT_EQ(outcome.status, 1);
    // The terminal alone starts the program first.
    const prog_run terminal = run_program({"-term", "-control", "-port", peer.path()});
    // The terminal needs no -lpc, so this run gets as far as the port and must fail for the same
    // reason, with its own form of the message.
    EXPECT_EQ(terminal.out, "");
    EXPECT_EQ(terminal.err, isp_no_modem_lines(peer.path(), false));
    EXPECT_EQ(terminal.status, 1);
    peer.finish();
    EXPECT_EQ(peer.received(), "");
}

TEST(lorva_prog, opens_nothing_after_a_command_line_error) {
    // One peer serves all five runs, so a byte sent by any of them would show up in
    // peer.received() at the end.
    scripted_peer peer;
    peer.play({silent()});
    for (const std::vector<std::string> &arguments : std::vector<std::vector<std::string>>{
             {"-port", peer.path(), "-info"},
             {"-port", peer.path(), "-lpc", "-run"},
             {"-port", peer.path(), "-lpc", "-info", "-baud", "1"},
             // A device given as the image would be read without end.
             {"-port", peer.path(), "-lpc", "-write", "/dev/zero"},
             {"-port", peer.path(), "-lpc", "-flash", "/dev/zero"}}) {
        SCOPED_TRACE(quoted_arguments(arguments));
        // The status alone is compared, since the messages are covered by the table of command
        // lines. What matters here is that a valid port was given and still not used.
        EXPECT_EQ(run_program(arguments).status, 1);
    }
    // Has to come before peer.received(), so that the peer has finished reading when its record is
    // compared.
    peer.finish();
    EXPECT_EQ(peer.received(), "");
}

} // namespace
