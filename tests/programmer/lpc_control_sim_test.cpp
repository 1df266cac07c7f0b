// Reset and ISP entry against the simulated chip in memory: the line changes
// that the recording double notes reach the chip's RESET and ISP pins, as the
// wires of a board would carry them.
#include "programmer/isp/control.h"

#include <string>

#include <gtest/gtest.h>

#include "common/lpc_facts.h"
#include "common/memory.h"
#include "programmer/isp/link.h"
#include "programmer/operations/flash.h"
#include "programmer/operations/info_run.h"
#include "tests/support/end_to_end.h"
#include "tests/support/isp_script.h"
#include "tests/support/memory_chip.h"
#include "tests/support/modem_recorder.h"
#include "tests/support/printed_text.h"
#include "tests/support/scoped_image.h"
#include "tests/support/sim_program.h"

namespace {

const std::string greeting = "lorva firmware fixture running";

// Reads lines from the link until one holds text, or none comes.
std::string read_until(serial_port *port, const std::string &text) {
    std::string got;
    while (got.find(text) == std::string::npos) {
        char line[129] = {};
        const int count = serial_read_line(port, line, 128);
        if (count < 0) {
            // What came without a line end (the echo) is there all the same.
            got += line;
            break;
        }
        got += line;
    }
    return got;
}

sim_chip_config driven_pins() {
    sim_chip_config config;
    config.pins_driven = true;
    return config;
}

// A board running its program from flash, its pins on the adapter's lines.
class board : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chip.chip().mode, SIM_MODE_RUNNING);
        target.modem = lines.modem();
        target.control = true;
    }
    // Whether or not the chip answered, nothing that was sent to it may have
    // been what a real chip would punish.
    void TearDown() override { EXPECT_EQ(chip.anomalies(), ""); }
    void wire(board_wiring adapter, board_wiring actual) {
        target.control_invert = adapter.inverted;
        target.control_swap = adapter.swapped;
        chip.wire(&lines, actual);
    }

    memory_chip chip{driven_pins(), valid_flash()};
    modem_recorder lines;
    lpc_target target = chip.target();
};

TEST_F(board, control_enters_isp_and_then_starts_the_program_on_every_wiring) {
    for (const board_wiring wiring : {board_wiring{.inverted = false, .swapped = false},
                                      board_wiring{.inverted = true, .swapped = false},
                                      board_wiring{.inverted = false, .swapped = true},
                                      board_wiring{.inverted = true, .swapped = true}}) {
        SCOPED_TRACE(std::to_string(wiring.inverted) + std::to_string(wiring.swapped));
        wire(wiring, wiring);
        const printed_text printed =
            capture_printed([&] { EXPECT_EQ(lpc_info(&target, nullptr), 0); });
        EXPECT_NE(printed.out.find("Part: 2540102b"), std::string::npos) << printed.out;
        EXPECT_EQ(chip.chip().mode, SIM_MODE_ISP);

        serial_port port = {};
        capture_printed([&] {
            ASSERT_EQ(lpc_open(&port, &target), 0);
            EXPECT_EQ(lpc_start_program(&port, &target), 0);
        });
        EXPECT_EQ(chip.chip().mode, SIM_MODE_RUNNING);
        EXPECT_NE(read_until(&port, greeting).find(greeting), std::string::npos);
        ASSERT_EQ(serial_send(&port, "echo me", 7, 1), 0);
        EXPECT_NE(read_until(&port, "echo me").find("echo me"), std::string::npos);
        serial_close(&port);
    }
}

TEST_F(board, without_control_the_running_program_does_not_answer_the_handshake) {
    wire({.inverted = false, .swapped = false}, {.inverted = false, .swapped = false});
    target.control = false;
    const printed_text printed =
        capture_printed([&] { EXPECT_EQ(lpc_info(&target, nullptr), -1); });
    EXPECT_NE(printed.out.find("Error: Cannot synchronize.  Try resetting chip.\n"),
              std::string::npos)
        << printed.out;
    EXPECT_EQ(printed.err, isp_handshake_hints);
    EXPECT_EQ(chip.chip().mode, SIM_MODE_RUNNING);
}

// Lines swapped on the board but not on the command line: the chip leaves
// reset with ISP high, runs its program, and the user is told what to check.
TEST_F(board, control_on_the_wrong_wiring_says_what_to_check) {
    wire({.inverted = false, .swapped = false}, {.inverted = false, .swapped = true});
    const printed_text printed =
        capture_printed([&] { EXPECT_EQ(lpc_info(&target, nullptr), -1); });
    EXPECT_NE(printed.out.find("Error: Cannot synchronize.  Try resetting chip.\n"),
              std::string::npos)
        << printed.out;
    EXPECT_EQ(printed.err, "Resetting the chip into ISP mode (RESET on DTR, ISP on RTS)\n" +
                               isp_control_handshake_hints);
    EXPECT_EQ(chip.chip().mode, SIM_MODE_RUNNING);
}

// -flash leaves the chip in ISP mode and hands the link over; the start step
// (-boot) then runs the new program, whose first words are on that link for a
// terminal that follows.
TEST_F(board, the_start_step_runs_what_flash_programmed_on_the_link_handed_over) {
    wire({.inverted = false, .swapped = false}, {.inverted = false, .swapped = false});
    scoped_image image(0);
    image.fill = LPC_ERASED_BYTE;
    // The firmware fixture with its vector table checksum.
    const std::string firmware =
        flash_after(read_file(LORVA_SOURCE_DIR "/tests/fixtures/firmware/firmware.bin"), 0,
                    std::string(600, static_cast<char>(LPC_ERASED_BYTE)));
    for (uint32_t address = 0; address < firmware.size(); ++address) {
        image_write_byte(&image, address, static_cast<uint8_t>(firmware[address]));
    }
    serial_port handed = {};
    const lpc_flash_options options = {.verify = false, .verbose = false};
    const printed_text printed = capture_printed(
        [&] { EXPECT_EQ(lpc_program_flash(&target, &image, &options, &handed), 0); });
    EXPECT_EQ(printed.err, "Resetting the chip into ISP mode (RESET on DTR, ISP on RTS)\n");
    EXPECT_EQ(chip.chip().mode, SIM_MODE_ISP);
    ASSERT_NE(handed.fd, 0);
    EXPECT_EQ(capture_printed([&] { EXPECT_EQ(lpc_start_program(&handed, &target), 0); }).err,
              "Resetting the chip to start its program (RESET on DTR, ISP on RTS)\n");
    EXPECT_EQ(chip.chip().mode, SIM_MODE_RUNNING);
    EXPECT_NE(read_until(&handed, greeting).find(greeting), std::string::npos);
    serial_close(&handed);
}

} // namespace
