// Reset and ISP entry against the simulated chip: a bridge carries the line
// changes that the recording double notes to the chip's RESET and ISP pins
// over its control socket, as the wires of a board would.
#include "programmer/lpc_control.h"

#include <poll.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/memory.h"
#include "programmer/isp.h"
#include "programmer/lpc_flash.h"
#include "programmer/lpc_info_run.h"
#include "tests/support/end_to_end.h"
#include "tests/support/isp_script.h"
#include "tests/support/modem_recorder.h"
#include "tests/support/printed_text.h"
#include "tests/support/scoped_image.h"
#include "tests/support/sim_program.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string greeting = "lorva firmware fixture running";

// Reads from the link until text has come (or the hang guard ends it).
std::string read_until(serial_port *port, const std::string &text) {
    std::string got;
    while (got.find(text) == std::string::npos) {
        pollfd entry = {port->fd, POLLIN, 0};
        char chunk[256];
        if (poll(&entry, 1, 30000) <= 0) {
            break;
        }
        const ssize_t count = read(port->fd, chunk, sizeof chunk);
        if (count <= 0) {
            break;
        }
        got.append(chunk, static_cast<size_t>(count));
    }
    return got;
}

// A board running its program from flash, its pins on the adapter's lines.
class board : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chip.control("state"), "ok running");
        target.path = chip.device().c_str();
        target.modem = lines.modem();
        target.control = 1;
    }
    // Whether or not the chip answered, nothing that was sent to it may have
    // been what a real chip would punish.
    void TearDown() override { witness.expect_clean(true, "every operation on the board"); }
    void wire(board_wiring adapter, board_wiring actual) {
        target.control_invert = adapter.inverted;
        target.control_swap = adapter.swapped;
        chip.wire(&lines, actual);
    }

    temp_dir files;
    sim_program chip{{"--fast", "--flash", write_valid_flash(files)}};
    const sim_witness witness{chip.process()};
    modem_recorder lines;
    lpc_target target = {};
};

TEST_F(board, control_enters_isp_and_then_starts_the_program_on_every_wiring) {
    for (const board_wiring wiring :
         {board_wiring{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(std::to_string(wiring.inverted) + std::to_string(wiring.swapped));
        wire(wiring, wiring);
        const printed_text printed = capture_printed([&] { EXPECT_EQ(lpc_info(&target), 0); });
        EXPECT_NE(printed.out.find("Part: 2540102b"), std::string::npos) << printed.out;
        EXPECT_EQ(chip.control("state"), "ok isp");

        serial_port port = {};
        capture_printed([&] {
            ASSERT_EQ(lpc_open(&port, &target), 0);
            EXPECT_EQ(lpc_start_program(&port, &target), 0);
        });
        EXPECT_EQ(chip.control("state"), "ok running");
        EXPECT_NE(read_until(&port, greeting).find(greeting), std::string::npos);
        ASSERT_EQ(serial_send(&port, "echo me", 7, 1), 0);
        EXPECT_NE(read_until(&port, "echo me").find("echo me"), std::string::npos);
        serial_close(&port);
    }
}

TEST_F(board, without_control_the_running_program_does_not_answer_the_handshake) {
    wire({false, false}, {false, false});
    target.control = 0;
    const printed_text printed = capture_printed([&] { EXPECT_EQ(lpc_info(&target), -1); });
    EXPECT_NE(printed.out.find("Error: Cannot synchronize.  Try resetting chip.\n"),
              std::string::npos)
        << printed.out;
    EXPECT_EQ(printed.err, isp_handshake_hints);
    EXPECT_EQ(chip.control("state"), "ok running");
}

// Lines swapped on the board but not on the command line: the chip leaves
// reset with ISP high, runs its program, and the user is told what to check.
TEST_F(board, control_on_the_wrong_wiring_says_what_to_check) {
    wire({false, false}, {false, true});
    const printed_text printed = capture_printed([&] { EXPECT_EQ(lpc_info(&target), -1); });
    EXPECT_NE(printed.out.find("Error: Cannot synchronize.  Try resetting chip.\n"),
              std::string::npos)
        << printed.out;
    EXPECT_EQ(printed.err, "Resetting the chip into ISP mode (RESET on DTR, ISP on RTS)\n" +
                               isp_control_handshake_hints);
    EXPECT_EQ(chip.control("state"), "ok running");
}

// -flash leaves the chip in ISP mode and hands the link over; the start step
// (-boot) then runs the new program, whose first words are on that link for a
// terminal that follows.
TEST_F(board, the_start_step_runs_what_flash_programmed_on_the_link_handed_over) {
    wire({false, false}, {false, false});
    scoped_image image(0);
    image.fill = 0xFF;
    // The firmware fixture with its vector table checksum.
    const std::string firmware =
        flash_after(read_file(LORVA_SOURCE_DIR "/tests/fixtures/firmware/firmware.bin"), 0,
                    std::string(600, '\xff'));
    for (uint32_t address = 0; address < firmware.size(); ++address) {
        image_write_byte(&image, address, static_cast<uint8_t>(firmware[address]));
    }
    serial_port handed = {};
    target.hand_over = &handed;
    const lpc_flash_options options = {0, 0};
    const printed_text printed =
        capture_printed([&] { EXPECT_EQ(lpc_program_flash(&target, &image, &options), 0); });
    EXPECT_EQ(printed.err, "Resetting the chip into ISP mode (RESET on DTR, ISP on RTS)\n");
    EXPECT_EQ(chip.control("state"), "ok isp");
    ASSERT_NE(handed.fd, 0);
    EXPECT_EQ(capture_printed([&] { EXPECT_EQ(lpc_start_program(&handed, &target), 0); }).err,
              "Resetting the chip to start its program (RESET on DTR, ISP on RTS)\n");
    EXPECT_EQ(chip.control("state"), "ok running");
    EXPECT_NE(read_until(&handed, greeting).find(greeting), std::string::npos);
    serial_close(&handed);
}

} // namespace
