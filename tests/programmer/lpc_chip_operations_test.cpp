// The chip operations against the simulated chip's engine in memory: a
// faithful boot ROM on the other end of the link, with its faults, and no
// pty or real time-out in between. What ends up in the chip's memories is
// checked byte for byte, and an operation that succeeds must leave nothing in
// the chip's record of what a real chip would punish.
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/lpc_facts.h"
#include "programmer/isp/handshake.h"
#include "programmer/operations/flash.h"
#include "programmer/operations/info_run.h"
#include "programmer/operations/read_write.h"
#include "sim/sim_fault.h"
#include "tests/support/end_to_end.h"
#include "tests/support/isp_script.h"
#include "tests/support/memory_chip.h"
#include "tests/support/printed_text.h"
#include "tests/support/scoped_image.h"
#include "tests/support/thumb_routines.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// A chip with these faults (ACTION@POINT texts), seeded.
sim_chip_config with_faults(const std::vector<std::string> &faults, uint64_t seed = 1) {
    sim_chip_config config;
    config.seed = seed;
    for (const std::string &text : faults) {
        sim_fault fault;
        std::string error;
        EXPECT_EQ(sim_fault_parse(text.c_str(), &fault, &error), 0) << error;
        config.faults.push_back(fault);
    }
    return config;
}

std::string flash_of(memory_chip *chip) {
    const std::vector<uint8_t> &flash = chip->chip().memory.flash;
    return std::string(flash.begin(), flash.end());
}

void put_flash(memory_chip *chip, uint32_t address, const std::string &bytes) {
    std::copy(bytes.begin(), bytes.end(), chip->chip().memory.flash.begin() + address);
}

TEST(chip_operations_in_memory, info_shows_what_the_chip_answers) {
    memory_chip chip;
    const lpc_target target = chip.target();
    int result = -1;
    const printed_text printed = capture_printed([&] { result = lpc_info(&target, nullptr); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed,
              isp_handshake_trace() + isp_command_trace("J") +
                  "buffer='624955435'\n"
                  "Part: 2540102b (LPC1114FHN33/301,LPC1114FHN33/302,LPC1114FHI33/302,"
                  "LPC1114FBD48/301,LPC1114FBD48/302,LPC11D14FBD100/302)\n" +
                  isp_command_trace("K") + "buffer='1'\nbuffer='7'\nBoot code version: 1.7\n" +
                  isp_command_trace("N") + "buffer='80877102'\nUART ISP UID: 0x04d2162e\n");
    EXPECT_EQ(chip.anomalies(), "");
}

// A second operation finds the chip still in command mode, its unique ID's
// last words still on the link.
TEST(chip_operations_in_memory, a_second_run_goes_on_without_a_reset) {
    memory_chip chip;
    const lpc_target target = chip.target();
    capture_printed([&] { EXPECT_EQ(lpc_info(&target, nullptr), 0); });
    const printed_text second = capture_printed([&] { EXPECT_EQ(lpc_info(&target, nullptr), 0); });
    EXPECT_THAT(second.out, HasSubstr("UART ISP UID: 0x04d2162e\n"));
    EXPECT_EQ(second.err, "The chip was still in ISP command mode; carrying on without a reset.\n");
    EXPECT_EQ(chip.anomalies(), "");
}

// A routine in RAM, started there, greets on the link that a terminal would
// go on with.
TEST(chip_operations_in_memory, run_starts_the_code_and_hands_over_the_link) {
    memory_chip chip;
    const std::vector<uint8_t> hello = routines::hello();
    std::copy(hello.begin(), hello.end(), chip.chip().memory.ram.begin());
    const lpc_target target = chip.target();
    serial_port handed = {};
    capture_printed([&] { EXPECT_EQ(lpc_run(&target, LPC_RAM_BASE, &handed), 0); });
    EXPECT_EQ(chip.chip().mode, SIM_MODE_RUNNING);
    EXPECT_EQ(chip.chip().reason, "started by G 268435456 T");
    ASSERT_NE(handed.fd, 0);
    char line[129] = {};
    ASSERT_GT(serial_read_line(&handed, line, 128), 0);
    EXPECT_EQ(line, routines::HELLO_TEXT);
    serial_close(&handed);
    EXPECT_EQ(chip.anomalies(), "");
}

TEST(chip_operations_in_memory, read_memory_stores_what_flash_holds) {
    memory_chip chip;
    const std::string contents = random_bytes(4096, 3);
    put_flash(&chip, 0x200, contents);
    const lpc_target target = chip.target();
    scoped_image image;
    capture_printed([&] { EXPECT_EQ(lpc_read_memory(&target, &image, 0x200, 4096), 0); });
    EXPECT_EQ(marked_bytes(&image, 0x200), contents);
    EXPECT_EQ(chip.anomalies(), "");
}

TEST(chip_operations_in_memory, write_flash_copies_the_image_to_address_0) {
    memory_chip chip;
    const std::string bytes = random_bytes(256, 4);
    scoped_image image;
    put_bytes(&image, 0x1000, bytes);
    const lpc_target target = chip.target();
    capture_printed([&] { EXPECT_EQ(lpc_write_flash(&target, &image), 0); });
    EXPECT_EQ(flash_of(&chip).substr(0, 256), bytes);
    EXPECT_TRUE(erased(flash_of(&chip).substr(256)));
    EXPECT_EQ(chip.anomalies(), "");
}

struct flash_case {
    const char *name;
    std::vector<std::string> faults;
    const char *struck; // what the trace shows of the faults, or ""
};

// Damaged blocks either way are sent or asked for again until they come
// right; the trace shows that the faults struck.
TEST(chip_operations_in_memory, program_flash_puts_exactly_the_image_in_flash) {
    const flash_case cases[] = {
        {"a sound link", {}, ""},
        {"blocks to the chip damaged",
         {"damage@wdata#2", "damage@wdata#5"},
         "Received: RESEND\r\n"},
        {"blocks from the chip damaged",
         {"damage@rdata#2", "damage@rdata#5"},
         "Error: Checksum failure "},
    };
    const std::string bytes = random_bytes(6000, 5);
    for (const flash_case &c : cases) {
        SCOPED_TRACE(c.name);
        memory_chip chip(with_faults(c.faults));
        scoped_image image(0);
        image.fill = LPC_ERASED_BYTE;
        put_bytes(&image, 0, bytes);
        const lpc_target target = chip.target();
        const lpc_flash_options options = {.verify = true, .verbose = true};
        int result = -1;
        const printed_text printed = capture_printed(
            [&] { result = lpc_program_flash(&target, &image, &options, nullptr); });
        EXPECT_EQ(result, 0) << printed.err;
        // The operation programs the image as it is: completing the vector
        // table is the command's business.
        std::string expected(32768, static_cast<char>(LPC_ERASED_BYTE));
        EXPECT_TRUE(flash_of(&chip) == expected.replace(0, bytes.size(), bytes));
        EXPECT_EQ(chip.anomalies(), "");
        if (*c.struck != '\0') {
            EXPECT_THAT(printed.out, HasSubstr(c.struck));
        } else {
            EXPECT_THAT(printed.out, Not(HasSubstr("RESEND")));
        }
    }
}

TEST(chip_operations_in_memory, erase_flash_leaves_every_byte_erased) {
    memory_chip chip;
    put_flash(&chip, 0, random_bytes(32768, 6));
    const lpc_target target = chip.target();
    capture_printed([&] { EXPECT_EQ(lpc_erase_flash(&target, false), 0); });
    EXPECT_TRUE(erased(flash_of(&chip)));
    EXPECT_EQ(chip.anomalies(), "");
}

// A chip that stops answering is given up on at once here, where on a device
// the time-out would be waited out.
TEST(chip_operations_in_memory, a_chip_that_stops_answering_fails_the_operation) {
    memory_chip chip(with_faults({"stop@K"}));
    const lpc_target target = chip.target();
    int result = 0;
    const printed_text printed = capture_printed([&] { result = lpc_info(&target, nullptr); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed.err,
              isp_no_reply_hint + "Error: the chip did not tell its whole identity (J, K, N)\n");
    EXPECT_EQ(chip.chip().mode, SIM_MODE_CRASHED);
}

// What a run killed in the middle of a transfer (SIGKILL, a lost host) left
// on the link: the command, accepted, then part of its data.
struct killed_run {
    const char *name;
    std::string command;
    std::string sent; // after the command's status
};

// The data lines of bytes as lorva_prog sends them, with the checksum line
// after every block; up to `lines` data lines, each with its line end.
std::string transfer_lines(const std::string &bytes, size_t lines) {
    const std::vector<std::string> data = isp_data_lines(bytes, isp_sender::programmer);
    std::string text;
    for (size_t line = 0; line < lines && line < data.size(); ++line) {
        text += data[line] + "\r\n";
        const size_t block = line / LPC_UU_BLOCK_LINES;
        if ((line + 1) % LPC_UU_BLOCK_LINES == 0 || line + 1 == data.size()) {
            text +=
                isp_checksum(bytes.substr(block * LPC_UU_BLOCK_BYTES, LPC_UU_BLOCK_BYTES)) + "\r\n";
        }
    }
    return text;
}

// The next run's handshake finds no answer to "?" from a chip that waits for
// data lines: it ends the transfer with filler and carries on.
TEST(chip_operations_in_memory, a_run_after_one_killed_in_the_middle_of_a_transfer_goes_on) {
    const std::string bytes = random_bytes(4096, 12);
    const std::string write = "W 268436224 4096";
    const std::string lines_7 = transfer_lines(bytes, 7);
    const std::string first_block = transfer_lines(bytes, 20);
    const std::string first_sum = isp_checksum(bytes.substr(0, LPC_UU_BLOCK_BYTES)) + "\r\n";
    const killed_run cases[] = {
        {"right after W", write, ""},
        {"7 lines into the first block", write, lines_7},
        {"the first block's 20 lines, no checksum", write,
         first_block.substr(0, first_block.size() - first_sum.size())},
        {"3 lines into the second block", write, transfer_lines(bytes, 23)},
        {"5 lines into the last, short block", write, transfer_lines(bytes, 85)},
        {"half a line", write, lines_7 + transfer_lines(bytes, 8).substr(lines_7.size(), 30)},
        {"a short transfer", "W 268436224 256", transfer_lines(bytes.substr(0, 256), 2)},
        {"in the middle of R", "R 0 4096", ""},
    };
    for (const killed_run &c : cases) {
        SCOPED_TRACE(c.name);
        memory_chip chip;
        serial_port killed = {};
        killed.stream = chip.stream();
        killed.quiet = true;
        ASSERT_EQ(serial_open(&killed, chip.path().c_str()), 0);
        capture_printed([&] { ASSERT_EQ(lpc_synchronize(&killed), 0); });
        const std::string commands = "U 23130\r\n" + c.command + "\r\n";
        ASSERT_EQ(serial_send(&killed, commands.data(), commands.size(), 1), 0);
        ASSERT_EQ(serial_send(&killed, c.sent.data(), c.sent.size(), 1), 0);
        serial_close(&killed);

        const lpc_target target = chip.target();
        int result = -1;
        const printed_text printed = capture_printed([&] { result = lpc_info(&target, nullptr); });
        EXPECT_EQ(result, 0) << printed.out << printed.err;
        EXPECT_THAT(printed.out, HasSubstr("UART ISP UID: 0x04d2162e\n"));
        EXPECT_EQ(chip.chip().phase, SIM_PHASE_COMMAND);
        EXPECT_EQ(printed.err, "An earlier run left the chip in the middle of a transfer: ended "
                               "it; carrying on without a reset.\n");
    }
}

} // namespace
