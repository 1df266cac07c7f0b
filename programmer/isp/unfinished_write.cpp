#include "programmer/isp/unfinished_write.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/lpc_facts.h"
#include "programmer/isp/exchange.h"
#include "programmer/isp/reply_line.h"

namespace {

// Zero bytes as this program writes a data line of them: the length
// character, blanks (the value 0) for their bits, CR LF.
std::string zero_line(int bytes) {
    return std::string(1, static_cast<char>(32 + bytes)) + std::string((bytes * 8 + 5) / 6, ' ') +
           "\r\n";
}

// Whole lines move the transfer on; one-byte lines probe it cheaply, and
// never carry more than the transfer has left.
const std::string full_line = zero_line(LPC_UU_LINE_BYTES);
const std::string probe_line = zero_line(1);
const std::string zero_checksum = "0\r\n";

// More filler than this no unfinished "W" of this program can want: the
// lines of its largest transfer twice over, and a few blocks' worth to find
// where a block starts.
constexpr int most_lines =
    2 * static_cast<int>(LPC_COPY_SIZES[0] / LPC_UU_LINE_BYTES) + 4 * LPC_UU_BLOCK_LINES;

enum class answer {
    none,     // nothing came: the chip took the line as data
    status,   // a status code: the chip is in command mode
    accepted, // "OK" for a block
    resend,   // "RESEND": the chip took the line for a checksum line
    // Anything else (an echo, the words of running code, noise): no boot ROM
    // in the middle of a "W" is there, and no more filler goes out.
    foreign,
    failed, // the link failed
};

// Sends text and reads the chip's answer, waiting for it the text's time on
// the wire and answer_ms more.
answer send_and_listen(serial_port *port, const std::string &text, int answer_ms) {
    if (serial_send(port, text.data(), text.size(), 1) != 0) {
        return answer::failed;
    }
    const int saved = port->timeout_ms;
    port->timeout_ms = answer_ms + lpc_wire_ms(port, text.size());
    char line[LPC_REPLY_BUFFER_SIZE];
    const int count = lpc_read_line(port, line, LPC_REPLY_CAPACITY);
    const int error = errno;
    port->timeout_ms = saved;
    if (count < 0) {
        return error == ETIMEDOUT ? answer::none : answer::failed;
    }
    // The rest of an over-long line must not pass for the next answer.
    if (count == LPC_REPLY_CAPACITY && line[count - 1] != '\n' && lpc_skip_line(port) != 0) {
        return answer::failed;
    }
    line[strcspn(line, "\r\n")] = '\0';
    if (lpc_is_status(line, "")) {
        return answer::status;
    }
    if (strcmp(line, "OK") == 0) {
        return answer::accepted;
    }
    return strcmp(line, "RESEND") == 0 ? answer::resend : answer::foreign;
}

// Is a chip in the middle of a "W" there at all? Its block ends within as
// many lines as a block holds, and it asks for the block again (or answers
// the earlier run's last checksum line first); a chip in command mode answers
// each line. The wait covers a whole block of the earlier run still on its
// way. The answers after the first one are dropped.
answer probe(serial_port *port, int answer_ms) {
    std::string lines;
    for (int line = 0; line <= LPC_UU_BLOCK_LINES; ++line) {
        lines += probe_line;
    }
    const size_t block_on_its_way =
        LPC_UU_BLOCK_LINES * full_line.size() + zero_checksum.size() + 8;
    const answer first =
        send_and_listen(port, lines, answer_ms + lpc_wire_ms(port, block_on_its_way));
    if (first == answer::status || first == answer::accepted || first == answer::resend) {
        const int quiet_ms = answer_ms + lpc_wire_ms(port, lines.size());
        serial_drain_input(port, quiet_ms, 4 * quiet_ms);
    }
    return first;
}

// The last block of the transfer, `lines` lines long as the chip showed, and
// its checksum, in one go.
answer send_last_block(serial_port *port, int lines, int answer_ms) {
    std::string text;
    for (int line = 0; line < lines; ++line) {
        text += full_line;
    }
    return send_and_listen(port, text + zero_checksum, answer_ms);
}

} // namespace

int lpc_end_unfinished_write(serial_port *port, int answer_ms, bool *silent) {
    const answer found = probe(port, answer_ms);
    *silent = found == answer::none;
    if (found != answer::accepted && found != answer::resend) {
        return found == answer::status ? 0 : -1;
    }
    // Lines go out one at a time until the chip takes one for its checksum
    // line: from then on (aligned) its block starts afresh and holds filler
    // only. Within it, lines counts the lines sent.
    bool aligned = false;
    int lines = 0;
    for (int sent = 0; sent < most_lines; ++sent) {
        answer got = answer::none;
        if (aligned && lines == LPC_UU_BLOCK_LINES) {
            got = send_and_listen(port, zero_checksum, answer_ms);
            // Accepted or asked for again, the next block starts now.
            aligned = got != answer::none;
            lines = 0;
        } else {
            got = send_and_listen(port, aligned ? full_line : probe_line, answer_ms);
            if (got == answer::none && ++lines > LPC_UU_BLOCK_LINES) {
                return -1; // no block is that long: no chip in a "W"
            }
            if (got == answer::accepted || got == answer::resend) {
                // A block shorter than 20 lines is the transfer's last one.
                if (aligned && lines > 0) {
                    got = send_last_block(port, lines, answer_ms);
                }
                aligned = true;
                lines = 0;
            }
        }
        if (got == answer::status) {
            return 0;
        }
        if (got == answer::failed || got == answer::foreign) {
            return -1;
        }
    }
    return -1;
}
