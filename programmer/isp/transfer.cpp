#include "programmer/isp/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "programmer/base/decimal.h"
#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/isp/exchange.h"
#include "programmer/isp/reply_line.h"

namespace {

// Sends a line; a failure is reported for the block. A line after which an
// answer is awaited waits until it has left the adapter, so that the wait
// for the answer does not include the line's own way out; the data lines of
// a block follow each other without such a pause. A data line that cannot
// be sent gets the transfer's fixed message; the block and the reason come
// after it.
int send_text(serial_port *port, const char *text, uint32_t block_address, bool awaits_answer) {
    if (serial_send(port, text, strlen(text), awaits_answer ? 1 : 0) == 0) {
        return 0;
    }
    const char *reason = message_link_failure(errno);
    if (awaits_answer) {
        message_error("Can't send data over serial for the block at 0x%08x (%s)", block_address,
                      reason);
    } else {
        message_fixed("Error: Can't send data over serial.\n");
        message_hint("A data line failed to go out for the block at 0x%08x (%s)", block_address,
                     reason);
    }
    return -1;
}

// True for a reply that lpc_read_line cut off at capacity before its line
// feed: the rest of the line is still on the link.
bool cut_short(const char *reply, int count) {
    return count == LPC_REPLY_CAPACITY && reply[count - 1] != '\n';
}

// The count bytes of a reply as lpc_shown shows them, without its line end:
// CR LF, or LF alone, which *line_end is set to ("" for a line cut off).
std::string shown_answer(const char *reply, int count, const char **line_end) {
    size_t length = static_cast<size_t>(count);
    *line_end = "";
    if (length > 0 && reply[length - 1] == '\n') {
        const bool crlf = length > 1 && reply[length - 2] == '\r';
        length -= crlf ? 2 : 1;
        *line_end = crlf ? "\r\n" : "\n";
    }
    return lpc_shown(reply, length);
}

// Says how ending a transfer given up on went: result 0 when the chip takes
// commands again, after `how`.
void report_transfer_end(const serial_port *port, int result, const char *how) {
    if (result == 0) {
        if (!port->quiet) {
            message_note("%s, so that the chip takes commands again", how);
        }
    } else {
        message_hint(
            "The chip is still in the middle of the transfer: reset it before the next run");
    }
}

// ---- To the chip -------------------------------------------------------------

// The line being built and the running state of its block.
struct coded_data {
    char text[64];          // length character, up to 60 data characters, CR, LF, NUL
    int32_t text_length;    // characters in text so far, the length character's place included
    uint32_t bit_buffer;    // bits not yet made into characters, right-aligned
    uint32_t bit_mask;      // a 1 for every bit held in bit_buffer
    int32_t checksum;       // sum of the bytes encoded since the last checksum exchange
    int32_t bit_count;      // bits held in bit_buffer: 0, 2 or 4 between bytes
    int32_t line_bytes;     // bytes on the current line, 0 to 45
    int32_t line_count;     // lines sent since the last checksum exchange
    uint32_t block_address; // image address of the block's first byte
};

enum block_answer {
    BLOCK_ACCEPTED,
    BLOCK_RESEND,
    BLOCK_UNCLEAR,   // answered, but neither OK nor RESEND
    BLOCK_LINK_LOST, // nothing more can be said to the chip
};

void encode_byte(coded_data *data, int byte) {
    data->checksum += byte;
    data->bit_buffer = (data->bit_buffer << 8) | static_cast<uint32_t>(byte);
    data->bit_mask = (data->bit_mask << 8) | 0xFF;
    data->bit_count += 8;
    data->line_bytes += 1;
    while (data->bit_count > 5) {
        data->bit_count -= 6;
        data->text[data->text_length++] =
            static_cast<char>(32 + (data->bit_buffer >> data->bit_count));
        data->bit_mask >>= 6;
        data->bit_buffer &= data->bit_mask;
    }
}

// Sends the block's sum and reads the chip's verdict on it.
block_answer checksum_exchange(coded_data *data, serial_port *port) {
    lpc_trace(port, "checksum=%d\n", data->checksum);
    char line[16];
    snprintf(line, sizeof line, "%d\r\n", data->checksum);
    if (send_text(port, line, data->block_address, true) != 0) {
        return BLOCK_LINK_LOST;
    }
    char reply[LPC_REPLY_BUFFER_SIZE];
    const int count = lpc_read_line(port, reply, LPC_REPLY_CAPACITY);
    if (count < 0) {
        message_error("No answer to the checksum for the block at 0x%08x (%s)", data->block_address,
                      message_link_failure(errno));
        return BLOCK_LINK_LOST;
    }
    // The answer as read, every byte of it, with the line end it came with: a
    // NUL in a damaged one must not hide its line end, or the next message
    // would not start a line.
    const char *line_end = "";
    const std::string shown = shown_answer(reply, count, &line_end);
    lpc_trace(port, "Received: %s%s", shown.c_str(), line_end[0] != '\0' ? line_end : "\n");
    data->checksum = 0;
    data->line_count = 0;
    if (strcmp(reply, "OK\r\n") == 0) {
        return BLOCK_ACCEPTED;
    }
    if (strcmp(reply, "RESEND\r\n") == 0) {
        return BLOCK_RESEND;
    }
    message_error("Checksum answered '%s', not OK or RESEND, for the block at 0x%08x",
                  shown.c_str(), data->block_address);
    if (cut_short(reply, count) && lpc_skip_line(port) != 0) {
        return BLOCK_LINK_LOST;
    }
    return BLOCK_UNCLEAR;
}

// Completes the line in data->text: the bits still held, completed with zero
// bits, the length character in front, carriage return and line feed behind.
void finish_line(coded_data *data) {
    if (data->bit_count > 0) {
        data->bit_buffer <<= 6 - data->bit_count;
        data->text[data->text_length++] = static_cast<char>(32 + data->bit_buffer);
        data->bit_buffer = 0;
        data->bit_mask = 0;
        data->bit_count = 0;
    }
    data->text[0] = static_cast<char>(32 + data->line_bytes);
    data->text[data->text_length] = '\r';
    data->text[data->text_length + 1] = '\n';
    data->text[data->text_length + 2] = '\0';
}

// Finishes the line, sends it, and after the block's last line runs the
// checksum exchange. A line within a block counts as accepted.
block_answer lpc_send_coded_data(coded_data *data, serial_port *port, int is_last) {
    finish_line(data);
    lpc_trace(port, "coded_data=%s", data->text);
    if (send_text(port, data->text, data->block_address, false) != 0) {
        return BLOCK_LINK_LOST;
    }
    data->text_length = 1;
    data->line_bytes = 0;
    data->line_count += 1;
    if (data->line_count == LPC_UU_BLOCK_LINES || is_last == 1) {
        return checksum_exchange(data, port);
    }
    return BLOCK_ACCEPTED;
}

// Sends one block of up to LPC_UU_BLOCK_BYTES bytes and its checksum.
block_answer send_block(serial_port *port, memory_image *image, uint32_t address, uint32_t length) {
    coded_data data = {};
    data.text_length = 1;
    data.block_address = address;
    for (uint32_t offset = 0; offset < length; ++offset) {
        encode_byte(&data, image_read_byte(image, address + offset));
        const bool last = offset + 1 == length;
        if (data.line_bytes == LPC_UU_LINE_BYTES || last) {
            const block_answer answer = lpc_send_coded_data(&data, port, last ? 1 : 0);
            if (answer != BLOCK_ACCEPTED) {
                return answer;
            }
        }
    }
    return BLOCK_ACCEPTED;
}

// ---- Ending a transfer to the chip that was given up on ------------------------
//
// The boot ROM leaves a "W" only once it has accepted all the bytes announced;
// until then it takes every line, the next run's handshake included, as data.
// So a transfer given up on while the chip still answers is completed with
// filler. The chip's RAM is only a staging area and nothing is copied to flash
// after a failure, so the filler lands nowhere that matters. The filler is
// erased bytes: as data characters they give "_", so no filler line reads as
// a command with numbers should the chip take commands already.

// A block of filler as the chip receives it, lines and checksum line; *lines
// is set to the number of lines.
std::string filler_block(uint32_t length, int *lines) {
    std::string text;
    coded_data data = {};
    data.text_length = 1;
    *lines = 0;
    for (uint32_t offset = 0; offset < length; ++offset) {
        encode_byte(&data, LPC_ERASED_BYTE);
        if (data.line_bytes == LPC_UU_LINE_BYTES || offset + 1 == length) {
            finish_line(&data);
            text += data.text;
            data.text_length = 1;
            data.line_bytes = 0;
            *lines += 1;
        }
    }
    return text + std::to_string(data.checksum) + "\r\n";
}

// Sends filler for the last `remaining` bytes of the transfer, block by block,
// until the chip has accepted them all or shows by a status reply that it
// takes commands already. A block is sent at most LPC_BLOCK_RETRIES + 1 times.
// As in the transfer itself, an unclear answer most likely hides an "OK", so
// the next block follows; after the last block, that block goes once more.
// Returns 0 when the chip is back in command mode, -1 when that cannot be
// brought about.
int complete_with_filler(serial_port *port, uint32_t remaining) {
    int sent = 0;
    while (remaining > 0) {
        const uint32_t block = std::min(LPC_UU_BLOCK_BYTES, remaining);
        int lines = 0;
        const std::string text = filler_block(block, &lines);
        if (sent++ > LPC_BLOCK_RETRIES || serial_send(port, text.data(), text.size(), 1) != 0) {
            return -1;
        }
        char reply[LPC_REPLY_BUFFER_SIZE];
        const int count = lpc_read_line(port, reply, LPC_REPLY_CAPACITY);
        if (count < 0) {
            return -1;
        }
        // A chip in command mode answers every line with a status code.
        if (lpc_is_status(reply, "\r\n")) {
            // One answer per line sent: the lines and the checksum line.
            for (int answer = 1; answer <= lines; ++answer) {
                if (lpc_skip_line(port) != 0) {
                    return -1;
                }
            }
            return 0;
        }
        if (strcmp(reply, "RESEND\r\n") == 0) {
            continue;
        }
        if (strcmp(reply, "OK\r\n") != 0 && cut_short(reply, count) && lpc_skip_line(port) != 0) {
            return -1;
        }
        if (strcmp(reply, "OK\r\n") == 0 || remaining > block) {
            remaining -= block;
            sent = 0;
        }
    }
    return 0;
}

// ---- From the chip -----------------------------------------------------------

struct reception {
    memory_image *image;
    uint32_t address;       // where the current line's first byte goes
    uint32_t total;         // bytes the lines so far were due to carry
    int32_t line_count;     // lines since the last checksum exchange
    int32_t checksum;       // sum of the bytes decoded since then
    uint32_t bit_buffer;    // bits not yet made into bytes, right-aligned
    uint32_t bit_mask;      // a 1 for every bit held in bit_buffer
    int32_t bit_count;      // bits held in bit_buffer
    int32_t line_size;      // bytes the current line announces
    int32_t line_bytes;     // bytes decoded from the current line
    uint32_t block_address; // address and total after the last accepted block
    uint32_t block_total;
    bool damaged; // a line of this block announced or carried the wrong count
    int retries;  // times this block was asked for again
    char line[LPC_REPLY_BUFFER_SIZE];
    // The block's bytes as decoded, from block_address on: they go into the
    // image only once the chip's checksum has vouched for them.
    uint8_t block[LPC_UU_BLOCK_BYTES];
};

// Decodes the line just read into the block; it is due to carry `due` bytes,
// and nothing beyond them is kept. A damaged line is noted on a port that is
// not quiet. Grave accent and blank both carry 0.
void decode_line(reception *state, const serial_port *port, int due) {
    const unsigned char *text = reinterpret_cast<const unsigned char *>(state->line);
    state->line_size = text[0] - 32;
    state->line_bytes = 0;
    const int limit = std::clamp(state->line_size, 0, due);
    for (size_t i = 1; text[i] != '\0' && state->line_bytes < limit; ++i) {
        const uint32_t value = (text[i] - 32u) & 63u;
        state->bit_buffer = (state->bit_buffer << 6) | value;
        state->bit_mask = (state->bit_mask << 6) | 63u;
        state->bit_count += 6;
        while (state->bit_count > 7 && state->line_bytes < limit) {
            state->bit_count -= 8;
            const int byte = static_cast<int>(state->bit_buffer >> state->bit_count);
            state->checksum += byte;
            state->bit_mask >>= 8;
            state->bit_buffer &= state->bit_mask;
            const uint32_t at =
                state->address - state->block_address + static_cast<uint32_t>(state->line_bytes);
            state->block[at] = static_cast<uint8_t>(byte);
            state->line_bytes += 1;
        }
    }
    if (state->line_size != due || state->line_bytes != due) {
        // The block is asked for again: a note, not an error, unless the
        // retries run out (which has its own error line).
        if (!port->quiet) {
            message_note("Damaged data line at 0x%08x (announces %d bytes, holds %d, %d due); "
                         "asking for the block again",
                         state->address, state->line_size, state->line_bytes, due);
        }
        state->damaged = true;
    }
}

// Puts the bytes of the block just accepted into the image, each marked 1.
void store_block(reception *state) {
    const uint32_t length = state->address - state->block_address;
    for (uint32_t offset = 0; offset < length; ++offset) {
        const uint32_t at = state->block_address + offset;
        image_write_byte(state->image, at, state->block[offset]);
        image_set_marker(state->image, at, 1);
    }
}

// How a step of the reception ended.
enum step_result {
    STEP_DONE,      // go on
    STEP_ABANDONED, // the transfer failed; the chip still answers, in the middle of it
    STEP_LINK_LOST, // the transfer failed; nothing more can be said to the chip
};

// Answers the block's checksum line: "OK" moves the block start on, "RESEND"
// goes back to it. After the last retry the chip's checksum line has been
// read and the chip waits for an answer.
step_result check_block(reception *state, serial_port *port) {
    const int count = lpc_read_reply(port, state->line);
    if (count < 0) {
        message_error("No checksum line for the block at 0x%08x (%s)", state->block_address,
                      message_link_failure(errno));
        return STEP_LINK_LOST;
    }
    // What follows the line's first 128 bytes must not pass for the next block.
    if (cut_short(state->line, count) && lpc_skip_line(port) != 0) {
        message_error("No end to the checksum line for the block at 0x%08x", state->block_address);
        return STEP_LINK_LOST;
    }
    const int32_t sum = static_cast<int32_t>(decimal_value(state->line));
    if (sum == state->checksum && !state->damaged) {
        if (send_text(port, "OK\r\n", state->block_address, true) != 0) {
            return STEP_LINK_LOST;
        }
        store_block(state);
        state->block_address = state->address;
        state->block_total = state->total;
        state->retries = 0;
    } else {
        if (sum != state->checksum) {
            message_fixed("Error: Checksum failure %s %d\n",
                          lpc_shown_reply(state->line, count).c_str(), state->checksum);
        }
        if (state->retries == LPC_BLOCK_RETRIES) {
            message_error("Checksum failure limit reached for the block at 0x%08x",
                          state->block_address);
            return STEP_ABANDONED;
        }
        state->retries += 1;
        if (send_text(port, "RESEND\r\n", state->block_address, true) != 0) {
            return STEP_LINK_LOST;
        }
        state->address = state->block_address;
        state->total = state->block_total;
        state->bit_buffer = 0;
        state->bit_mask = 0;
        state->bit_count = 0;
        state->damaged = false;
    }
    state->checksum = 0;
    state->line_count = 0;
    return STEP_DONE;
}

// Reads one data line; prints the reason when none came whole. An over-long
// line is read to its end, so that the chip's next line is where it belongs.
step_result read_data_line(reception *state, serial_port *port) {
    const int count = lpc_read_reply(port, state->line);
    if (count >= 2 && count != LPC_REPLY_CAPACITY) {
        return STEP_DONE;
    }
    const char *reason = count == LPC_REPLY_CAPACITY ? "over-long line"
                         : count < 0                 ? message_link_failure(errno)
                                                     : "an empty line";
    message_error("Transfer ended early in the block at 0x%08x (%s)", state->block_address, reason);
    if (count < 0 || (cut_short(state->line, count) && lpc_skip_line(port) != 0)) {
        return STEP_LINK_LOST;
    }
    return STEP_ABANDONED;
}

// ---- Ending a transfer from the chip that was given up on --------------------
//
// The boot ROM leaves an "R" once it has sent all the bytes asked for and had
// every block answered "OK"; until then it takes the next line, the next run's
// handshake included, as its answer. So the rest of a transfer given up on is
// read without being stored, and every block answered "OK".

// Takes the transfer of count bytes to its end from the block at block_start,
// of which lines_taken data lines, and the checksum line if checksum_taken,
// have been read. Returns 0 when the chip is back in command mode.
int complete_by_reading(serial_port *port, uint32_t count, uint32_t block_start, int lines_taken,
                        bool checksum_taken) {
    for (uint32_t start = block_start; start != count;) {
        const uint32_t block = std::min(LPC_UU_BLOCK_BYTES, count - start);
        const int lines = static_cast<int>((block + LPC_UU_LINE_BYTES - 1) / LPC_UU_LINE_BYTES);
        for (int line = lines_taken; line < lines + (checksum_taken ? 0 : 1); ++line) {
            if (lpc_skip_line(port) != 0) {
                return -1;
            }
        }
        if (serial_send(port, "OK\r\n", 4, 1) != 0) {
            return -1;
        }
        start += block;
        lines_taken = 0;
        checksum_taken = false;
    }
    return 0;
}

// ---- Stopping for a signal -----------------------------------------------------
//
// Between two blocks the transfer is taken to its end as when it is given up
// on: filler for the rest of a "W" (nothing is copied to flash after a
// failure), the rest of an "R" read and dropped.

// The chip waits for the block at address and the rest of the transfer,
// remaining bytes in all.
int stop_sending(serial_port *port, uint32_t address, uint32_t remaining) {
    interrupt_report("at 0x%08x, in the middle of a transfer to the chip", address);
    report_transfer_end(port, complete_with_filler(port, remaining),
                        "Ended the transfer with filler");
    return -1;
}

// The chip is about to send the block that follows the last one accepted.
int stop_receiving(serial_port *port, const reception *state, uint32_t count) {
    interrupt_report("at 0x%08x, in the middle of a transfer from the chip", state->block_address);
    report_transfer_end(port, complete_by_reading(port, count, state->block_total, 0, false),
                        "Read the rest of the transfer");
    return -1;
}

void tell(const lpc_transfer_observer *observer, uint32_t bytes) {
    if (observer != nullptr && bytes > 0) {
        observer->block_done(observer->context, bytes);
    }
}

} // namespace

int lpc_send_data(serial_port *port, memory_image *image, uint32_t address, uint32_t length,
                  const lpc_transfer_observer *observer) {
    for (uint32_t done = 0; done < length;) {
        const uint32_t block = std::min(LPC_UU_BLOCK_BYTES, length - done);
        block_answer answer = BLOCK_RESEND;
        for (int sends = 0; answer == BLOCK_RESEND && sends <= LPC_BLOCK_RETRIES; ++sends) {
            if (interrupt_signal() != 0) {
                return stop_sending(port, address + done, length - done);
            }
            answer = send_block(port, image, address + done, block);
        }
        if (answer == BLOCK_ACCEPTED) {
            done += block;
            tell(observer, block);
            continue;
        }
        if (answer == BLOCK_RESEND) {
            message_error("Checksum not accepted after %d retries for the block at 0x%08x",
                          LPC_BLOCK_RETRIES, address + done);
            // The chip waits for this block once more.
            report_transfer_end(port, complete_with_filler(port, length - done),
                                "Ended the transfer with filler");
        } else if (answer == BLOCK_UNCLEAR) {
            // The chip has taken the block, as it does unless the block itself
            // was damaged, or it waits for it again. The filler covers the
            // rest as if taken; after the last block it is that block once
            // more, which a chip in command mode answers line by line.
            const uint32_t rest = length - done - block;
            report_transfer_end(port, complete_with_filler(port, rest > 0 ? rest : block),
                                "Ended the transfer with filler");
        }
        return -1;
    }
    return 0;
}

int lpc_receive_data(serial_port *port, memory_image *image, uint32_t address, uint32_t count,
                     const lpc_transfer_observer *observer) {
    reception state = {};
    state.image = image;
    state.address = address;
    state.block_address = address;
    uint32_t told = 0; // bytes of the blocks accepted so far
    while (state.total != count) {
        if (state.line_count == 0 && interrupt_signal() != 0) {
            return stop_receiving(port, &state, count);
        }
        step_result step = read_data_line(&state, port);
        if (step == STEP_ABANDONED) {
            report_transfer_end(
                port,
                complete_by_reading(port, count, state.block_total, state.line_count + 1, false),
                "Read the rest of the transfer");
        }
        if (step != STEP_DONE) {
            return -1;
        }
        const int due =
            static_cast<int>(std::min<uint32_t>(LPC_UU_LINE_BYTES, count - state.total));
        decode_line(&state, port, due);
        state.address += static_cast<uint32_t>(due);
        state.total += static_cast<uint32_t>(due);
        state.line_count += 1;
        if (state.line_count == LPC_UU_BLOCK_LINES || state.total == count) {
            step = check_block(&state, port);
            if (step == STEP_ABANDONED) {
                report_transfer_end(
                    port,
                    complete_by_reading(port, count, state.block_total, state.line_count, true),
                    "Read the rest of the transfer");
            }
            if (step != STEP_DONE) {
                return -1;
            }
            tell(observer, state.block_total - told);
            told = state.block_total;
        }
    }
    return 0;
}

int lpc_end_unclear_write(serial_port *port, uint32_t length) {
    const int result = complete_with_filler(port, length);
    report_transfer_end(port, result,
                        "The answer to W was no status: ended the transfer the chip may be in "
                        "with filler");
    return result;
}

int lpc_end_unclear_read(serial_port *port, uint32_t count) {
    if (count == 0) {
        return 0;
    }
    char line[LPC_REPLY_BUFFER_SIZE];
    const int first = lpc_read_line(port, line, LPC_REPLY_CAPACITY);
    if (first < 0 && errno == ETIMEDOUT) {
        return 0; // nothing comes: the chip refused the command
    }
    int result = -1;
    if (first >= 0 && (!cut_short(line, first) || lpc_skip_line(port) == 0)) {
        result = complete_by_reading(port, count, 0, 1, false);
    }
    report_transfer_end(port, result,
                        "The answer to R was no status: read the transfer the chip may be in to "
                        "its end");
    return result;
}
