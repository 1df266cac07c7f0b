// Boards on the network: the built program against the built simulated chip
// served by ser2net on 127.0.0.1, in RFC 2217 mode (rfc2217://) and in raw
// mode (socket://). Every command goes through both; the rate change of
// -fast, DTR and RTS (-control, -boot) through RFC 2217 alone; and the
// faults (nothing listening, a busy port, a server gone in the middle of a
// -flash) end with status 1 and a chip the next run reaches.
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
#include "tests/support/interactive_process.h"
#include "tests/support/process_runner.h"
#include "tests/support/ser2net_server.h"
#include "tests/support/sim_program.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const std::string firmware = LORVA_SOURCE_DIR "/tests/fixtures/firmware/firmware.elf";

// The pins as the lines moved them: into ISP mode, then into the program.
const std::string isp_entry = "ISP low\nRESET low\nRESET high\nISP high\n";
const std::string program_start = "RESET low\nRESET high\n";

// A board whose adapter hangs off ser2net, its RESET and ISP pins on the
// adapter's DTR and RTS.
class network_board : public testing::Test {
  protected:
    explicit network_board(bool paced = false, const std::vector<std::string> &options = {})
        : flash_(files_.file("flash.bin")), chip_(chip_options(paced, options)) {
        serve();
    }

    void serve() {
        server_ = std::make_unique<ser2net_server>(chip_.device(), chip_.socket_path(),
                                                   files_.file("pins.log"));
    }

    std::vector<std::string> arguments(const std::string &port,
                                       const std::vector<std::string> &words) const {
        std::vector<std::string> all = {"-lpc", "-port", port};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }

    // after_a_stop: the chip may be in the middle of a W that a stopped run
    // left, which this run's handshake ends.
    prog_run run(const std::string &port, const std::vector<std::string> &words,
                 const std::string &input = "", bool after_a_stop = false) {
        files_.write_file("pins.log", "");
        EXPECT_TRUE(server_->wait_until_idle());
        const sim_witness witness(chip_.process());
        const prog_run result = run_prog(arguments(port, words), input);
        EXPECT_FALSE(result.timed_out) << port << " " << quoted_arguments(words);
        if (after_a_stop) {
            EXPECT_TRUE(only_recovery_anomalies(witness.recorded())) << witness.recorded();
        } else {
            witness.expect_clean(result.status == 0, port + " " + quoted_arguments(words));
        }
        return result;
    }

    std::string rfc2217() const { return server_->rfc2217_port(); }
    std::string raw() const { return server_->socket_port(); }
    std::string flash() const { return read_file(flash_); }
    std::string pins() const { return read_file(files_.file("pins.log")); }
    std::string state() const { return read_file(files_.file("state.txt")); }

    temp_dir files_;
    std::string flash_;
    sim_program chip_;
    std::unique_ptr<ser2net_server> server_;

  private:
    std::vector<std::string> chip_options(bool paced, const std::vector<std::string> &more) {
        std::vector<std::string> options =
            sim_board_options(flash_, files_.file("state.txt"), paced);
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }
};

TEST_F(network_board, info_flash_verify_and_read_go_through_both_kinds_of_port) {
    uint32_t seed = 40;
    // A host name, whose first address (::1) may not be served.
    const std::string by_name = "rfc2217://localhost:" + rfc2217().substr(20);
    for (const std::string &port : {rfc2217(), raw(), by_name}) {
        SCOPED_TRACE(port);
        const prog_run info = run(port, {"-info"});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_THAT(info.out, HasSubstr("Part: "));
        EXPECT_THAT(info.out, HasSubstr("UART ISP UID: "));

        const std::string image = random_bytes(9000, ++seed);
        const std::string file = files_.write_file("image.bin", image);
        const prog_run flashed = run(port, {"-flash", file, "-verify"});
        EXPECT_EQ(flashed.status, 0) << flashed.err;
        EXPECT_EQ(flash(), flash_after(image));

        const std::string out = files_.file("read.hex");
        const prog_run read = run(port, {"-read", "4096", "4000", out});
        EXPECT_EQ(read.status, 0) << read.err;
        uint32_t address = 0;
        std::string bytes;
        ASSERT_TRUE(read_hex_file(out, &address, &bytes));
        EXPECT_EQ(address, 4096u);
        EXPECT_TRUE(bytes == flash().substr(4096, 4000));
    }
}

// A local -info leaves the last words of the unique ID in the device; the
// server passes them on a little after it opened it, also after the
// purge's answer, and a network run after it must not take them for the
// chip's answer.
TEST_F(network_board, a_network_run_after_a_local_one_finds_the_chip) {
    for (const std::string &port : {rfc2217(), raw()}) {
        SCOPED_TRACE(port);
        const prog_run local = run(chip_.device(), {"-info"});
        EXPECT_EQ(local.status, 0) << local.err;
        const prog_run remote = run(port, {"-info"});
        EXPECT_EQ(remote.status, 0) << remote.out << remote.err;
        const std::string identity = local.out.substr(local.out.find("Part: "));
        EXPECT_TRUE(remote.out.ends_with(identity)) << remote.out;
    }
}

// A local adapter's driver is asked for low latency; a pseudo-terminal
// refuses, and -verbose says so. A network port has no such driver.
TEST_F(network_board, verbose_says_whether_the_driver_took_low_latency) {
    const prog_run local = run(chip_.device(), {"-info", "-verbose"});
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_THAT(local.err, HasSubstr("The driver of " + chip_.device() +
                                     " keeps its own latency (Inappropriate ioctl for device): "
                                     "every answer may wait for it.\n"));
    const prog_run quiet = run(chip_.device(), {"-info"});
    EXPECT_THAT(quiet.err, Not(HasSubstr("latency")));
    const prog_run remote = run(rfc2217(), {"-info", "-verbose"});
    EXPECT_EQ(remote.status, 0) << remote.err;
    EXPECT_THAT(remote.err, Not(HasSubstr("latency")));
}

// The loader's rate is set through RFC 2217, and its binary frames carry
// many bytes 255, which Telnet doubles: an image full of them arrives whole.
TEST_F(network_board, fast_changes_the_rate_through_rfc2217_and_carries_bytes_255) {
    std::string image = random_bytes(32768, 51);
    for (size_t index = 0; index < image.size(); index += 2) {
        image[index] = '\xff';
    }
    image.replace(12000, 3000, std::string(3000, '\xff'));
    const std::string file = files_.write_file("image.bin", image);
    const prog_run result = run(rfc2217(), {"-flash", file, "-fast", "-verify"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("RAM loader"));
    EXPECT_EQ(flash(), flash_after(image));
    // Back at the boot ROM's rate, the next run finds the chip.
    const prog_run info = run(rfc2217(), {"-info"});
    EXPECT_EQ(info.status, 0) << info.err;
}

TEST_F(network_board, control_and_boot_move_the_pins_through_rfc2217_and_term_shows_the_program) {
    const prog_run booted = run(rfc2217(), {"-control", "-flash", firmware, "-boot"});
    EXPECT_EQ(booted.status, 0) << booted.err;
    EXPECT_EQ(pins(), isp_entry + program_start);
    EXPECT_EQ(chip_.control("state"), "ok running");

    // The terminal alone with -control restarts the program, whose first
    // words show; on the raw port the program echoes what is typed.
    const prog_run greeted = run(rfc2217(), {"-control", "-term"});
    EXPECT_EQ(greeted.status, 0) << greeted.err;
    EXPECT_EQ(pins(), program_start);
    EXPECT_THAT(greeted.out, HasSubstr(fixture_greeting));
    const prog_run echoed = run(raw(), {"-term"}, "echo me through the network");
    EXPECT_EQ(echoed.status, 0) << echoed.err;
    EXPECT_THAT(echoed.out, HasSubstr("Terminal on " + raw()));
    EXPECT_THAT(echoed.out, HasSubstr("echo me through the network"));
    EXPECT_EQ(pins(), "");
}

// A raw port carries the bytes alone: what would change the rate or the
// lines is refused before anything is sent.
TEST_F(network_board, a_raw_port_refuses_what_changes_the_rate_or_the_lines) {
    const std::string file = files_.write_file("image.bin", random_bytes(1000, 3));
    const struct {
        std::vector<std::string> words;
        std::string option;
    } cases[] = {
        {{"-flash", file, "-fast"}, "-fast"},
        {{"-info", "-control"}, "-control"},
        {{"-control", "-boot"}, "-control"},
        {{"-info", "-baud", "57600"}, "-baud"},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(quoted_arguments(entry.words));
        const prog_run result = run(raw(), entry.words);
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err,
                    StartsWith("Error: " + entry.option + " does not go with -port " + raw() +
                               ": a socket:// port cannot change the rate or "
                               "the modem lines (DTR, RTS)\n"));
        EXPECT_EQ(pins(), "");
    }
    EXPECT_TRUE(erased(flash()));
}

TEST_F(network_board, a_port_that_nobody_serves_or_another_client_holds_is_said_plainly) {
    const int nobody = free_tcp_port();
    for (const char *scheme : {"rfc2217://", "socket://"}) {
        const std::string port = std::string(scheme) + "127.0.0.1:" + std::to_string(nobody);
        const prog_run result = run(port, {"-info"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Error: Cannot open serial port " + port + "\n");
        EXPECT_THAT(result.err, StartsWith("  Connection refused: "));
    }
    const prog_run malformed = run("rfc2217://127.0.0.1", {"-info"});
    EXPECT_EQ(malformed.status, 1);
    EXPECT_THAT(malformed.err, StartsWith("  Not a network port: "));

    // Another client has the RFC 2217 port (and so the device): ser2net tells
    // lorva_prog so on both ports, and closes.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(rfc2217().substr(20))));
    ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    char greeting[3];
    ASSERT_EQ(recv(holder, greeting, sizeof greeting, MSG_WAITALL), 3); // ser2net has taken it
    for (const std::string &port : {rfc2217(), raw()}) {
        const prog_run result = run_prog(arguments(port, {"-info"}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Error: Cannot open serial port " + port + "\n");
        EXPECT_EQ(result.err, "  Device busy: another program has it open\n");
    }
    close(holder);
}

class paced_network_board : public network_board {
  protected:
    paced_network_board() : network_board(true) {}
};

// ser2net goes away in the middle of a -flash: the run ends with status 1,
// and once the port is served again the next run programs the chip.
TEST_F(paced_network_board,
       a_server_gone_in_the_middle_of_a_flash_fails_it_and_the_next_run_works) {
    uint32_t seed = 60;
    for (const bool rfc : {true, false}) {
        // A new image each time round, so that the stopped run has work to do.
        const std::string image = random_bytes(32768, ++seed);
        const std::string file = files_.write_file("image.bin", image);
        const std::string port = rfc ? rfc2217() : raw();
        SCOPED_TRACE(port);
        ASSERT_TRUE(server_->wait_until_idle());
        interactive_process prog(lorva_prog_path, arguments(port, {"-flash", file}),
                                 interactive_process::input::pipe);
        ASSERT_TRUE(prog.wait_for_output("Programming"));
        server_->kill_now();
        const process_result stopped = prog.finish(60000);
        EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
        EXPECT_THAT(stopped.out + stopped.err, HasSubstr("Error: "));
        EXPECT_NE(flash(), flash_after(image));

        serve();
        const std::string again = rfc ? rfc2217() : raw();
        const prog_run result = run(again, {"-flash", file, "-verify"}, "", true);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(flash(), flash_after(image));
    }
}

// A boot ROM that needs a hundred bytes' time for each line pauses the host
// with XOFF; through RFC 2217 the server honours it at the board, and no
// byte is lost.
class flow_controlled_board : public network_board {
  protected:
    flow_controlled_board()
        : network_board(
              true, {"--xon-xoff", "--line-time", std::to_string(100 * 10 * 1000000 / 115200)}) {}
};

TEST_F(flow_controlled_board, xoff_from_the_chip_pauses_the_server_at_once) {
    const std::string application = random_bytes(1000, 23);
    const std::string file = files_.write_file("application.bin", application);
    const prog_run result = run(rfc2217(), {"-flash", file, "-addr", "0x1000"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_GT(sim_state_number(state(), "xoffs_sent"), 0u) << "the chip never paused the host";
    EXPECT_EQ(sim_state_number(state(), "bytes_lost"), 0u) << state();
    EXPECT_EQ(flash(), flash_after(application, 0x1000));
}

} // namespace
