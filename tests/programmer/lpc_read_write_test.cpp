/*
 * Runs lpc_write_flash and lpc_read_memory from handshake to last answer against a scripted chip
 * in memory. A script lists what the chip expects and what it answers; the tests then compare the
 * result, the bytes the chip received, the printed text and the image. A write goes handshake,
 * unlock, "W" with data and checksum, "P", then "C"; a read goes handshake, "R", then data. The
 * failing cases break this chain at one step and check what is still sent afterwards.
 */
#include "programmer/operations/read_write.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/isp_script.h"
#include "tests/support/open_link.h"
#include "tests/support/printed_text.h"
#include "tests/support/scoped_image.h"
#include "tests/support/scripted_stream.h"

namespace {

// The "?" goes out without a line end, so "Synchronized" follows it directly in the bytes the chip
// receives.
const std::string handshake_bytes = "?Synchronized\r\n10000\r\nA 0\r\n";
// Write scripts need this step between the handshake and "W"; the read scripts go straight from
// the handshake to "R".
const peer_script unlock = isp_command("U 23130", {"0"});

// A memory operation run against a scripted chip in memory, with what it
// printed.
class memory_operation : public testing::Test {
  protected:
    printed_text write_flash(peer_script script) {
        // The operation's return value goes into result from inside the lambda, because
        // run_against itself hands back the printed text.
        return run_against(&peer, std::move(script),
                           [this] { result = lpc_write_flash(&target, &image); });
    }
    printed_text read_memory(peer_script script, int32_t address, int32_t count) {
        return run_against(&peer, std::move(script),
                           [&] { result = lpc_read_memory(&target, &image, address, count); });
    }

    scripted_stream peer;
    // Built from peer, so it must stay declared after it: members are initialized in the order of
    // their declaration.
    lpc_target target = peer.target();
    scoped_image image;
    // Starts as 0, which is also the value for success, so a check of it means something only
    // after write_flash or read_memory has run.
    int result = 0;
};

// The bytes go to RAM first: 268435456 is 0x10000000, the address "W" loads and "C" copies from.
// Only "W" carries the true length of 4; the copy to flash address 0 is made in blocks of 256.
TEST_F(memory_operation, writes_four_bytes_and_copies_them_to_flash) {
    put_bytes(&image, 0, "abcd");
    const printed_text printed =
        write_flash(isp_handshake() + unlock + isp_command("W 268435456 4", {"0"}) +
                    peer_script{expect("$86)C9 \r\n394\r\n"), send("OK\r\n")} +
                    isp_command("P 0 0", {"0"}) + isp_command("C 0 268435456 256", {"0"}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, isp_handshake_trace() + isp_command_trace("U 23130") +
                           isp_command_trace("W 268435456 4") +
                           "coded_data=$86)C9 \r\n"
                           "checksum=394\n"
                           "Received: OK\r\n" +
                           isp_command_trace("P 0 0") + isp_command_trace("C 0 268435456 256"));
    // The exact bytes in their order: the data line and its checksum, 97 + 98 + 99 + 100 = 394,
    // must stand between "W" and "P".
    EXPECT_EQ(peer.received(), handshake_bytes +
                                   "U 23130\r\nW 268435456 4\r\n$86)C9 \r\n394\r\nP 0 0\r\n"
                                   "C 0 268435456 256\r\n");
}

TEST_F(memory_operation, prepares_and_copies_whole_256_byte_blocks_from_flash_address_0) {
    // The copy length is the image length rounded up to 256: 4 gives 256, 256 stays, 260 gives
    // 512. The case with low 0x1000 shows that the image's own start address does not move the
    // copy, which still goes to 0.
    const struct {
        uint32_t low;
        uint32_t length;
        const char *prepare;
        const char *copy;
    } cases[] = {
        {0, 4, "P 0 0", "C 0 268435456 256"},      {0, 256, "P 0 0", "C 0 268435456 256"},
        {0, 260, "P 0 1", "C 0 268435456 512"},    {0x1000, 256, "P 0 0", "C 0 268435456 256"},
        {0, 4096, "P 0 15", "C 0 268435456 4096"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        // A new image for each case, since bytes left from a longer or lower one would widen the
        // bounds that give the length.
        scoped_image fresh;
        const std::string bytes = varied_bytes(c.length);
        put_bytes(&fresh, c.low, bytes);
        peer.play(isp_handshake() + unlock +
                  isp_command("W 268435456 " + std::to_string(c.length), {"0"}) +
                  isp_chip_receives(bytes) + isp_command(c.prepare, {"0"}) +
                  isp_command(c.copy, {"0"}));
        EXPECT_EQ(capture_printed([&] { EXPECT_EQ(lpc_write_flash(&target, &fresh), 0); }).err, "");
        // An empty text from finish() means that the chip saw its script through, so a missing "P"
        // or "C" fails here even if the write returned 0.
        EXPECT_EQ(peer.finish(), "");
    }
}

TEST_F(memory_operation, refuses_a_length_that_is_no_multiple_of_4_without_opening_the_link) {
    peer.play({silent()});
    // Six bytes at 0x10 to 0x15: the start is a multiple of 4 but the length is not, and the
    // length decides.
    put_bytes(&image, 0x10, "abcdef");
    // An image nothing was written into spans 3 bytes by its bounds.
    scoped_image empty;
    const printed_text printed = capture_printed([&] {
        EXPECT_EQ(lpc_write_flash(&target, &image), -1);
        EXPECT_EQ(lpc_write_flash(&target, &empty), -1);
    });
    const std::string refused = "Error: Data chunk isn't 4 byte aligned.\n";
    const std::string hint = "  -write needs an image whose length is a multiple of 4 bytes; "
                             "-flash pads it with erased bytes.\n";
    // Both writes are refused alike, so each text appears twice: the error on standard output, the
    // hint on standard error.
    EXPECT_EQ(printed, (printed_text{refused + refused, hint + hint}));
    peer.finish();
    EXPECT_EQ(peer.received(), "");
}

TEST_F(memory_operation, stops_writing_at_the_first_refused_step) {
    put_bytes(&image, 0, "abcd");
    const peer_script data = {expect("$86)C9 \r\n394\r\n"), send("OK\r\n")};
    // Each script answers 0 up to one step and then refuses it. As last_sent is the command
    // refused, the case also proves that no later command goes out; only a refused checksum is
    // followed by more bytes, the filler.
    const struct {
        const char *name;
        peer_script script;
        std::string last_sent;
        std::string last_out; // the last lines on standard output
        std::string err;      // all of standard error
    } cases[] = {
        {"unlock", isp_handshake() + isp_command("U 23130", {"16"}), "U 23130\r\n",
         "Error: lpc_send_command(U 23130) error status='16' INVALID_CODE (16).\n", ""},
        {"W", isp_handshake() + unlock + isp_command("W 268435456 4", {"14"}), "W 268435456 4\r\n",
         "Error: lpc_send_command(W 268435456 4) error status='14' ADDR_NOT_MAPPED (14).\n", ""},
        {"P",
         isp_handshake() + unlock + isp_command("W 268435456 4", {"0"}) + data +
             isp_command("P 0 0", {"7"}),
         "P 0 0\r\n", "Error: lpc_send_command(P 0 0) error status='7' INVALID_SECTOR (7).\n", ""},
        {"C",
         isp_handshake() + unlock + isp_command("W 268435456 4", {"0"}) + data +
             isp_command("P 0 0", {"0"}) + isp_command("C 0 268435456 256", {"9"}),
         "C 0 268435456 256\r\n",
         "Error: lpc_send_command(C 0 268435456 256) error status='9' "
         "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION (9).\n",
         "  Flash must be erased and its sectors prepared before a copy: -write does neither; "
         "-flash does both.\n"},
        // The chip gets the block again as filler, so that it leaves the transfer.
        {"checksum",
         isp_handshake() + unlock + isp_command("W 268435456 4", {"0"}) +
             peer_script{expect("$86)C9 \r\n394\r\n"), send("ERROR\r\n"),
                         expect("$_____P\r\n1020\r\n"), send("OK\r\n")},
         "$_____P\r\n1020\r\n", "checksum=394\nReceived: ERROR\r\n",
         "Error: Checksum answered 'ERROR', not OK or RESEND, for the block at 0x00000000\n"
         "Ended the transfer with filler, so that the chip takes commands again\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own chip, so received() holds the bytes of that case alone.
        scripted_stream chip;
        const lpc_target at = chip.target();
        chip.play(c.script);
        const printed_text printed =
            capture_printed([&] { EXPECT_EQ(lpc_write_flash(&at, &image), -1); });
        EXPECT_EQ(chip.finish(), "");
        const std::string &sent = chip.received();
        // Stops the test when too little was sent: the subtraction below is unsigned and would
        // wrap around, and substr would then throw.
        ASSERT_GE(sent.size(), c.last_sent.size());
        EXPECT_EQ(sent.substr(sent.size() - c.last_sent.size()), c.last_sent);
        ASSERT_GE(printed.out.size(), c.last_out.size());
        EXPECT_EQ(printed.out.substr(printed.out.size() - c.last_out.size()), c.last_out);
        EXPECT_EQ(printed.err, c.err);
    }
}

// A status line that is no status may hide an accepted "W" or "R": the chip
// is then taken through the transfer it may be in, so that the next run finds
// it in command mode.
TEST_F(memory_operation, takes_the_chip_through_a_transfer_that_a_garbled_status_may_hide) {
    put_bytes(&image, 0, "abcd");
    // Four 0xFF bytes as a data line: "$" is 32 + 4 for the length, each full group of six bits is
    // 63 and gives "_", and the two bits left over, padded with zeros, are 48 and give "P". The
    // sum is 4 * 255 = 1020.
    const std::string filler = "$_____P\r\n1020\r\n";
    // 130 characters are more than the 128 that are kept of one line, so this cannot be read as a
    // status at all.
    const std::string over_long = std::string(130, '~') + "\r\n";
    const struct {
        const char *name;
        // Chooses the operation: true writes the image made above, false reads 4 bytes from
        // address 0 into an image of its own.
        bool writing;
        peer_script script;
        std::string last_sent;
    } cases[] = {
        {"W garbled, chip in the transfer", true,
         isp_handshake() + unlock +
             peer_script{expect("W 268435456 4\r\n"), send("\x8f#\r\n"), expect(filler),
                         send("OK\r\n")},
         filler},
        // A chip that refused answers the filler's lines as commands.
        {"W over-long, chip in command mode", true,
         isp_handshake() + unlock +
             peer_script{expect("W 268435456 4\r\n"), send(over_long), expect(filler),
                         send("12\r\n1\r\n")},
         filler},
        {"R garbled, chip sending", false,
         isp_handshake() + peer_script{expect("R 0 4\r\n"), send("0\x8f\r\n$86)C9``\r\n394\r\n"),
                                       expect("OK\r\n")},
         "OK\r\n"},
        {"R over-long, chip sending", false,
         isp_handshake() + peer_script{expect("R 0 4\r\n"), send(over_long + "$86)C9``\r\n394\r\n"),
                                       expect("OK\r\n")},
         "OK\r\n"},
        {"R garbled, chip in command mode", false,
         isp_handshake() + peer_script{expect("R 0 4\r\n"), send("0\x8f\r\n"), silent()},
         "R 0 4\r\n"},
    };
    // What ends the doubt differs: after "W" the filler goes out whichever mode the chip is in,
    // after "R" an "OK" goes out only if the chip did send data. With a silent chip "R 0 4"
    // remains the last thing sent.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_stream chip;
        const lpc_target at = chip.target();
        scoped_image read_into;
        chip.play(c.script);
        const printed_text printed = capture_printed([&] {
            EXPECT_EQ(c.writing ? lpc_write_flash(&at, &image)
                                : lpc_read_memory(&at, &read_into, 0, 4),
                      -1);
        });
        EXPECT_EQ(chip.finish(), "");
        const std::string &sent = chip.received();
        ASSERT_GE(sent.size(), c.last_sent.size());
        EXPECT_EQ(sent.substr(sent.size() - c.last_sent.size()), c.last_sent);
        // The chip takes commands again in these cases, so the advice to reset it must not be
        // printed.
        EXPECT_EQ(printed.err.find("reset it"), std::string::npos) << printed.err;
        // Nothing after such a status is taken for the chip's data.
        EXPECT_EQ(read_into.pages, nullptr);
    }
}

TEST_F(memory_operation, fails_to_write_without_a_handshake) {
    put_bytes(&image, 0, "abcd");
    // An answer other than the expected one ends the run with -1 before any command: neither the
    // unlock nor "W" is in the script.
    EXPECT_EQ(write_flash({expect("?"), send("Nonsense\r\n")}),
              (printed_text{"buffer='Nonsense'\nError: Cannot synchronize.  Try resetting chip.\n",
                            isp_asked_again + isp_handshake_hints}));
    EXPECT_EQ(result, -1);
}

TEST_F(memory_operation, reads_a_range_into_the_image) {
    // 904 bytes are one block of 900 and a second one of 4, so the read has to go on past the
    // first checksum.
    const std::string bytes = varied_bytes(904);
    const printed_text printed = read_memory(
        isp_handshake() + isp_command("R 512 904", {"0"}) + isp_chip_sends(bytes), 512, 904);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(image.low_address, 512u);
    // high_address is the last byte written, not one past it: 512 + 903 = 1415.
    EXPECT_EQ(image.high_address, 512u + 903);
    EXPECT_EQ(marked_bytes(&image, 512), bytes);
    // rfind from position 0 tests for a prefix. The first data line follows the trace of "R" at
    // once, and its "M" is 32 + 45, the length mark of a full line.
    EXPECT_EQ(
        printed.out.rfind(isp_handshake_trace() + isp_command_trace("R 512 904") + "buffer='M", 0),
        0u);
    EXPECT_EQ(printed.err, "");
}

TEST_F(memory_operation, sends_the_range_unchecked_and_stops_when_the_chip_refuses_it) {
    // Negative values go out as unsigned 32-bit numbers: -4 becomes 4294967292 and -1 becomes
    // 4294967295. It is the chip's status that ends the read.
    const struct {
        int32_t address;
        int32_t count;
        const char *command;
        const char *status;
    } cases[] = {
        {0, -4, "R 0 4294967292", "6"},
        {-1, 4, "R 4294967295 4", "13"},
        {2, 3, "R 2 3", "13"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        read_memory(isp_handshake() + isp_command(c.command, {c.status}), c.address, c.count);
        EXPECT_EQ(result, -1);
        // The image is the same one in each case, so it must still have no pages after all three
        // refusals.
        EXPECT_EQ(image.pages, nullptr);
    }
}

} // namespace
