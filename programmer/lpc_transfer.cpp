#include "programmer/lpc_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "programmer/decimal.h"
#include "programmer/isp.h"

namespace {

// Why the link failed, in the user's terms.
const char *link_failure(int error) {
    if (error == ETIMEDOUT) {
        return "timed out";
    }
    if (error == EIO) {
        return "the device hung up";
    }
    return strerror(error);
}

// Sends a line; a failure is reported for the block.
int send_text(serial_port *port, const char *text, uint32_t block_address) {
    if (serial_send(port, text, strlen(text), 1) != 0) {
        printf("Error: Can't send data over serial for the block at 0x%08x (%s)\n", block_address,
               link_failure(errno));
        return -1;
    }
    return 0;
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

enum block_answer { BLOCK_ACCEPTED = 0, BLOCK_RESEND = 1, BLOCK_FAILED = -1 };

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
int checksum_exchange(coded_data *data, serial_port *port) {
    lpc_trace(port, "checksum=%d\n", data->checksum);
    char line[16];
    snprintf(line, sizeof line, "%d\r\n", data->checksum);
    if (send_text(port, line, data->block_address) != 0) {
        return BLOCK_FAILED;
    }
    char reply[LPC_REPLY_BUFFER_SIZE];
    const int count = serial_read_line(port, reply, LPC_REPLY_CAPACITY);
    if (count < 0) {
        printf("Error: No answer to the checksum for the block at 0x%08x (%s)\n",
               data->block_address, link_failure(errno));
        return BLOCK_FAILED;
    }
    lpc_trace(port, "Received: %s", reply);
    if (reply[count - 1] != '\n') {
        lpc_trace(port, "\n");
    }
    data->checksum = 0;
    data->line_count = 0;
    if (strcmp(reply, "OK\r\n") == 0) {
        return BLOCK_ACCEPTED;
    }
    if (strcmp(reply, "RESEND\r\n") == 0) {
        return BLOCK_RESEND;
    }
    const std::string text(reply, strcspn(reply, "\r\n"));
    printf("Error: Checksum answered '%s', not OK or RESEND, for the block at 0x%08x\n",
           text.c_str(), data->block_address);
    return BLOCK_FAILED;
}

// Finishes the line, sends it, and after the block's last line runs the
// checksum exchange. Returns a block_answer.
int lpc_send_coded_data(coded_data *data, serial_port *port, int is_last) {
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
    lpc_trace(port, "coded_data=%s", data->text);
    if (send_text(port, data->text, data->block_address) != 0) {
        return BLOCK_FAILED;
    }
    data->text_length = 1;
    data->line_bytes = 0;
    data->line_count += 1;
    if (data->line_count == LPC_BLOCK_LINES || is_last == 1) {
        return checksum_exchange(data, port);
    }
    return BLOCK_ACCEPTED;
}

// Sends one block of up to LPC_BLOCK_BYTES bytes and its checksum.
int send_block(serial_port *port, memory_image *image, uint32_t address, uint32_t length) {
    coded_data data = {};
    data.text_length = 1;
    data.block_address = address;
    for (uint32_t offset = 0; offset < length; ++offset) {
        encode_byte(&data, image_read_byte(image, address + offset));
        const bool last = offset + 1 == length;
        if (data.line_bytes == LPC_LINE_BYTES || last) {
            const int answer = lpc_send_coded_data(&data, port, last ? 1 : 0);
            if (answer != BLOCK_ACCEPTED) {
                return answer;
            }
        }
    }
    return BLOCK_ACCEPTED;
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
};

// Decodes the line just read; it is due to carry `due` bytes, and nothing
// beyond them is stored. Grave accent and blank both carry 0.
void decode_line(reception *state, int due) {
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
            const uint32_t at = state->address + static_cast<uint32_t>(state->line_bytes);
            image_write_byte(state->image, at, byte);
            image_set_marker(state->image, at, 1);
            state->line_bytes += 1;
        }
    }
    if (state->line_size != due || state->line_bytes != due) {
        printf("Error: Damaged data line at 0x%08x (announces %d bytes, holds %d, %d due)\n",
               state->address, state->line_size, state->line_bytes, due);
        state->damaged = true;
    }
}

// Answers the block's checksum line: "OK" moves the block start on, "RESEND"
// goes back to it. Returns 0 to go on, -1 when the transfer fails.
int check_block(reception *state, serial_port *port) {
    if (lpc_read_reply(port, state->line) < 0) {
        printf("Error: No checksum line for the block at 0x%08x (%s)\n", state->block_address,
               link_failure(errno));
        return -1;
    }
    const int32_t sum = static_cast<int32_t>(decimal_value(state->line));
    if (sum == state->checksum && !state->damaged) {
        if (send_text(port, "OK\r\n", state->block_address) != 0) {
            return -1;
        }
        state->block_address = state->address;
        state->block_total = state->total;
        state->retries = 0;
    } else {
        if (sum != state->checksum) {
            printf("Error: Checksum failure %s %d\n", state->line, state->checksum);
        }
        if (state->retries == LPC_BLOCK_RETRIES) {
            printf("Error: Checksum failure limit reached for the block at 0x%08x\n",
                   state->block_address);
            return -1;
        }
        state->retries += 1;
        if (send_text(port, "RESEND\r\n", state->block_address) != 0) {
            return -1;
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
    return 0;
}

// Reads one data line; -1 with the reason printed when none came whole.
int read_data_line(reception *state, serial_port *port) {
    const int count = lpc_read_reply(port, state->line);
    if (count >= 2 && count != LPC_REPLY_CAPACITY) {
        return 0;
    }
    const char *reason = count == LPC_REPLY_CAPACITY ? "over-long line"
                         : count < 0                 ? link_failure(errno)
                                                     : "a bare line feed";
    printf("Error: Transfer ended early in the block at 0x%08x (%s)\n", state->block_address,
           reason);
    return -1;
}

} // namespace

int lpc_send_data(serial_port *port, memory_image *image, uint32_t address, uint32_t length) {
    for (uint32_t done = 0; done < length;) {
        const uint32_t block = std::min(LPC_BLOCK_BYTES, length - done);
        int answer = send_block(port, image, address + done, block);
        for (int retries = 0; answer == BLOCK_RESEND; ++retries) {
            if (retries == LPC_BLOCK_RETRIES) {
                printf("Error: Checksum not accepted after %d retries for the block at 0x%08x\n",
                       LPC_BLOCK_RETRIES, address + done);
                return -1;
            }
            answer = send_block(port, image, address + done, block);
        }
        if (answer != BLOCK_ACCEPTED) {
            return -1;
        }
        done += block;
    }
    return 0;
}

int lpc_receive_data(serial_port *port, memory_image *image, uint32_t address, uint32_t count) {
    reception state = {};
    state.image = image;
    state.address = address;
    state.block_address = address;
    while (state.total != count) {
        if (read_data_line(&state, port) != 0) {
            return -1;
        }
        const int due = static_cast<int>(std::min<uint32_t>(LPC_LINE_BYTES, count - state.total));
        decode_line(&state, due);
        state.address += static_cast<uint32_t>(due);
        state.total += static_cast<uint32_t>(due);
        state.line_count += 1;
        if (state.line_count == LPC_BLOCK_LINES || state.total == count) {
            if (check_block(&state, port) != 0) {
                return -1;
            }
        }
    }
    return 0;
}
