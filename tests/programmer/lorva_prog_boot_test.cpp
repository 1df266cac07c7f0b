// What lorva_prog programs runs, end to end with the built programs: the
// simulated chip executes its code after a reset with the ISP pin high
// (lorva_sim --tell) or after -run, and shows what the code did on its
// serial line, its pins, its flash and its state file.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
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
#include "tests/support/thumb_routines.h"

namespace {

using testing::HasSubstr;
using testing::Not;

const std::string fixtures = LORVA_SOURCE_DIR "/tests/fixtures/firmware/";
constexpr uint32_t ram = 0x10000000;

// A value of the state file.
std::string state_value(const std::string &path, const std::string &key) {
    const std::string text = "\n" + read_file(path);
    const size_t start = text.find("\n" + key + " ");
    if (start == std::string::npos) {
        return "";
    }
    const size_t value = start + key.size() + 2;
    return text.substr(value, text.find('\n', value) - value);
}

// Asks `ask` until its answer passes `good` (a hang guard of 20 s, not a timing).
template <typename Ask, typename Good> bool eventually_that(Ask ask, Good good) {
    for (int tries = 0; tries < 2000; tries++) {
        if (good(ask())) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

template <typename Ask> bool eventually(Ask ask, const std::string &wanted) {
    return eventually_that(ask, [&](const std::string &answer) { return answer == wanted; });
}

// The number of changes in an answer to "pin", such as "ok low output, 5 changes".
int changes(const std::string &answer) {
    const size_t comma = answer.find(", ");
    return comma == std::string::npos ? -1 : std::atoi(answer.c_str() + comma + 2);
}

class booting : public testing::Test {
  protected:
    process_result tell(const std::string &action) {
        return run_process(lorva_sim_path, {"--tell", chip.socket_path(), action});
    }
    // -write of `code` (it stays in RAM at 0x10000000), then -run of it.
    void write_and_run(const std::vector<uint8_t> &code) {
        const std::string hex = files.file("routine.hex");
        ASSERT_TRUE(write_hex_file(hex, ram, std::string(code.begin(), code.end())));
        const prog_run written = run_lorva_prog(chip.process(), {"-write", hex});
        ASSERT_EQ(written.status, 0) << written.out;
        const prog_run ran = run_lorva_prog(chip.process(), {"-run", std::to_string(ram)});
        ASSERT_EQ(ran.status, 0) << ran.out;
        EXPECT_THAT(ran.out, HasSubstr("command='G 268435456 T'"));
    }

    temp_dir files;
    const std::string state = files.file("state.txt");
    sim_program chip{{"--fast", "--flash", files.file("flash.bin"), "--state", state}};
};

TEST_F(booting, flash_then_a_reset_with_isp_high_runs_the_fixture_which_greets_and_blinks) {
    const prog_run flashed = run_lorva_prog(chip.process(), {"-flash", fixtures + "firmware.elf"});
    ASSERT_EQ(flashed.status, 0) << flashed.out;
    EXPECT_EQ(chip.control("state"), "ok isp");

    const sim_witness witness(chip.process());
    interactive_process term(lorva_prog_path, {"-term", "-port", chip.device()},
                             interactive_process::input::pipe);
    ASSERT_TRUE(term.wait_for_output("Terminal on " + chip.device()));
    const process_result told = tell("boot");
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_EQ(told.out, "ok running\n");
    EXPECT_TRUE(term.wait_for_output(fixture_greeting));
    term.type("echo me");
    EXPECT_TRUE(term.wait_for_output("echo me"));

    // The LED pin: an output whose level keeps changing.
    EXPECT_TRUE(eventually_that([&] { return chip.control("pin PIO0_7"); },
                                [](const std::string &answer) {
                                    return testing::Value(answer, HasSubstr(" output, ")) &&
                                           changes(answer) >= 5;
                                }));
    EXPECT_EQ(state_value(state, "cpu"), "running");
    EXPECT_EQ(state_value(state, "cpu_start"), "0x000000C2");
    EXPECT_EQ(state_value(state, "uart0_baud"), "115385");
    term.close_input();
    const int status = term.finish().status;
    EXPECT_EQ(status, 0);
    witness.expect_clean(status == 0, "lorva_prog -term");

    const process_result back = tell("isp");
    EXPECT_EQ(back.out, "ok isp\n");
    EXPECT_EQ(run_lorva_prog(chip.process(), {"-info"}).status, 0);
}

// -write fills in no vector table checksum: the chip does not start the code.
TEST_F(booting, a_wrong_vector_checksum_makes_the_reset_enter_the_isp) {
    const std::string hex = files.file("vectors.hex");
    ASSERT_TRUE(write_hex_file(hex, 0, read_file(fixtures + "firmware.bin").substr(0, 256)));
    const prog_run written = run_lorva_prog(chip.process(), {"-write", hex});
    ASSERT_EQ(written.status, 0) << written.out;
    const process_result told = tell("boot");
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_EQ(told.out, "ok isp\n");
    EXPECT_EQ(state_value(state, "reason"), "no valid code in flash");
    EXPECT_EQ(state_value(state, "cpu"), "off");
    EXPECT_EQ(run_lorva_prog(chip.process(), {"-info"}).status, 0);
}

TEST_F(booting, run_starts_a_routine_that_write_left_in_ram) {
    write_and_run(routines::led_on());
    // The pin went from its pull-up's high to driven low, then high.
    EXPECT_TRUE(
        eventually([&] { return chip.control("pin PIO0_7"); }, "ok high output, 2 changes"));
    EXPECT_EQ(state_value(state, "cpu_start"), "0x10000000");
}

TEST_F(booting, iap_calls_from_code_program_flash_that_read_then_reads) {
    std::vector<uint8_t> code = routines::iap_copy_to_sector_1();
    const std::string filler = random_bytes(256 - code.size(), 11);
    code.insert(code.end(), filler.begin(), filler.end());
    write_and_run(code);
    // The routine ends by reinvoking the ISP.
    ASSERT_TRUE(eventually([&] { return chip.control("state"); }, "ok isp"));
    EXPECT_EQ(state_value(state, "reason"), "ISP reinvoked by IAP 57");
    const std::string out = files.file("sector1.hex");
    const prog_run read = run_lorva_prog(chip.process(), {"-read", "4096", "256", out});
    ASSERT_EQ(read.status, 0) << read.out;
    uint32_t address = 0;
    std::string bytes;
    ASSERT_TRUE(read_hex_file(out, &address, &bytes));
    EXPECT_EQ(address, 0x1000u);
    EXPECT_TRUE(bytes == std::string(code.begin(), code.end()));
}

TEST_F(booting, code_that_touches_an_unmodelled_register_stops_with_the_reason) {
    write_and_run(routines::read_word(0x40038000));
    ASSERT_TRUE(eventually([&] { return chip.control("state"); }, "ok crashed"));
    EXPECT_EQ(state_value(state, "cpu"), "stopped");
    EXPECT_EQ(state_value(state, "cpu_anomaly"), "access to unmodelled 0x40038000");
    EXPECT_EQ(state_value(state, "cpu_pc").substr(0, 6), "0x1000");
    // It answers no handshake until a reset brings back the ISP.
    EXPECT_EQ(run_lorva_prog(chip.process(), {"-info"}).status, 1);
    EXPECT_EQ(tell("isp").out, "ok isp\n");
    EXPECT_EQ(run_lorva_prog(chip.process(), {"-info"}).status, 0);
}

TEST(lorva_sim_forms, version_and_tell_say_what_went_wrong) {
    const process_result version = run_process(lorva_sim_path, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("lorva_sim " LORVA_VERSION "\nIts processor: Cortex-M0 in the "
                                "Unicorn emulator 2.",
                                0),
              0u)
        << version.out;
    const temp_dir files;
    const process_result nobody =
        run_process(lorva_sim_path, {"--tell", files.file("nothing"), "boot"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_EQ(nobody.out, "");
    EXPECT_THAT(nobody.err, HasSubstr("lorva_sim: cannot connect to the control socket"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--tell", "socket", "reboot"},
          {"--tell", "socket"},
          {"--version", "x"}}) {
        const process_result wrong = run_process(lorva_sim_path, args);
        EXPECT_EQ(wrong.status, 2) << args.back();
        EXPECT_EQ(wrong.err.rfind("lorva_sim: ", 0), 0u) << wrong.err;
    }
}

} // namespace
