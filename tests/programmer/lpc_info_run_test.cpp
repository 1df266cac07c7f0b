/*
 * Runs lpc_info and lpc_run against a scripted chip in memory and checks what they print on both
 * streams, what they return and what they send. A test joins the handshake and the replies to
 * single commands into one script, which must follow the order in which the operation sends its
 * commands. The fixture keeps the scripted peer, the target that points at it and the last return
 * value, so one test can play several scripts in turn. The last test needs no chip, as its port
 * cannot be opened.
 */
#include "programmer/operations/info_run.h"

#include <string>

#include <gtest/gtest.h>

#include "programmer/line/serial.h"
#include "tests/support/isp_script.h"
#include "tests/support/open_link.h"
#include "tests/support/printed_text.h"
#include "tests/support/scripted_stream.h"

namespace {

// The first reply is the status, and data lines follow it. 624955435 is 0x2540102b, which the part
// line shows in hexadecimal.
const peer_script part_id = isp_command("J", {"0", "624955435"});
// The major number first: the chip's "1" and "7" are version 1.7.
const peer_script boot_version = isp_command("K", {"0", "1", "7"});
// The first word is above the largest signed 32-bit value.
const peer_script unique_id =
    isp_command("N", {"0", "3735928559", "287454020", "1431655765", "2863311530"});

// A status is traced with its name and number, a data line with its text alone.
const std::string part_trace = "lpc_send_command command='J'\n"
                               "buffer='0'  CMD_SUCCESS (0)\n"
                               "buffer='624955435'\n";
const std::string part_line = "Part: 2540102b (LPC1114FHN33/301,LPC1114FHN33/302,"
                              "LPC1114FHI33/302,LPC1114FBD48/301,LPC1114FBD48/302,"
                              "LPC11D14FBD100/302)\n";
const std::string version_lines = "lpc_send_command command='K'\n"
                                  "buffer='0'  CMD_SUCCESS (0)\n"
                                  "buffer='1'\n"
                                  "buffer='7'\n"
                                  "Boot code version: 1.7\n";
// The chip sends four words, but only the first is traced and shown: 3735928559 is 0xdeadbeef.
const std::string unique_id_lines = "lpc_send_command command='N'\n"
                                    "buffer='0'  CMD_SUCCESS (0)\n"
                                    "buffer='3735928559'\n"
                                    "UART ISP UID: 0xdeadbeef\n";

// A chip operation run against a scripted chip in memory, with what it
// printed.
class chip_operation : public testing::Test {
  protected:
    // The return value of call goes into result, because run itself returns the printed text.
    // Check result after run and before the next run overwrites it.
    template <typename call_type> printed_text run(peer_script script, call_type call) {
        return run_against(&peer, std::move(script), [&] { result = call(&target); });
    }
    printed_text info(peer_script script) {
        return run(std::move(script),
                   [this](const lpc_target *t) { return lpc_info(t, hand_over); });
    }
    printed_text start(peer_script script, int32_t address) {
        return run(std::move(script),
                   [this, address](const lpc_target *t) { return lpc_run(t, address, hand_over); });
    }

    // Must stay declared before target, whose initializer calls peer.target(): members are
    // initialized in the order of their declaration.
    scripted_stream peer;
    lpc_target target = peer.target();
    serial_port *hand_over = nullptr; // where a test wants the link handed over
    int result = 0;
};

TEST_F(chip_operation, info_shows_part_boot_version_and_unique_id) {
    const printed_text printed = info(isp_handshake() + part_id + boot_version + unique_id);
    EXPECT_EQ(printed,
              isp_handshake_trace() + part_trace + part_line + version_lines + unique_id_lines);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(peer.received(), "?Synchronized\r\n10000\r\nA 0\r\nJ\r\nK\r\nN\r\n");
}

TEST_F(chip_operation, info_names_an_unknown_part_and_goes_on) {
    // Replies are decimal, the part line is hexadecimal: 305419896 is 0x12345678. An id without a
    // known name is no error, so the other two commands still run and the result is 0. The last
    // two ids, 0x0a07102b and 0x1a07102b, differ but name the same part.
    const struct {
        const char *reply;
        const char *line;
    } cases[] = {
        {"305419896", "Part: 12345678 (Unknown)\n\n"},
        {"0", "Part: 00000000 (Unknown)\n\n"},
        {"168235051", "Part: 0a07102b (LPC1110FD20)\n"},
        {"436670507", "Part: 1a07102b (LPC1110FD20)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        const printed_text printed =
            info(isp_handshake() + isp_command("J", {"0", c.reply}) + boot_version + unique_id);
        EXPECT_EQ(printed, isp_handshake_trace() +
                               "lpc_send_command command='J'\n"
                               "buffer='0'  CMD_SUCCESS (0)\n"
                               "buffer='" +
                               c.reply + "'\n" + c.line + version_lines + unique_id_lines);
        EXPECT_EQ(result, 0);
    }
}

// The run's error line after a failed -info, on standard error.
const std::string identity = "Error: the chip did not tell its whole identity (J, K, N)\n";

TEST_F(chip_operation, info_stops_at_a_refused_command) {
    const std::string refused_k =
        "lpc_send_command command='K'\n"
        "buffer='1'  INVALID_COMMAND (1)\n"
        "Error: lpc_send_command(K) error status='1' INVALID_COMMAND (1).\n";
    EXPECT_EQ(info(isp_handshake() + part_id + isp_command("K", {"1"})),
              (printed_text{isp_handshake_trace() + part_trace + part_line + refused_k, identity}));
    EXPECT_EQ(result, -1);
    // K was refused, so N must not have been sent. The handshake's own text contains no N before a
    // line end, so searching everything received is enough.
    EXPECT_EQ(peer.received().find("N\r\n"), std::string::npos);

    // Status 19 adds a hint about read protection on standard error, ahead of the line that closes
    // a failed -info.
    EXPECT_EQ(info(isp_handshake() + isp_command("J", {"19"})),
              (printed_text{
                  isp_handshake_trace() +
                      "lpc_send_command command='J'\n"
                      "buffer='19'  CODE_READ_PROTECTION_ENABLED (19)\n"
                      "Error: lpc_send_command(J) error status='19' CODE_READ_PROTECTION_ENABLED "
                      "(19).\n",
                  isp_protected_hint + identity}));
    EXPECT_EQ(result, -1);
}

TEST_F(chip_operation, info_fails_after_an_over_long_reply_but_shows_what_it_read) {
    // 130 digits are more than one read takes, so the command fails, yet the digits that were read
    // are still converted. The number wraps at 32 bits instead of stopping at the maximum. From 32
    // digits on, another leading 7 adds a multiple of 2^32, so a long row of sevens gives
    // 0x71c71c71 wherever it is cut.
    const printed_text printed = info(isp_handshake() + part_id + boot_version +
                                      isp_command("N", {"0", std::string(130, '7')}));
    EXPECT_EQ(printed,
              (printed_text{isp_handshake_trace() + part_trace + part_line + version_lines +
                                "lpc_send_command command='N'\n"
                                "buffer='0'  CMD_SUCCESS (0)\n"
                                "Error: read error(128)\n"
                                "UART ISP UID: 0x71c71c71\n",
                            identity}));
    EXPECT_EQ(result, -1);
}

TEST_F(chip_operation, info_fails_without_a_synchronized_chip) {
    // The failure comes before J, so the line about the incomplete identity does not appear.
    EXPECT_EQ(info({expect("?"), send("Nonsense\r\n")}),
              (printed_text{"buffer='Nonsense'\nError: Cannot synchronize.  Try resetting chip.\n",
                            isp_asked_again + isp_handshake_hints}));
    EXPECT_EQ(result, -1);
    // The first "?" got a wrong answer and the three repeats got none; after four the operation
    // gives up.
    EXPECT_EQ(peer.received(), "????");
}

TEST_F(chip_operation, info_fails_when_a_data_line_never_comes) {
    // A missing data line reads as 0 and does not stop the command, hence part 00000000 and the
    // step on to K. A missing status does stop it: empty text is a failure, although it also
    // converts to 0 and is therefore printed with the name CMD_SUCCESS.
    EXPECT_EQ(info(isp_handshake() + isp_command("J", {"0"}) + peer_script{silent()}),
              (printed_text{isp_handshake_trace() +
                                "lpc_send_command command='J'\n"
                                "buffer='0'  CMD_SUCCESS (0)\n"
                                "buffer=''\n"
                                "Part: 00000000 (Unknown)\n\n"
                                "lpc_send_command command='K'\n"
                                "buffer=''  CMD_SUCCESS (0)\n"
                                "Error: lpc_send_command(K) error status='' CMD_SUCCESS (0).\n",
                            isp_no_reply_hint + identity}));
    EXPECT_EQ(result, -1);
}

TEST_F(chip_operation, run_unlocks_and_starts_in_thumb_mode) {
    // The address goes out as signed decimal, so -1 is sent as "G -1 T"; 268435456 is 0x10000000,
    // the start of RAM.
    for (const int32_t address : {0, -1, 268435456}) {
        SCOPED_TRACE(address);
        const std::string go = "G " + std::to_string(address) + " T";
        const printed_text printed = start(isp_handshake() + isp_command("U 23130", {"0"}) +
                                               isp_go(std::to_string(address), {"0"}),
                                           address);
        EXPECT_EQ(printed, isp_handshake_trace() +
                               "lpc_send_command command='U 23130'\n"
                               "buffer='0'  CMD_SUCCESS (0)\n"
                               "lpc_send_command command='" +
                               go + "'\nbuffer='0'  CMD_SUCCESS (0)\n");
        EXPECT_EQ(result, 0);
    }
}

TEST_F(chip_operation, run_sends_no_go_command_when_unlock_is_refused) {
    // The boot ROM wants the unlock before it accepts a go command, so a refusal ends the run
    // there. The closing error gives the address in decimal and in hexadecimal.
    EXPECT_EQ(start(isp_handshake() + isp_command("U 23130", {"16"}), 0),
              (printed_text{isp_handshake_trace() +
                                "lpc_send_command command='U 23130'\n"
                                "buffer='16'  INVALID_CODE (16)\n"
                                "Error: lpc_send_command(U 23130) error status='16' INVALID_CODE "
                                "(16).\n",
                            "Error: the chip did not start the code at 0 (0x00000000)\n"}));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(peer.received(), "?Synchronized\r\n10000\r\nA 0\r\nU 23130\r\n");
}

TEST_F(chip_operation, run_fails_when_the_go_command_is_refused) {
    // An accepted unlock is not enough: the status of the go command decides the result as well.
    start(isp_handshake() + isp_command("U 23130", {"0"}) + isp_go("7", {"13"}), 7);
    EXPECT_EQ(result, -1);
}

// A terminal that follows the command takes over the open link.
TEST_F(chip_operation, hands_the_link_over_only_after_success) {
    // Zeroed, so that a descriptor of 0 means no link was handed over.
    serial_port handed = {};
    hand_over = &handed;
    start(isp_handshake() + isp_command("U 23130", {"0"}) + isp_go("0", {"0"}), 0);
    EXPECT_EQ(result, 0);
    // An assertion that ends the test, since the lines below send through this link. The peer
    // receiving the text proves that the operation left it open; from here on the test has to
    // close it.
    ASSERT_NE(handed.fd, 0);
    peer.play({expect("still open")});
    EXPECT_EQ(serial_send(&handed, "still open", 10, 1), 0);
    EXPECT_EQ(peer.finish(), "");
    serial_close(&handed);

    // One failure comes after the handshake and one during it. Both must leave the descriptor at
    // 0, or a terminal would take over a link that is not there.
    for (const peer_script &failing :
         {isp_handshake() + isp_command("U 23130", {"16"}), peer_script{expect("?"), silent()}}) {
        start(failing, 0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(handed.fd, 0);
    }
}

TEST(chip_operations, fail_when_the_port_cannot_be_opened) {
    // Only a path is given and no stream, so the device itself has to be opened, which fails for a
    // path that does not exist.
    const lpc_target target = {.path = "/nonexistent/ttyUSB0"};
    int results[2] = {};
    const printed_text printed = capture_printed([&] {
        results[0] = lpc_info(&target, nullptr);
        results[1] = lpc_run(&target, 0, nullptr);
    });
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    const std::string once = "Error: Cannot open serial port /nonexistent/ttyUSB0\n";
    const std::string why = "  No such file or directory: check that the serial adapter is "
                            "plugged in, or name its device with -port\n";
    // Both calls run in one capture and each prints its pair of lines. The streams are collected
    // apart, so the two errors stand together in one and the two reasons in the other.
    EXPECT_EQ(printed, (printed_text{once + once, why + why}));
}

} // namespace
