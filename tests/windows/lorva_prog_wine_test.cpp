// lorva_prog.exe, the Windows build, run under Wine against the built
// simulated chip, whose pseudo-terminal Wine shows the program as a COM
// port: the Win32 serial device, the console's Ctrl-C, the terminal, the
// output files and the paths with drive letters and backslashes, each
// asserted on the chip's flash, its witness and the files left.
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
#include "tests/support/interactive_process.h"
#include "tests/support/process_runner.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_program.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_prog.h"

namespace {

using testing::HasSubstr;

const std::string exe = LORVA_WINDOWS_PROG;
const std::string bridge = LORVA_BINARY_DIR "/tests/tools/liblorva_modem_bridge.so";
constexpr size_t flash_size = 32768;

// The simulated chip with its flash in a file, linked into Wine as a COM
// port; unpaced unless asked.
class wine_chip {
  public:
    explicit wine_chip(const std::string &flash = "", bool paced = false,
                       const std::vector<std::string> &options = {})
        : flash_file_(write_flash(flash)), device_(all_options(paced, options)),
          port_(device_.path()) {}

    const sim_device &device() const { return device_; }
    const temp_dir &folder() const { return folder_; }
    const std::string &port() const { return port_.name(); }

    // Runs lorva_prog.exe -lpc -port COMn, then words, with the chip as
    // witness: a run with status 0 must leave no anomaly.
    prog_run run(const std::vector<std::string> &words, const std::string &input = "") const {
        const sim_witness witness(device_);
        std::vector<std::string> arguments = {"-lpc", "-port", port()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        prog_run result = run_wine_prog(exe, arguments, input);
        witness.expect_clean(result.status == 0, quoted_arguments(words));
        return result;
    }

    // Stops the chip (which saves its flash) and returns what it saved.
    std::string saved_flash() {
        device_.stop();
        return read_file(flash_file_);
    }

  private:
    std::string write_flash(const std::string &flash) const {
        return flash.empty() ? folder_.file("flash.bin") : folder_.write_file("flash.bin", flash);
    }
    std::vector<std::string> all_options(bool paced, const std::vector<std::string> &options) {
        std::vector<std::string> all = {"--flash", flash_file_};
        if (!paced) {
            all.push_back("--fast");
        }
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }

    temp_dir folder_;
    std::string flash_file_;
    sim_device device_;
    wine_port port_;
};

TEST(lorva_prog_wine, info_on_the_port_by_either_name_with_lf_line_ends) {
    wine_chip chip;
    for (const std::string &name : {chip.port(), "\\\\.\\" + chip.port()}) {
        SCOPED_TRACE(name);
        const prog_run run = run_wine_prog(exe, {"-lpc", "-port", name, "-info"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // The banner as on Linux, byte for byte: no CR before its LFs.
        EXPECT_EQ(run.banner, lorva_prog_banner);
        EXPECT_THAT(run.out, HasSubstr("Part: 2540102b ("));
        EXPECT_THAT(run.out, HasSubstr("Boot code version: 1.7\n"));
        EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
    }
}

TEST(lorva_prog_wine, a_port_that_is_not_there_is_refused_as_on_linux) {
    const prog_run run = run_wine_prog(exe, {"-lpc", "-port", "COM250", "-info"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("Error: Cannot open serial port COM250\n"));
    EXPECT_EQ(run.err, "  No such file or directory: check that the serial adapter is plugged in, "
                       "or name its device with -port\n");
}

// Network ports are not supported on Windows yet, and the run says so.
TEST(lorva_prog_wine, a_network_port_is_refused_as_not_supported_yet) {
    for (const char *port : {"rfc2217://localhost:2217", "socket://[::1]:3000"}) {
        SCOPED_TRACE(port);
        const prog_run run = run_wine_prog(exe, {"-lpc", "-port", port, "-info"});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.out,
                    HasSubstr("Error: Cannot open serial port " + std::string(port) + "\n"));
        EXPECT_EQ(run.err, "  Network ports are not supported on Windows yet: name a COM port "
                           "with -port, or run lorva_prog on Linux for rfc2217:// and "
                           "socket://\n");
    }
}

// Wine's device list has no COM port (its links in dosdevices are not
// devices): the list is empty, and auto finds no adapter.
TEST(lorva_prog_wine, list_ports_reads_the_device_list) {
    const prog_run listed = run_wine_prog(exe, {"-list-ports"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, "No serial ports found.\n");
    const prog_run automatic = run_wine_prog(exe, {"-lpc", "-port", "auto", "-info"});
    EXPECT_EQ(automatic.status, 1);
    EXPECT_THAT(automatic.err, HasSubstr("Error: -port auto: no USB-serial adapter is attached\n"));
}

TEST(lorva_prog_wine, flash_verify_read_and_erase_through_windows_paths) {
    wine_chip chip;
    const std::string image = random_bytes(20000, 27);
    const std::string hex = chip.folder().file("image.hex");
    ASSERT_TRUE(write_hex_file(hex, 0, image));

    const prog_run flashed = chip.run({"-flash", windows_path(hex), "-verify"});
    EXPECT_EQ(flashed.status, 0) << flashed.out << flashed.err;
    EXPECT_THAT(flashed.out, HasSubstr("Flashed 20000 bytes"));

    // Read into a file that exists: replaced whole, through a path with
    // backslashes and a drive letter. (In ISP mode the boot ROM's vectors
    // show in the first 512 bytes.)
    const std::string out = chip.folder().write_file("out.hex", "old\n");
    const prog_run read = chip.run({"-read", "512", "32256", windows_path(out)});
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    uint32_t address = 0;
    std::string bytes;
    ASSERT_TRUE(read_hex_file(out, &address, &bytes));
    EXPECT_EQ(address, 512u);
    // Its lines end in LF, as on Linux.
    EXPECT_EQ(read_file(out).find('\r'), std::string::npos);
    EXPECT_TRUE(bytes == flash_after(image).substr(512));

    const prog_run erased_run = chip.run({"-erase"});
    EXPECT_EQ(erased_run.status, 0) << erased_run.out << erased_run.err;
    EXPECT_TRUE(erased(chip.saved_flash()));
    EXPECT_EQ(chip.folder().names(),
              (std::vector<std::string>{"flash.bin", "image.hex", "out.hex"}));
}

// -write reads its Intel HEX records from the bytes the file held, which
// Windows, without fmemopen, takes through a temporary file of its own.
TEST(lorva_prog_wine, write_loads_an_intel_hex_file_into_ram) {
    wine_chip chip;
    const std::string hex = chip.folder().file("abcd.hex");
    ASSERT_TRUE(write_hex_file(hex, 0, "ABCD"));
    const prog_run run = chip.run({"-write", windows_path(hex)});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out,
                HasSubstr("Loaded hexfile " + windows_path(hex) + " from 0x0000 to 0x0003\n"));
    EXPECT_EQ(chip.folder().names(), (std::vector<std::string>{"abcd.hex", "flash.bin"}));
}

TEST(lorva_prog_wine, fast_flash_changes_the_rate_of_the_com_port) {
    wine_chip chip;
    const std::string image = random_bytes(flash_size, 28);
    const std::string file = chip.folder().write_file("image.bin", image);
    // The chip's witness records bytes at another rate than the one it is at:
    // the port's change to -fast's default rate, 1000000 baud, must really
    // happen. Whether the
    // loader's short window for confirming it is met depends on how busy the
    // machine is; missed, the run goes on at 115200 baud, and says so.
    const prog_run run = chip.run({"-flash", windows_path(file), "-fast", "-verify"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const bool changed = run.out.find(", 1000000 baud\n") != std::string::npos;
    const bool kept = run.err.find("Warning: the RAM loader") != std::string::npos &&
                      run.err.find(" 1000000 baud") != std::string::npos;
    EXPECT_TRUE(changed || kept) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("by CRC32 on the chip: it matches the image\n"));
    EXPECT_TRUE(chip.saved_flash() == flash_after(image));
}

TEST(lorva_prog_wine, a_damaged_file_is_refused_and_the_chip_left_alone) {
    const std::string before = random_bytes(flash_size, 29);
    wine_chip chip(before);
    const std::string bad =
        chip.folder().write_file("bad.hex", ":0400000001020304F0\n:00000001FF\n");
    const prog_run run = chip.run({"-flash", windows_path(bad)});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(":1:18: checksum 0xF0 does not match the record"));
    size_t errors = 0;
    for (size_t at = run.err.find("Error:"); at != std::string::npos;
         at = run.err.find("Error:", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 1u) << run.err;
    EXPECT_TRUE(chip.saved_flash() == before);
}

TEST(lorva_prog_wine, the_terminal_copies_both_ways_until_ctrl_bracket) {
    wine_chip chip;
    interactive_process user("/usr/bin/env", wine_command(exe, {"-port", chip.port(), "-term"}),
                             interactive_process::input::pipe);
    ASSERT_TRUE(user.wait_for_output("Terminal on " + chip.port() +
                                     " at 115200 baud; Ctrl-] or the end of input ends it\n"));
    // The boot ROM answers "?" with "Synchronized".
    user.type("?");
    EXPECT_TRUE(user.wait_for_output("Synchronized\r\n"));
    user.type("\x1d");
    const process_result result = user.finish(60000);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

// Wine hands DTR and RTS to the pseudo-terminal, which has none: refused as
// on Linux. Through a preload library that carries the lines to the chip's
// pins as a board's wires would (the ioctls are the Wine process's own),
// -control resets the chip into ISP and -boot starts the new code.
TEST(lorva_prog_wine, control_drives_dtr_and_rts_through_wine) {
    wine_chip plain;
    const prog_run refused = plain.run({"-control", "-info"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Error: Cannot set the modem-control lines (DTR, RTS) of " +
                                       plain.port() + ": "));

    temp_dir files;
    sim_program chip({"--fast", "--flash", files.file("flash.bin")});
    const wine_port port(chip.device());
    const std::string firmware = LORVA_SOURCE_DIR "/tests/fixtures/firmware/firmware.hex";
    const std::string pins = files.file("pins.log");
    const std::vector<std::string> command = wine_command(
        exe, {"-lpc", "-port", port.name(), "-control", "-flash", windows_path(firmware), "-boot"},
        {"LD_PRELOAD=" + bridge, "LORVA_MODEM_BRIDGE=" + chip.socket_path(),
         "LORVA_MODEM_BRIDGE_LOG=" + pins});
    const sim_witness witness(chip.process());
    const prog_run run = split_banner(run_process("/usr/bin/env", command));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    witness.expect_clean(run.status == 0, "-control -flash -boot");
    // Opening the port asserts both lines, as on Linux (where the kernel does
    // it, unseen by the library); -control releases them first.
    EXPECT_EQ(read_file(pins), "RESET low\nISP low\nISP high\nRESET high\n"
                               "ISP low\nRESET low\nRESET high\nISP high\n"
                               "RESET low\nRESET high\n");
    EXPECT_EQ(chip.control("state"), "ok running");
}

// Ctrl-C reaches the program as the console's event (Wine turns SIGINT
// into it): the transfer goes to its end, the run stops, and the next run
// works at once.
TEST(lorva_prog_wine, ctrl_c_in_a_flash_finishes_the_transfer_and_stops) {
    const std::string image = random_bytes(8192, 30);
    wine_chip chip("", true);
    const std::string hex = chip.folder().file("image.hex");
    ASSERT_TRUE(write_hex_file(hex, 0, image));
    const sim_witness witness(chip.device());
    const std::vector<std::string> command =
        wine_command(exe, {"-lpc", "-port", chip.port(), "-flash", windows_path(hex)});
    interactive_process prog("/usr/bin/env", command, interactive_process::input::pipe);
    ASSERT_TRUE(chip.device().wait_for_state("transfer write", 60000)) << chip.device().state();
    prog.signal(SIGINT);
    const process_result stopped = prog.finish(60000);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr("Error: Stopped by Ctrl-C at 0x0000"));
    EXPECT_TRUE(chip.device().wait_for_state("transfer none", 1000)) << chip.device().state();
    EXPECT_EQ(witness.recorded(), "");

    const prog_run next = chip.run({"-flash", windows_path(hex)});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(chip.saved_flash() == flash_after(image));
}

TEST(lorva_prog_wine, ctrl_c_in_a_read_keeps_the_file_that_was_there) {
    wine_chip chip(random_bytes(flash_size, 31), true);
    const std::string out = chip.folder().write_file("out.hex", "precious\n");
    const std::vector<std::string> command =
        wine_command(exe, {"-lpc", "-port", chip.port(), "-read", "0", "8192", windows_path(out)});
    interactive_process prog("/usr/bin/env", command, interactive_process::input::pipe);
    ASSERT_TRUE(chip.device().wait_for_state("transfer read", 60000)) << chip.device().state();
    prog.signal(SIGINT);
    const process_result stopped = prog.finish(60000);
    EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr("Kept " + windows_path(out) + " as it was"));
    EXPECT_EQ(read_file(out), "precious\n");
    EXPECT_EQ(chip.folder().names(), (std::vector<std::string>{"flash.bin", "out.hex"}));
}

// A second Ctrl-C ends the run at once, before the chip has sent the rest
// (at 9600 baud the whole flash takes most of a minute, so a first Ctrl-C
// that a busy machine hands on late still leaves most of it), and removes the
// temporary file first.
TEST(lorva_prog_wine, a_second_ctrl_c_ends_a_read_at_once_and_leaves_no_temporary_file) {
    wine_chip chip(random_bytes(flash_size, 32), true);
    const std::string out = chip.folder().write_file("out.hex", "precious\n");
    const std::vector<std::string> command =
        wine_command(exe, {"-lpc", "-port", chip.port(), "-baud", "9600", "-read", "0", "8192",
                           windows_path(out)});
    interactive_process prog("/usr/bin/env", command, interactive_process::input::pipe);
    ASSERT_TRUE(chip.device().wait_for_state("transfer read", 60000)) << chip.device().state();
    prog.signal(SIGINT);
    EXPECT_TRUE(prog.wait_for_error("Error: Stopped by Ctrl-C"));
    prog.signal(SIGINT);
    const process_result stopped = prog.finish(60000);
    EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
    EXPECT_THAT(chip.device().state(), HasSubstr("\ntransfer read\n"));
    EXPECT_EQ(read_file(out), "precious\n");
    EXPECT_EQ(chip.folder().names(), (std::vector<std::string>{"flash.bin", "out.hex"}));
}

} // namespace
