/*
 * Tests the data phase that follows an accepted "W" or "R": lpc_send_data and lpc_receive_data on
 * an open link. Bytes travel in lines of up to 45, and a checksum line follows each block of up to
 * 900 bytes; the receiving side answers "OK" or "RESEND". The scripts play the other side, sound
 * or faulty, and the tests compare the bytes sent, the messages and the image. Much of this is
 * about how a failed transfer ends: the chip waits for a fixed number of bytes, so filler is sent
 * or the rest is read until it takes commands again.
 */
#include "programmer/isp/transfer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>

#include <gtest/gtest.h>

#include "tests/support/isp_script.h"
#include "tests/support/open_link.h"
#include "tests/support/peer_script.h"
#include "tests/support/printed_text.h"
#include "tests/support/scoped_image.h"

namespace {

// 45 bytes of 0xFF: "M" is 32 + 45, and 360 bits make 60 groups of six, each 63 and so written as
// 32 + 63, the "_".
const std::string full_ones_line = "M" + std::string(60, '_');

// The lines in which sender sends bytes, with their line ends.
std::string wire_lines(const std::string &bytes, isp_sender sender) {
    std::string lines;
    for (const std::string &line : isp_data_lines(bytes, sender)) {
        lines += line + "\r\n";
    }
    return lines;
}

// The two directions differ in the zero bits at the end: the hand-written scripts have "$86)C9``"
// from the chip and "$86)C9 " from the programmer for the same "abcd". Scripts must use the helper
// for the side that sends.
std::string chip_lines(const std::string &bytes) {
    return wire_lines(bytes, isp_sender::chip);
}

std::string programmer_lines(const std::string &bytes) {
    return wire_lines(bytes, isp_sender::programmer);
}

// The filler block of length bytes that ends a transfer given up on, as the
// chip receives it.
std::string filler_block(size_t length) {
    // The sum is 255 times the length: 1020 for 4 bytes, 51000 for 200 and 229500 for 900.
    const std::string filler(length, '\xff');
    return programmer_lines(filler) + isp_checksum(filler) + "\r\n";
}

// These two notes and the warning below tell how a failed transfer was left: ended by filler when
// sending, read to its end when receiving, or still open.
const std::string filler_ended = "Ended the transfer with filler, so that the chip takes commands "
                                 "again\n";
const std::string rest_read = "Read the rest of the transfer, so that the chip takes commands "
                              "again\n";
const std::string still_in_transfer =
    "  The chip is still in the middle of the transfer: reset it before the next run\n";

// The last size() characters of text, or all of it.
std::string tail(const std::string &text, size_t size) {
    // The comparison keeps the unsigned subtraction from wrapping: with 3 characters and a size of
    // 10 the start is 0.
    return text.substr(text.size() > size ? text.size() - size : 0);
}

// An open link on a scripted chip that has just accepted "W" or "R".
class data_transfer : public open_link {
  protected:
    // Plays script while the image's bytes go out. The return value of lpc_send_data is checked
    // through result, the bytes that reached the chip through sent().
    printed_text send_data(peer_script script, uint32_t address, uint32_t length) {
        return exchange(std::move(script),
                        [&] { return lpc_send_data(&port, &image, address, length); });
    }
    printed_text receive_data(peer_script script, uint32_t address, uint32_t count) {
        return exchange(std::move(script),
                        [&] { return lpc_receive_data(&port, &image, address, count); });
    }

    // Lasts for one test, so cases in a loop share it. Tests that check what was stored in each
    // case use an image of their own instead.
    scoped_image image;
};

// ---- To the chip -------------------------------------------------------------

TEST_F(data_transfer, sends_bytes_as_the_chip_expects_them) {
    // In the last case 48 bytes split into 45 and 3: a full line, then "#", which is 32 + 3, with
    // four characters. The sum covers both lines, 48 * 255 = 12240.
    const struct {
        const char *name;
        std::string bytes;
        std::string wire;
    } cases[] = {
        {"four letters", "abcd", "$86)C9 \r\n394\r\n"},
        {"zeros are blanks", std::string(4, '\0'), "$      \r\n0\r\n"},
        {"a full and a short line", std::string(48, '\xff'),
         full_ones_line + "\r\n#____\r\n12240\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes(&image, 0x200, c.bytes);
        send_data({expect(c.wire), send("OK\r\n")}, 0x200, static_cast<uint32_t>(c.bytes.size()));
        EXPECT_EQ(result, 0);
        // Compares the whole wire text, so a stray character or a second checksum fails even where
        // the script was satisfied.
        EXPECT_EQ(sent(), c.wire);
    }
}

TEST_F(data_transfer, sends_twenty_lines_to_a_checksum_and_never_an_empty_line) {
    // 180: four full lines, then the checksum alone. 900: one whole block.
    // 904: a second block of one short line whose sum covers only its bytes.
    for (const size_t length : {4u, 48u, 180u, 256u, 260u, 900u, 904u, 2000u}) {
        SCOPED_TRACE(length);
        const std::string bytes = varied_bytes(length);
        put_bytes(&image, 0, bytes);
        const printed_text printed = send_data(isp_chip_receives(bytes), 0, length);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(printed, isp_send_trace(bytes));
        // Two line ends in a row would be an empty line. The length most likely to cause one is a
        // multiple of 45, where nothing is left after the last full line.
        EXPECT_EQ(sent().find("\r\n\r\n"), std::string::npos);
    }
}

TEST_F(data_transfer, sends_bytes_never_written_as_the_images_fill) {
    // Only bytes 0 and 7 are written. The six between them lie inside the range sent and go out as
    // 0, the fill this image starts with.
    image_write_byte(&image, 0, 0xAB);
    image_write_byte(&image, 7, 0xCD);
    // The explicit length 8 is needed: without it the string would end at the first zero byte.
    send_data(isp_chip_receives(std::string("\xab\0\0\0\0\0\0\xcd", 8)), 0, 8);
    EXPECT_EQ(result, 0);

    scoped_image flash;
    // With another fill the same kind of gap goes out as 0xFF, so the value comes from the image
    // and is no constant of the transfer.
    flash.fill = 0xFF;
    image_write_byte(&flash, 3, 0x00);
    exchange(isp_chip_receives(std::string("\xff\xff\xff\0", 4)),
             [&] { return lpc_send_data(&port, &flash, 0, 4); });
    EXPECT_EQ(result, 0);
}

TEST_F(data_transfer, sends_a_block_again_from_its_start_when_asked) {
    const std::string bytes = varied_bytes(2000);
    put_bytes(&image, 0x1000, bytes);
    // 2000 bytes make blocks at offsets 0, 900 and 1800. The script is cut at these points,
    // because the expected checksums restart with each block.
    const std::string first = bytes.substr(0, 900);
    const std::string second = bytes.substr(900, 900);
    const std::string second_block = programmer_lines(second) + isp_checksum(second) + "\r\n";
    // The second block goes out three times: two answers of "RESEND", then the "OK" that
    // isp_chip_receives gives for it before the last 200 bytes.
    const printed_text printed =
        send_data(isp_chip_receives(first) +
                      peer_script{expect(second_block), send("RESEND\r\n"), expect(second_block),
                                  send("RESEND\r\n")} +
                      isp_chip_receives(second + bytes.substr(1800)),
                  0x1000, 2000);
    EXPECT_EQ(result, 0);
    // After "RESEND" the next line sent is the first one of the same block, not the line where the
    // sending stopped.
    EXPECT_NE(printed.out.find("Received: RESEND\r\ncoded_data=" +
                               isp_data_lines(second, isp_sender::programmer)[0]),
              std::string::npos);
    // A block that gets through on a later try counts as success and leaves standard error empty.
    EXPECT_EQ(printed.err, "");
}

TEST_F(data_transfer, gives_up_on_a_block_the_chip_keeps_refusing_and_ends_the_transfer) {
    const std::string bytes = varied_bytes(2000);
    put_bytes(&image, 0x1000, bytes);
    const std::string second = bytes.substr(900, 900);
    const std::string second_block = programmer_lines(second) + isp_checksum(second) + "\r\n";
    peer_script refusals = isp_chip_receives(bytes.substr(0, 900));
    // Four refusals are the first try and the 3 retries that the error message names.
    for (int attempt = 0; attempt < 4; ++attempt) {
        refusals = refusals + peer_script{expect(second_block), send("RESEND\r\n")};
    }
    // The message gives the block's address, not the image's: 0x1000 + 900 is 0x1384.
    const std::string refused = "Error: Checksum not accepted after 3 retries for the block at "
                                "0x00001384\n";
    // Each ending begins after the fourth refusal, with 1100 of the 2000 bytes still due. Filler
    // has to keep the block sizes, 900 and then 200, as the chip looks for a checksum at the end
    // of each.
    const struct {
        const char *name;
        peer_script ending;
        std::string filler_sent;
        std::string errors;
    } cases[] = {
        // The chip still waits for the second block: filler for it and the third.
        {"filler accepted",
         {expect(filler_block(900)), send("OK\r\n"), expect(filler_block(200)), send("OK\r\n")},
         filler_block(900) + filler_block(200),
         refused + filler_ended},
        {"filler damaged once",
         {expect(filler_block(900)), send("RESEND\r\n"), expect(filler_block(900)), send("OK\r\n"),
          expect(filler_block(200)), send("OK\r\n")},
         filler_block(900) + filler_block(900) + filler_block(200),
         refused + filler_ended},
        {"no answer to the filler",
         {expect(filler_block(900)), silent()},
         filler_block(900),
         refused + still_in_transfer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const printed_text printed = send_data(refusals + c.ending, 0x1000, 2000);
        EXPECT_EQ(result, -1);
        const std::string last_answer =
            "checksum=" + isp_checksum(second) + "\nReceived: RESEND\r\n";
        // The last thing on standard output is the fourth refusal: the filler is sent without a
        // trace of its lines.
        EXPECT_EQ(tail(printed.out, last_answer.size()), last_answer);
        EXPECT_EQ(printed.err, c.errors);
        std::string wire =
            programmer_lines(bytes.substr(0, 900)) + isp_checksum(bytes.substr(0, 900)) + "\r\n";
        for (int attempt = 0; attempt < 4; ++attempt) {
            wire += second_block;
        }
        // The first block once, the second four times, then filler alone: the real third block is
        // not sent after the transfer has been given up.
        EXPECT_EQ(sent(), wire + c.filler_sent);
    }
}

TEST_F(data_transfer, fails_on_an_answer_that_is_neither_ok_nor_resend) {
    const std::string wire = "$86)C9 \r\n394\r\n";
    const std::string end = "Error: Checksum answered '";
    const std::string block = " for the block at 0x00000000\n";
    // Whether the chip took the only block is not known: it gets the block
    // again as filler, and either accepts it or, in command mode already,
    // answers its line and checksum line with a status each.
    const peer_script accepts = {expect(filler_block(4)), send("OK\r\n")};
    // In command mode the chip takes the filler's two lines for commands and returns a status for
    // each. That counts as an end to the transfer just like an "OK".
    const peer_script in_command_mode = {expect(filler_block(4)), send("1\r\n1\r\n")};
    // Only an exact "OK" or "RESEND" will do: a zero for the letter, small letters or control
    // characters make the answer unclear. The text after "Received: " keeps the line end that
    // came, while the error line quotes the answer without it.
    const struct {
        std::string answer;
        peer_script ending;
        std::string received; // as printed after "Received: "
        std::string quoted;   // as the error line quotes it
        std::string last;
    } cases[] = {
        {"ERROR\r\n", accepts, "ERROR\r\n", "ERROR", filler_ended},
        {"0K\r\n", in_command_mode, "0K\r\n", "0K", filler_ended},
        {"ok\r\n", {expect(filler_block(4)), silent()}, "ok\r\n", "ok", still_in_transfer},
        // The chip's bytes outside printable ASCII show as escapes; the line
        // end stays as it came.
        {"\x1b[2J\x07\r\n", accepts, "\\x1b[2J\\x07\r\n", "\\x1b[2J\\x07", filler_ended},
        // A NUL hides neither the rest of the answer nor its line end.
        {std::string("O\0K\rK\r\n", 7), accepts, "O\\x00K\\x0dK\r\n", "O\\x00K\\x0dK",
         filler_ended},
        // The rest of an over-long answer is not taken for the next one.
        {std::string(130, 'K') + "\r\n", in_command_mode, std::string(128, 'K') + "\n",
         std::string(128, 'K'), filler_ended},
    };
    put_bytes(&image, 0, "abcd");
    for (const auto &c : cases) {
        // The answers hold escape and NUL characters, so the trace shows them in printable form.
        SCOPED_TRACE(printable(c.answer));
        const printed_text printed =
            send_data(peer_script{expect(wire), send(c.answer)} + c.ending, 0, 4);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(printed,
                  (printed_text{"coded_data=$86)C9 \r\nchecksum=394\nReceived: " + c.received,
                                end + c.quoted + "', not OK or RESEND," + block + c.last}));
        EXPECT_EQ(sent(), wire + filler_block(4));
        // The link stays open for the next case, which must not read leftover input as its own
        // answer.
        serial_discard_input(&port);
    }
}

TEST_F(data_transfer, after_an_unclear_answer_takes_the_block_as_accepted_and_fills_the_rest) {
    const std::string bytes = varied_bytes(2000);
    put_bytes(&image, 0, bytes);
    const std::string first = bytes.substr(0, 900);
    // "O\x8bK" may be a damaged "OK" or a damaged "RESEND". The block is taken as accepted, so
    // filler covers 2000 - 900 = 1100 bytes and the error names the block at 0.
    const peer_script unclear = {expect(programmer_lines(first) + isp_checksum(first) + "\r\n"),
                                 send("O\x8bK\r\n")};
    // An unclear answer to filler moves on to the next block; only on the last one is the filler
    // sent again. "RESEND" repeats the same block, and the third case ends after the fourth try,
    // with the chip still in the transfer.
    const struct {
        const char *name;
        peer_script filler;
        std::string printed_last;
    } cases[] = {
        {"the filler accepted",
         {expect(filler_block(900)), send("OK\r\n"), expect(filler_block(200)), send("OK\r\n")},
         filler_ended},
        // Unclear again: the next block follows, and the last one goes once more.
        {"unclear answers to the filler",
         {expect(filler_block(900)), send("#!\r\n"), expect(filler_block(200)),
          send(std::string(200, 'O') + "\r\n"), expect(filler_block(200)), send("OK\r\n")},
         filler_ended},
        {"the last filler block never accepted",
         {expect(filler_block(900)), send("OK\r\n"), expect(filler_block(200)), send("RESEND\r\n"),
          expect(filler_block(200)), send("RESEND\r\n"), expect(filler_block(200)),
          send("RESEND\r\n"), expect(filler_block(200)), send("RESEND\r\n")},
         still_in_transfer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const printed_text printed = send_data(unclear + c.filler, 0, 2000);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(printed.err, "Error: Checksum answered 'O\\x8bK', not OK or RESEND, for the "
                               "block at 0x00000000\n" +
                                   c.printed_last);
    }
}

TEST_F(data_transfer, fails_when_the_chip_stops_answering_or_goes_away) {
    put_bytes(&image, 0x300, varied_bytes(48));
    // With no answer at all there is no filler either: the timeout is the only line on standard
    // error.
    const printed_text printed = send_data({silent()}, 0x300, 48);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed.err,
              "Error: No answer to the checksum for the block at 0x00000300 (timed out)\n");

    // This has to be the last exchange, since the hang-up takes the link away. Only the end of the
    // message is compared.
    const printed_text gone = send_data({hang_up()}, 0x300, 48);
    EXPECT_EQ(result, -1);
    EXPECT_NE(gone.err.find("for the block at 0x00000300 (the device hung up)\n"),
              std::string::npos);
}

// A data line that cannot go out gets the transfer's own message, then where
// and why on standard error.
TEST(data_transfer_link, reports_a_data_line_that_cannot_be_sent) {
    serial_port port = {};
    // On Linux a write to /dev/full fails with "No space left on device", which makes the send
    // fail at the first data line.
    port.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Ends the test if the device could not be opened, since the failure would then be a different
    // one.
    ASSERT_GT(port.fd, 0);
    scoped_image image;
    put_bytes(&image, 0x300, "abcd");
    int result = 0;
    const printed_text printed =
        capture_printed([&] { result = lpc_send_data(&port, &image, 0x300, 4); });
    serial_close(&port);
    EXPECT_EQ(result, -1);
    // The data line is traced before it is sent, so it appears although it did not go out. No
    // checksum line follows, because the transfer stops there.
    EXPECT_EQ(printed, (printed_text{"coded_data=$86)C9 \r\nError: Can't send data over serial.\n",
                                     "  A data line failed to go out for the block at "
                                     "0x00000300 (No space left on device)\n"}));
}

TEST_F(data_transfer, sends_nothing_for_no_bytes) {
    // A length of 0 is a success without any traffic: not even a checksum line for an empty block.
    send_data({silent()}, 0, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sent(), "");
}

// ---- From the chip -----------------------------------------------------------

TEST_F(data_transfer, decodes_grave_accents_and_blanks_as_zero) {
    // Both characters stand for six zero bits: a blank is 32 - 32 = 0, and a grave accent is 96 -
    // 32 = 64, whose low six bits are 0.
    for (const char *line : {"$86)C9``\r\n", "$86)C9  \r\n"}) {
        SCOPED_TRACE(printable(line));
        scoped_image fresh;
        const printed_text printed =
            exchange({send(std::string(line) + "394\r\n"), expect("OK\r\n")},
                     [&] { return lpc_receive_data(&port, &fresh, 0, 4); });
        EXPECT_EQ(result, 0);
        // Takes the first 8 characters, the line without its line end, as it is printed.
        EXPECT_EQ(printed, "buffer='" + std::string(line, 8) + "'\nbuffer='394'\n");
        EXPECT_EQ(marked_bytes(&fresh, 0), "abcd");
        EXPECT_EQ(fresh.low_address, 0u);
        // The line's groups have room for 6 bytes, but "$" announces 4: the padding is not stored,
        // and the image ends at address 3.
        EXPECT_EQ(fresh.high_address, 3u);
        EXPECT_EQ(sent(), "OK\r\n");
    }
}

TEST_F(data_transfer, receives_every_block_at_its_address) {
    for (const uint32_t count : {4u, 48u, 180u, 900u, 904u, 2000u}) {
        SCOPED_TRACE(count);
        scoped_image fresh;
        const std::string bytes = varied_bytes(count);
        exchange(isp_chip_sends(bytes),
                 [&] { return lpc_receive_data(&port, &fresh, 0x10000000, count); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(marked_bytes(&fresh, 0x10000000), bytes);
        EXPECT_EQ(fresh.high_address, 0x10000000 + count - 1);
        std::string oks;
        // Rounds up to whole blocks: 900 gives 1, 904 gives 2 and 2000 gives 3. One "OK" is due
        // for each.
        for (uint32_t block = 0; block < (count + 899) / 900; ++block) {
            oks += "OK\r\n";
        }
        EXPECT_EQ(sent(), oks);
    }
}

TEST_F(data_transfer, asks_for_a_damaged_block_again_and_stores_only_the_block_that_comes_right) {
    const std::string bytes = varied_bytes(2000);
    std::string wrong_line = chip_lines(bytes.substr(900, 45));
    // Flips the lowest bit of one data character. The line keeps its length and its length mark,
    // so only the checksum can show the damage.
    wrong_line[10] = static_cast<char>(wrong_line[10] ^ 1);
    const struct {
        const char *name;
        // Counted from 0. Multiplied by 900 it gives the offset where the damaged block begins.
        size_t block; // the block that comes damaged first
        std::string damaged;
        // The message names the sum received, then the one computed. For the damaged character the
        // text stops after the first, because the second depends on the altered byte.
        std::string message;
    } cases[] = {
        {"first block, wrong sum", 0, chip_lines(bytes.substr(0, 900)) + "12345\r\n",
         "Error: Checksum failure 12345 " + isp_checksum(bytes.substr(0, 900)) + "\n"},
        {"a damaged character", 1,
         wrong_line + chip_lines(bytes.substr(945, 855)) + isp_checksum(bytes.substr(900, 900)) +
             "\r\n",
         "Error: Checksum failure " + isp_checksum(bytes.substr(900, 900)) + " "},
        {"last short block", 2, chip_lines(bytes.substr(1800)) + "1\r\n",
         "Error: Checksum failure 1 " + isp_checksum(bytes.substr(1800)) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_image fresh;
        const std::string good = bytes.substr(c.block * 900, 900);
        // The blocks before the damaged one arrive whole; after "RESEND" the chip goes on from the
        // start of the damaged block, not from the start of the data.
        const peer_script script = isp_chip_sends(bytes.substr(0, c.block * 900)) +
                                   peer_script{send(c.damaged), expect("RESEND\r\n")} +
                                   isp_chip_sends(bytes.substr(c.block * 900));
        const printed_text printed =
            exchange(script, [&] { return lpc_receive_data(&port, &fresh, 0x400, 2000); });
        EXPECT_EQ(result, 0);
        EXPECT_NE(printed.out.find(c.message), std::string::npos) << printed.out;
        EXPECT_EQ(printed.err, "");
        // Bytes of the damaged try must not show up here: a block goes into the image only once
        // its checksum has matched.
        EXPECT_EQ(marked_bytes(&fresh, 0x400), bytes);
        EXPECT_EQ(fresh.high_address, 0x400u + 1999);
    }
}

TEST_F(data_transfer, asks_again_for_a_line_that_carries_too_few_bytes) {
    // Cut short after "9": the six bits of "9" never make a byte.
    // Nothing of a block that was never accepted goes into the image.
    receive_data({send("$86)C9\r\n394\r\n"), expect("RESEND\r\n"), silent()}, 0, 4);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(image.pages, nullptr);

    // "$" announces 4 bytes, but "86)C" gives 3 and "9" alone gives none. The computed sum is
    // therefore 97 + 98 + 99 = 294 against the 394 received.
    const printed_text printed = receive_data({send("$86)C9\r\n394\r\n"), expect("RESEND\r\n"),
                                               send("$86)C9``\r\n394\r\n"), expect("OK\r\n")},
                                              0x20, 4);
    EXPECT_EQ(result, 0);
    // Standard output carries the checksum failure, standard error the note on the short line; the
    // good block that follows clears neither.
    EXPECT_EQ(printed,
              (printed_text{"buffer='$86)C9'\n"
                            "buffer='394'\n"
                            "Error: Checksum failure 394 294\n"
                            "buffer='$86)C9``'\n"
                            "buffer='394'\n",
                            "Damaged data line at 0x00000020 (announces 4 bytes, holds 3, 4 "
                            "due); asking for the block again\n"}));
    EXPECT_EQ(marked_bytes(&image, 0x20), "abcd");
}

TEST_F(data_transfer, asks_again_for_a_line_of_the_wrong_length_even_when_the_sum_agrees) {
    // The line loses its last byte, a zero, so the sum alone cannot tell.
    std::string bytes = varied_bytes(48);
    // Index 44 is the last byte of the first line. As a zero it adds nothing to the sum.
    bytes[44] = '\0';
    std::string short_first = chip_lines(bytes);
    // Turns the length mark from "M", 32 + 45, into "L", 32 + 44. The check that catches this
    // compares the length with what is due: 45, as 48 bytes are still to come.
    short_first[0] = static_cast<char>(32 + 44);
    const printed_text printed = receive_data(
        peer_script{send(short_first + isp_checksum(bytes) + "\r\n"), expect("RESEND\r\n")} +
            isp_chip_sends(bytes),
        0, 48);
    EXPECT_EQ(result, 0);
    // Read again whole: a note, not an error.
    EXPECT_EQ(printed.err, "Damaged data line at 0x00000000 (announces 44 bytes, holds 44, "
                           "45 due); asking for the block again\n");
    EXPECT_EQ(marked_bytes(&image, 0), bytes);
}

TEST_F(data_transfer, gives_up_on_a_block_that_never_comes_right_and_reads_the_rest) {
    const std::string bytes = varied_bytes(2000);
    const std::string second = bytes.substr(900, 900);
    peer_script script = isp_chip_sends(bytes.substr(0, 900));
    // Three bad tries are answered with "RESEND"; the fourth, below, uses up the limit and is
    // answered with "OK" to move the chip on.
    for (int attempt = 0; attempt < 3; ++attempt) {
        script = script + peer_script{send(chip_lines(second) + "7\r\n"), expect("RESEND\r\n")};
    }
    // Every block is answered OK from then on, the one given up on included,
    // until the chip has sent all it was asked for.
    script = script + peer_script{send(chip_lines(second) + "7\r\n"), expect("OK\r\n")} +
             isp_chip_sends(std::string(200, 'x'));
    const printed_text printed = receive_data(script, 0x100, 2000);
    EXPECT_EQ(result, -1);
    const std::string end = "Error: Checksum failure 7 " + isp_checksum(second) + "\n";
    EXPECT_EQ(tail(printed.out, end.size()), end);
    // 0x100 + 900 is 0x484, the start of the block given up on.
    EXPECT_EQ(printed.err,
              "Error: Checksum failure limit reached for the block at 0x00000484\n" + rest_read);
    // In order: the first block accepted, three requests to repeat, then "OK" for the block given
    // up on and for the last 200 bytes.
    EXPECT_EQ(sent(), "OK\r\nRESEND\r\nRESEND\r\nRESEND\r\nOK\r\nOK\r\n");
    // Nothing of the block given up on, nor of the rest, is stored.
    EXPECT_EQ(marked_bytes(&image, 0x100), bytes.substr(0, 900));
}

TEST_F(data_transfer, fails_when_the_transfer_ends_early_and_keeps_the_blocks_accepted) {
    const std::string bytes = varied_bytes(1000);
    const std::string first = bytes.substr(0, 900);
    // The second block has 100 bytes, in lines of 45, 45 and 10. This leaves out the first line,
    // in whose place a case puts its faulty one.
    const std::string rest =
        chip_lines(bytes.substr(945)) + isp_checksum(bytes.substr(900)) + "\r\n";
    // A fault in a line is followed by reading on to the checksum and answering "OK", so that the
    // chip finishes. Where the chip falls silent or goes away there is nothing to read, and the
    // note about the rest is missing.
    const struct {
        const char *name;
        peer_script rest;
        std::string out_tail; // the last line of standard output
        std::string err;
    } cases[] = {
        {"silent in the middle of a block",
         {send(chip_lines(bytes.substr(900, 45))), silent()},
         "buffer=''\n",
         "Error: Transfer ended early in the block at 0x00000384 (timed out)\n"},
        {"no checksum line",
         {send(chip_lines(bytes.substr(900))), silent()},
         "buffer=''\n",
         "Error: No checksum line for the block at 0x00000384 (timed out)\n"},
        // The chip still answers: the rest of the block is read and accepted.
        {"over-long line",
         {send(std::string(300, 'M') + "\r\n" + rest), expect("OK\r\n")},
         "Error: read error(128)\n",
         "Error: Transfer ended early in the block at 0x00000384 (over-long line)\n" + rest_read},
        {"an empty line",
         {send("\r\n" + rest), expect("OK\r\n")},
         "buffer=''\n",
         "Error: Transfer ended early in the block at 0x00000384 (an empty line)\n" + rest_read},
        {"an over-long line without end",
         {send(std::string(2000, 'M')), silent()},
         "Error: read error(128)\n",
         "Error: Transfer ended early in the block at 0x00000384 (over-long line)\n"},
        {"the device goes away (last: the pty is gone)",
         {hang_up()},
         "buffer=''\n",
         "Error: Transfer ended early in the block at 0x00000384 (the device hung up)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_image fresh;
        // The first block comes whole in each case, so the fault meets a transfer that has already
        // stored 900 bytes.
        const printed_text printed = exchange(isp_chip_sends(first) + c.rest, [&] {
            return lpc_receive_data(&port, &fresh, 0, 1000);
        });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(tail(printed.out, c.out_tail.size()), c.out_tail);
        EXPECT_EQ(printed.err, c.err);
        // A failed read leaves what was accepted: 900 bytes, and none of the second block.
        EXPECT_EQ(marked_bytes(&fresh, 0), first);
        // Drops unread input, such as the remains of the 2000 characters without a line end,
        // before the next case uses the link.
        serial_discard_input(&port);
    }
}

TEST_F(data_transfer, shows_the_chips_bytes_outside_printable_ascii_as_escapes) {
    const std::string bytes = varied_bytes(4);
    // The literal is split before "4" because a hex escape takes in as many hex digits as follow:
    // unsplit, it would be read as \x9b4.
    const printed_text printed = receive_data(peer_script{send(chip_lines(bytes) + "\x1b[2J39\x9b"
                                                                                   "4\r\n"),
                                                          expect("RESEND\r\n")} +
                                                  isp_chip_sends(bytes),
                                              0, 4);
    EXPECT_EQ(result, 0);
    // The line is not a number that matches, so the block is asked for again. Both messages show
    // it escaped; raw, the first bytes would clear a terminal's screen.
    EXPECT_NE(printed.out.find("buffer='\\x1b[2J39\\x9b4'\nError: Checksum failure "
                               "\\x1b[2J39\\x9b4 " +
                               isp_checksum(bytes) + "\n"),
              std::string::npos)
        << printed.out;
}

TEST_F(data_transfer, reads_an_over_long_checksum_line_to_its_end_before_the_block_comes_again) {
    const std::string bytes = varied_bytes(48);
    // The 200 digits are more than the 128 kept of one line. The rest must be read up to the line
    // end before "RESEND" goes out, or it would be taken for the first data line of the repeated
    // block.
    const printed_text printed =
        receive_data(peer_script{send(chip_lines(bytes) + std::string(200, '7') + "\r\n"),
                                 expect("RESEND\r\n")} +
                         isp_chip_sends(bytes),
                     0, 48);
    EXPECT_EQ(result, 0);
    EXPECT_NE(printed.out.find("Error: read error(128)\n"), std::string::npos);
    // The repeated block comes right, so the over-long line is reported on standard output only.
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(marked_bytes(&image, 0), bytes);
}

} // namespace
