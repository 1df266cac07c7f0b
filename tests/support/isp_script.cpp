/*
 * Builds both ends of the boot ROM dialogue as data: peer_script steps for a scripted chip, and
 * the trace and message texts that go with them. Commands become a pair of steps, one expect and
 * one send. Transfers cut the bytes into blocks and the blocks into data lines. The scripts and
 * the traces take both from isp_data_lines and isp_checksum, so the two agree for the same bytes.
 * Nothing here keeps state between calls.
 */
#include "tests/support/isp_script.h"

#include "common/lpc_facts.h"

// The first answer carries no echo of "?". From the second answer on, each send holds the line's
// text and CR, directly followed by the reply to it.
peer_script isp_handshake() {
    return {
        expect("?"),
        send("Synchronized\r\n"),
        expect("Synchronized\r\n"),
        send("Synchronized\rOK\r\n"),
        expect("10000\r\n"),
        send("10000\rOK\r\n"),
        expect("A 0\r\n"),
        send("A 0\r0\r\n"),
    };
}

namespace {

// The whole reply is one send step: the lines "0" and "4" become "0\r\n4\r\n". line must already
// carry its own end, since the callers differ in it.
peer_script command_with_end(const std::string &line, const std::vector<std::string> &reply_lines) {
    std::string reply;
    for (const std::string &reply_line : reply_lines) {
        reply += reply_line + "\r\n";
    }
    return {expect(line), send(reply)};
}

} // namespace

peer_script isp_command(const std::string &command, const std::vector<std::string> &reply_lines) {
    return command_with_end(command + "\r\n", reply_lines);
}

peer_script isp_go(const std::string &address, const std::vector<std::string> &reply_lines) {
    return command_with_end("G " + address + " T\n", reply_lines);
}

std::string isp_handshake_trace() {
    return "buffer='Synchronized'\n"
           "buffer='OK'\n"
           "buffer='OK'\n"
           "buffer='0'\n";
}

std::string isp_command_trace(const std::string &command) {
    return "lpc_send_command command='" + command + "'\nbuffer='0'  CMD_SUCCESS (0)\n";
}

namespace {
// The hints below are joined from this string while the program initializes its globals, so it has
// to stay defined above them.
const std::string wiring_hint = "  Still no answer: check the wiring (adapter TXD to RXD, RXD to "
                                "TXD, GND) and try a lower rate with -baud.\n";
}

// The header's extern declarations give these const strings external linkage; without them they
// would be local to this file.
const std::string isp_handshake_hints =
    "  Start the chip's boot ROM: reset it with ISP (PIO0_1) held low, or use -control if the "
    "adapter's DTR and RTS drive RESET and ISP.\n" +
    wiring_hint;
const std::string isp_asked_again = "The chip's answer to \"?\" was garbled; asking again.\n";
const std::string isp_control_handshake_hints =
    "  The chip was reset into ISP mode but did not answer: check that DTR drives RESET and RTS "
    "drives ISP (PIO0_1), or try -control-swap or -control-invert.\n" +
    wiring_hint;
const std::string isp_no_reply_hint = "  No reply from the chip (timed out): check that "
                                      "it is powered, connected and still in ISP mode.\n";
const std::string isp_protected_hint = "  The chip's code read protection refuses this command: "
                                       "erase the whole flash with -erase, then reset the chip.\n";

// The first choice is wrapped in a std::string so that + joins text instead of adding pointers.
// The last one needs its parentheses because + binds tighter than ?:.
std::string isp_no_modem_lines(const std::string &path, bool entering_isp) {
    return std::string(entering_isp ? "Resetting the chip into ISP mode"
                                    : "Resetting the chip to start its program") +
           " (RESET on DTR, ISP on RTS)\n"
           "Error: Cannot set the modem-control lines (DTR, RTS) of " +
           path + ": Inappropriate ioctl for device\n" +
           (entering_isp ? "  Without such lines, reset the chip into ISP mode by hand (ISP low "
                           "during reset) and leave out -control.\n"
                         : "  Without such lines, reset the chip by hand (ISP high) to start its "
                           "program, and leave out -control.\n");
}

// Each line is a length character followed by one character for every six bits, high bits first.
// The single byte 0x41 splits into 010000 and 01, the latter filled up to 010000. Both are 16 and
// become '0', so the programmer's line is "!00" and the chip's "!00``". Empty input gives no
// lines.
std::vector<std::string> isp_data_lines(const std::string &bytes, isp_sender sender) {
    const char zero = sender == isp_sender::chip ? '`' : ' ';
    auto character = [zero](unsigned value) {
        return value == 0 ? zero : static_cast<char>(32 + value);
    };
    std::vector<std::string> lines;
    for (size_t start = 0; start < bytes.size(); start += LPC_UU_LINE_BYTES) {
        const std::string chunk = bytes.substr(start, LPC_UU_LINE_BYTES);
        // The length is that of the chunk, without filling: 45 bytes give 32 + 45 = 77, 'M'.
        std::string line(1, static_cast<char>(32 + chunk.size()));
        unsigned bits = 0;
        int held = 0;
        // The unsigned type keeps a byte from 0x80 up from being sign-extended over the bits
        // already held.
        for (unsigned char byte : chunk) {
            // Old bits are not cleared: they move up and out, and the mask with 63 picks just the
            // six wanted. After the inner loop 0, 2 or 4 bits are held.
            bits = (bits << 8) | byte;
            held += 8;
            while (held >= 6) {
                held -= 6;
                line += character((bits >> held) & 63);
            }
        }
        // The 2 or 4 bits left over become the high bits of a last value, with zeros below them.
        if (held > 0) {
            line += character((bits << (6 - held)) & 63);
        }
        // The length character does not count towards the groups of four, hence the - 1.
        while (sender == isp_sender::chip && (line.size() - 1) % 4 != 0) {
            line += zero;
        }
        lines.push_back(line);
    }
    return lines;
}

// The bytes count as unsigned, so two bytes of 0xFF give "510".
std::string isp_checksum(const std::string &bytes) {
    long sum = 0;
    for (unsigned char byte : bytes) {
        sum += byte;
    }
    return std::to_string(sum);
}

namespace {

// Every block of the transfer, from the point of view of the chip.
peer_script isp_blocks(const std::string &bytes, isp_sender sender) {
    // The checksum covers one block and starts afresh with the next: 1000 bytes give a block of
    // 900 and one of 100, so four steps. Empty input gives an empty script.
    peer_script script;
    for (size_t start = 0; start < bytes.size(); start += LPC_UU_BLOCK_BYTES) {
        const std::string block = bytes.substr(start, LPC_UU_BLOCK_BYTES);
        std::string lines;
        for (const std::string &line : isp_data_lines(block, sender)) {
            lines += line + "\r\n";
        }
        lines += isp_checksum(block) + "\r\n";
        if (sender == isp_sender::chip) {
            script.push_back(send(lines));
            script.push_back(expect("OK\r\n"));
        } else {
            // Data lines and checksum are a single expectation, so "OK" goes out after the whole
            // block has matched.
            script.push_back(expect(lines));
            script.push_back(send("OK\r\n"));
        }
    }
    return script;
}

} // namespace

peer_script isp_chip_sends(const std::string &bytes) {
    return isp_blocks(bytes, isp_sender::chip);
}

peer_script isp_chip_receives(const std::string &bytes) {
    return isp_blocks(bytes, isp_sender::programmer);
}

std::string isp_send_trace(const std::string &bytes) {
    std::string trace;
    for (size_t start = 0; start < bytes.size(); start += LPC_UU_BLOCK_BYTES) {
        const std::string block = bytes.substr(start, LPC_UU_BLOCK_BYTES);
        // The programmer's form is used here, with blanks for zero values and no filling; the
        // receive trace below uses the chip's form.
        for (const std::string &line : isp_data_lines(block, isp_sender::programmer)) {
            trace += "coded_data=" + line + "\r\n";
        }
        trace += "checksum=" + isp_checksum(block) + "\nReceived: OK\r\n";
    }
    return trace;
}

std::string isp_receive_trace(const std::string &bytes) {
    std::string trace;
    for (size_t start = 0; start < bytes.size(); start += LPC_UU_BLOCK_BYTES) {
        const std::string block = bytes.substr(start, LPC_UU_BLOCK_BYTES);
        for (const std::string &line : isp_data_lines(block, isp_sender::chip)) {
            trace += "buffer='" + line + "'\n";
        }
        trace += "buffer='" + isp_checksum(block) + "'\n";
    }
    return trace;
}
