// What boot ROMs on real chips do that the simulated chip shows when asked:
// other line ends and echoes, XON/XOFF flow control at every rate, a garbled
// first answer, the LPC1110's 1 KB of RAM and code read protection CRP1. The
// built program against the built simulated chip, the chip as witness of
// every run that succeeds.
#include <cstdint>
#include <future>
#include <string>
#include <termios.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "programmer/line/serial.h"
#include "tests/support/end_to_end.h"
#include "tests/support/flash_chip.h"
#include "tests/support/hex_record.h"
#include "tests/support/isp_script.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr uint32_t lpc1114_flash = 32768;

// The note after a -flash that leaves the chip in ISP mode.
const std::string still_in_isp = "The chip is still in ISP mode: reset it (or add -boot with "
                                 "-control) to start the new code.\n";
constexpr uint32_t lpc1110_flash = 4096;

// A ROM variant: how it ends its lines, and its echo form (--echo).
struct line_variant {
    const char *line_end;
    const char *echo;
};

// What the runs of the same commands printed (out and err of each fixed
// one), and what flash held in the end.
struct variant_runs {
    std::vector<std::string> printed;
    std::string flash;
};

// -info and -read, -flash with -verify and -erase, then -write on one chip,
// with files in `files`: all but the first run find the chip still in
// command mode from the run before.
variant_runs run_on_variant(const line_variant &variant, const temp_dir &files) {
    const std::string image_file = files.write_file("image.bin", random_bytes(3000, 22));
    const std::string abcd = files.file("abcd.hex");
    const std::string read_file_name = files.file("read.hex");
    EXPECT_TRUE(write_hex_file(abcd, 0, "abcd"));
    const std::vector<std::string> options = {"--line-end", variant.line_end, "--echo",
                                              variant.echo};
    const std::string old_flash = random_bytes(lpc1114_flash, 21);
    flash_chip chip(options, old_flash);
    variant_runs runs;
    const auto run = [&](const std::vector<std::string> &words, bool fixed) {
        const prog_run result = run_on_chip(chip.device(), words);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        if (fixed) {
            runs.printed.insert(runs.printed.end(), {result.out, result.err});
        }
        return result;
    };
    run({"-info"}, true);
    run({"-read", "8192", "1000", read_file_name}, true);
    uint32_t address = 0;
    std::string bytes;
    EXPECT_TRUE(read_hex_file(read_file_name, &address, &bytes));
    EXPECT_TRUE(address == 8192 && bytes == old_flash.substr(8192, 1000));
    EXPECT_THAT(run({"-flash", image_file, "-verify"}, false).out,
                HasSubstr("Verified 0x00000200 to 0x00000bb7 by reading it back"));
    run({"-erase"}, false);
    run({"-write", abcd}, true);
    runs.flash = chip.saved_flash();
    return runs;
}

class line_ends : public testing::TestWithParam<line_variant> {};

// Whatever ends the ROM's lines, whatever its echo form, -info, -read and
// -write print exactly the trace lines they print for a ROM that sends CR LF,
// and all of them, -flash and -erase included, do what they do there.
TEST_P(line_ends, give_the_runs_of_a_rom_that_sends_cr_lf) {
    // The runs on a ROM that sends CR LF, beside them on a chip of their own,
    // with files of the same names in a folder of their own.
    const temp_dir files;
    const temp_dir reference_files;
    std::future<variant_runs> reference = std::async(std::launch::async, [&] {
        return run_on_variant({"CRLF", "B"}, reference_files);
    });
    const variant_runs runs = run_on_variant(GetParam(), files);
    std::vector<std::string> expected = reference.get().printed;
    for (std::string &text : expected) {
        for (size_t at = text.find(reference_files.path()); at != std::string::npos;
             at = text.find(reference_files.path(), at + files.path().size())) {
            text.replace(at, reference_files.path().size(), files.path());
        }
    }
    EXPECT_EQ(runs.printed, expected);
    // -write copies a whole copy unit of RAM: the bytes after its image are
    // whatever RAM held.
    EXPECT_EQ(runs.flash.substr(0, 4), "abcd");
    EXPECT_TRUE(erased(runs.flash.substr(256)));
}

INSTANTIATE_TEST_SUITE_P(every_variant, line_ends,
                         testing::Values(line_variant{"CRLF", "bare"}, line_variant{"LF", "B"},
                                         line_variant{"LF", "bare"}, line_variant{"CR", "B"},
                                         line_variant{"CR", "bare"}, line_variant{"CR", "C"},
                                         line_variant{"LFCR", "B"}, line_variant{"LFCR", "bare"},
                                         line_variant{"LFCR", "A"}),
                         [](const testing::TestParamInfo<line_variant> &info) {
                             return std::string(info.param.line_end) + "_echo_" + info.param.echo;
                         });

// With XON/XOFF on, the simulated chip takes --line-time per line and so
// many bytes pile up that it sends XOFF; a host that sent on would lose
// bytes and leave an overrun in the record. At every rate -flash and -write
// complete, and the chip lost nothing. Below 38400 baud the image is a block
// of six lines: twenty would take the chip longer than the two seconds that
// lorva_prog waits for a block's answer, since the pseudo-terminal takes
// every byte at once and the wait starts before they have crossed the wire.
class flow_control : public testing::TestWithParam<int> {};

TEST_P(flow_control, flash_and_write_complete_while_the_chip_pauses_the_host) {
    const int baud = GetParam();
    // A hundred bytes' time for each line: while the chip handles one, the
    // 32 bytes at which it sends XOFF arrive, and more than its 80-byte
    // receive buffer holds would.
    const int line_us = 100 * 10 * 1000000 / baud;
    const temp_dir files;
    const std::string application = random_bytes(baud >= 38400 ? 1000 : 256, 23);
    const std::string write_image = random_bytes(256, 24);
    const std::string write_file = files.file("write.hex");
    ASSERT_TRUE(write_hex_file(write_file, 0, write_image));
    flash_chip chip({"--xon-xoff", "--line-time", std::to_string(line_us)}, "", flash_chip::paced);
    const std::string rate = std::to_string(baud);
    const std::vector<std::vector<std::string>> runs = {
        {"-baud", rate, "-flash", files.write_file("app.bin", application), "-addr", "0x1000"},
        {"-baud", rate, "-write", write_file},
    };
    uint64_t xoffs = 0;
    for (const std::vector<std::string> &words : runs) {
        SCOPED_TRACE(words[2]);
        const prog_run run = run_on_chip(chip.device(), words);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const std::string state = chip.state();
        EXPECT_GT(sim_state_number(state, "xoffs_sent"), xoffs) << "the chip never paused the host";
        xoffs = sim_state_number(state, "xoffs_sent");
        EXPECT_EQ(sim_state_number(state, "bytes_lost"), 0u) << state;
    }
    std::string expected = flash_after(application, 0x1000);
    expected.replace(0, write_image.size(), write_image);
    EXPECT_FLASH(chip.saved_flash(), expected);
}

INSTANTIATE_TEST_SUITE_P(every_rate, flow_control,
                         testing::Values(9600, 19200, 38400, 57600, 115200, 230400),
                         testing::PrintToStringParamName());

// While its echo is on, the chip echoes every byte it takes, after its XOFF
// too: it takes bytes until its buffer is down to XON's mark. A host that let
// any byte end the pause (IXANY) would send on into the full buffer; the
// link's flow control waits for XON. Twenty long lines at once, with the
// handshake's echo still on, show it.
TEST(rom_variants, the_echo_after_xoff_does_not_end_the_pause) {
    constexpr int baud = 115200;
    const int line_us = 100 * 10 * 1000000 / baud;
    std::string lines;
    for (int line = 0; line < 20; ++line) {
        lines += std::string(60, 'J') + "\r\n";
    }
    for (const bool any_byte_resumes : {false, true}) {
        SCOPED_TRACE(any_byte_resumes ? "IXANY" : "the link's flow control");
        sim_device chip({"--xon-xoff", "--line-time", std::to_string(line_us)});
        serial_port port = {};
        port.baud = baud;
        port.timeout_ms = 2000;
        ASSERT_EQ(serial_open(&port, chip.path().c_str()), 0);
        ASSERT_EQ(serial_set_xon_xoff(&port, true), 0);
        if (any_byte_resumes) {
            termios settings;
            ASSERT_EQ(tcgetattr(port.fd, &settings), 0);
            settings.c_iflag |= IXANY;
            ASSERT_EQ(tcsetattr(port.fd, TCSANOW, &settings), 0);
        }
        for (const std::string step : {"?", "Synchronized\r\n", "12000\r\n"}) {
            ASSERT_EQ(serial_send(&port, step.data(), step.size(), 1), 0);
            ASSERT_EQ(serial_drain_input(&port, 100, 2000), 0);
        }
        ASSERT_THAT(chip.state(), HasSubstr("\necho on\nhandshake done\n"));
        ASSERT_EQ(serial_send(&port, lines.data(), lines.size(), 1), 0);
        ASSERT_EQ(serial_drain_input(&port, 300, 20000), 0);
        serial_close(&port);
        const std::string state = chip.state();
        EXPECT_GT(sim_state_number(state, "xoffs_sent"), 0u) << state;
        EXPECT_EQ(sim_state_number(state, "bytes_lost") > 0, any_byte_resumes) << state;
    }
}

// A DC3 that no XON follows (line noise, or the chip's XON lost) holds what
// the link sends: once it has not moved for the time-out, output is
// restarted and the run goes on, in the handshake and in a command.
TEST(rom_variants, a_pause_that_no_xon_ends_is_over_after_the_time_out) {
    const temp_dir files;
    const std::string image = random_bytes(600, 26);
    const std::string file = files.write_file("image.bin", image);
    for (const char *fault : {"xoff@sync2", "xoff@U", "xoff@W"}) {
        SCOPED_TRACE(fault);
        flash_chip chip({"--fault", fault});
        // The pause lasts the answer time-out: a shorter one than the default.
        const prog_run run = run_on_chip(chip.device(), {"-timeout", "1000", "-flash", file});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, still_in_isp);
        EXPECT_FLASH(chip.saved_flash(), flash_after(image));
    }
}

// Noise while the board resets, or a first byte lost to the autobaud: the
// handshake asks again. Garbled every time, it fails as ever.
TEST(rom_variants, a_garbled_answer_to_the_question_mark_is_asked_again) {
    const temp_dir files;
    const std::string image = random_bytes(600, 25);
    const std::string file = files.write_file("image.bin", image);
    {
        flash_chip chip({"--fault", "noise@sync1"});
        const prog_run run = run_on_chip(chip.device(), {"-flash", file, "-verbose"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out.rfind("Image: ", 0), 0u);
        EXPECT_THAT(run.out, HasSubstr(isp_handshake_trace()));
        // -verbose also says that the pseudo-terminal keeps its latency.
        EXPECT_EQ(run.err, "The driver of " + chip.device().path() +
                               " keeps its own latency (Inappropriate ioctl for device): every "
                               "answer may wait for it.\n" +
                               isp_asked_again + still_in_isp);
        EXPECT_FLASH(chip.saved_flash(), flash_after(image));
    }
    flash_chip chip({"--fault", "noise@sync1*"});
    const prog_run run = run_on_chip(chip.device(), {"-info"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("Error: Cannot synchronize.  Try resetting chip.\n"));
    EXPECT_EQ(run.err, isp_asked_again + isp_asked_again + isp_asked_again + isp_handshake_hints);
}

// The LPC1110 has no room for a copy unit above the boot ROM's work area:
// its copies are staged at the start of RAM, below it.
TEST(rom_variants, the_lpc1110_is_programmed_through_the_start_of_its_ram) {
    const temp_dir files;
    const std::string image = random_bytes(lpc1110_flash, 26);
    flash_chip chip({"--part", "lpc1110"});
    const prog_run run =
        run_on_chip(chip.device(), {"-flash", files.write_file("image.bin", image), "-verify"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("4 KB flash, 1 KB RAM\n"));
    EXPECT_THAT(run.out, HasSubstr("Programming 4 KB in 16 chunks of up to 256 bytes"));
    EXPECT_THAT(run.out, HasSubstr("Verified 0x00000200 to 0x00000fff by reading it back"));
    EXPECT_EQ(run.err, still_in_isp);
    EXPECT_FLASH(chip.saved_flash(), flash_after(image, 0, std::string(lpc1110_flash, '\xff')));
}

// Flash that holds the CRP1 word at 0x2FC: the chip starts with code read
// protection on.
std::string protected_flash(uint32_t size, uint32_t seed) {
    std::string flash = random_bytes(size, seed);
    put_word(&flash, 0x2FC, 0x12345678);
    return flash;
}

// Under CRP1 the boot ROM refuses M and R and writes to RAM below
// 0x10000300, and erases sector 0 only with all the others.
TEST(rom_variants, under_crp1_a_partial_update_goes_on_without_compares) {
    const temp_dir files;
    const std::string old_flash = protected_flash(lpc1114_flash, 27);
    const std::string application = random_bytes(5000, 28);
    const std::string file = files.write_file("app.bin", application);
    {
        flash_chip chip({}, old_flash);
        const prog_run run = run_on_chip(chip.device(), {"-flash", file, "-addr", "0x1000"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("Erased sectors 1 to 2 (8 KB)\n"));
        EXPECT_THAT(run.out, Not(HasSubstr("Compared")));
        EXPECT_EQ(run.err, "Warning: 5 KB of flash could not be compared with the data sent: the "
                           "chip's code read protection refuses the comparison (M), so only the "
                           "chip's copy status vouches for them\n" +
                               still_in_isp);
        std::string expected = old_flash;
        expected.replace(0x1000, 2 * 4096, 2 * 4096, '\xff');
        EXPECT_FLASH(chip.saved_flash(), flash_after(application, 0x1000, expected));
    }
    const struct {
        const char *name;
        std::vector<std::string> words;
        std::string error;
    } refused[] = {
        {"-verify, which needs the read-back",
         {"-flash", file, "-addr", "0x1000", "-verify"},
         "Error: the chip's code read protection refuses the read-back (R) that -verify needs; "
         "nothing was changed\n"},
        // The boot ROM's own refusal, as before.
        {"sector 0",
         {"-flash", files.write_file("vectors.bin", random_bytes(256, 29))},
         "Error: erasing sectors 0 to 0 (0x00000000 to 0x00000fff) failed\n"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        flash_chip chip({}, old_flash);
        const prog_run run = run_on_chip(chip.device(), c.words);
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(c.error));
        EXPECT_THAT(run.out, Not(HasSubstr("Erased")));
        EXPECT_FLASH(chip.saved_flash(), old_flash);
    }
}

// -erase is what lifts CRP1: the boot ROM erases sector 0 of a protected
// chip only together with all the others, so that takes one command, also
// before -flash (whose copies outside sector 0 the protection allows).
TEST(rom_variants, erase_under_crp1_erases_the_whole_flash_with_one_command) {
    const temp_dir files;
    const std::string application = random_bytes(5000, 33);
    const std::string file = files.write_file("app.bin", application);
    const struct {
        std::vector<std::string> words;
        std::string flash;
    } cases[] = {
        {{"-erase"}, std::string(lpc1114_flash, '\xff')},
        {{"-erase", "-flash", file, "-addr", "0x1000"},
         flash_after(application, 0x1000, std::string(lpc1114_flash, '\xff'))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.size());
        flash_chip chip({}, protected_flash(lpc1114_flash, 32));
        const prog_run run = run_on_chip(chip.device(), c.words);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("Erased sectors 0 to 7 (32 KB)\n"));
        EXPECT_FLASH(chip.saved_flash(), c.flash);
    }
}

// The LPC1110 under CRP1 has no RAM that "W" may reach and a copy fits in:
// it is told before anything is erased.
TEST(rom_variants, the_lpc1110_under_crp1_is_refused_before_erasing) {
    const temp_dir files;
    const std::string old_flash = protected_flash(lpc1110_flash, 30);
    flash_chip chip({"--part", "lpc1110"}, old_flash);
    const prog_run run = run_on_chip(
        chip.device(), {"-flash", files.write_file("image.bin", random_bytes(512, 31))});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: the chip's code read protection refuses writes to RAM below "
                       "0x10000300 (W), and this part stages its copies at 0x10000000, below the "
                       "boot ROM's own RAM; nothing was changed\n"
                       "  Erase the whole flash with -erase, which lifts the protection, reset "
                       "the chip and run -flash again.\n");
    EXPECT_THAT(run.out, Not(HasSubstr("Erased")));
    EXPECT_FLASH(chip.saved_flash(), old_flash);
}

} // namespace
