#include "programmer/operations/fast_loader.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "programmer/isp/transfer.h"
#include "programmer/operations/crc32.h"

namespace {

// The loader's CRC32 takes two table lookups a byte, about 16 cycles; with
// the loads' wait states, at most this many, on the IRC's 12 MHz (the PLL's
// 48 MHz only makes it quicker). IAP's blank check and compare read no slower.
constexpr uint32_t CRC_CYCLES_PER_BYTE = 30;
// The inflater: at most this many cycles a byte it makes (literals of long
// codes, bit by bit), each byte then added to the CRC32.
constexpr uint32_t INFLATE_CYCLES_PER_BYTE = 400;
// Quiet on the line before a frame is sent again.
constexpr int RESEND_QUIET_MS = 2 * FAST_QUIET_MS;

struct frame {
    uint8_t command;
    std::vector<uint8_t> payload;
};

void put_word(std::vector<uint8_t> *bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        bytes->push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
}

uint32_t get_word(const uint8_t *bytes) {
    return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

frame words_frame(uint8_t command, std::initializer_list<uint32_t> words) {
    frame f = {command, {}};
    for (uint32_t word : words) {
        put_word(&f.payload, word);
    }
    return f;
}

// Milliseconds that bytes take on the wire at the link's rate (10 bits each).
int wire_ms(const serial_port *port, size_t bytes) {
    const int baud = port->baud > 0 ? port->baud : SERIAL_DEFAULT_BAUD;
    return static_cast<int>(bytes * 10000 / static_cast<size_t>(baud)) + 1;
}

// Milliseconds the loader takes to run its CRC32 over bytes, or IAP to read
// them; the loader's answers carry the CRC32 of their payload too.
int crc_ms(uint32_t bytes) {
    return static_cast<int>(uint64_t{bytes} * CRC_CYCLES_PER_BYTE / (LPC_IRC_HZ / 1000)) + 1;
}

// The wait for the start of an answer to a frame of frame_bytes that sets
// the chip to work_ms of work (see FAST_SLACK_MS).
int answer_wait_ms(const serial_port *port, size_t frame_bytes, int work_ms) {
    return 2 * (wire_ms(port, frame_bytes) + work_ms) + serial_share_ms(port, FAST_SLACK_MS);
}

std::vector<uint8_t> encode(uint8_t command, uint8_t sequence,
                            const std::vector<uint8_t> &payload) {
    const auto length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> bytes = {FAST_HOST_START, command, sequence, static_cast<uint8_t>(length),
                                  static_cast<uint8_t>(length >> 8)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    put_word(&bytes, crc32_of(bytes.data() + 1, bytes.size() - 1));
    return bytes;
}

enum answer_kind { ANSWER_WHOLE, ANSWER_BAD, ANSWER_NONE };

// Reads one answer frame: its status and payload. ANSWER_NONE when no start
// byte came within timeout_ms, ANSWER_BAD when the frame was cut short, too
// long, or failed its CRC.
answer_kind read_answer(serial_port *port, int timeout_ms, uint8_t *status, uint8_t *sequence,
                        std::vector<uint8_t> *payload) {
    const long long deadline = serial_clock_ms() + timeout_ms;
    uint8_t byte = 0;
    do {
        const long long left = deadline - serial_clock_ms();
        if (left <= 0 || serial_read(port, &byte, 1, static_cast<int>(left)) != 0) {
            return ANSWER_NONE;
        }
    } while (byte != FAST_LOADER_START);
    uint8_t header[FAST_HEADER_BYTES - 1];
    // A pause inside the answer (an adapter's, the host's) is no damage.
    if (serial_read(port, header, sizeof header, serial_share_ms(port, FAST_GAP_MS)) != 0) {
        return ANSWER_BAD;
    }
    const uint32_t length = header[2] | uint32_t{header[3]} << 8;
    if (length > FAST_PAYLOAD_MAX) {
        return ANSWER_BAD;
    }
    payload->resize(length + FAST_CRC_BYTES);
    if (serial_read(port, payload->data(), payload->size(), serial_share_ms(port, FAST_GAP_MS)) !=
        0) {
        return ANSWER_BAD;
    }
    uint32_t crc = crc32_add(CRC32_START, header, sizeof header);
    crc = crc32_final(crc32_add(crc, payload->data(), length));
    if (crc != get_word(payload->data() + length)) {
        return ANSWER_BAD;
    }
    payload->resize(length);
    *status = header[0];
    *sequence = header[1];
    return ANSWER_WHOLE;
}

// Sends the frame as a new one and reads its answer, which must begin within
// wait_ms (0: answer_wait_ms for work_ms of the chip's work), sending it again
// while it is answered damaged or not at all, up to `retries` times. 0 with
// link->status FAST_OK; -1 with link->status or link->lost saying why.
int exchange_within(fast_link *link, const frame &f, std::vector<uint8_t> *answer, int work_ms,
                    int wait_ms, int retries) {
    link->sequence = static_cast<uint8_t>(link->sequence + 1);
    link->lost = false;
    bool answered = false; // something came back, if only damaged
    const std::vector<uint8_t> bytes = encode(f.command, link->sequence, f.payload);
    if (wait_ms == 0) {
        wait_ms = answer_wait_ms(link->port, bytes.size(), work_ms);
    }
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (attempt > 0) {
            link->resends += 1;
            serial_drain_input(link->port, RESEND_QUIET_MS, wait_ms);
        }
        if (serial_send(link->port, bytes.data(), bytes.size(), 0) != 0) {
            break;
        }
        uint8_t status = 0;
        uint8_t sequence = 0;
        const answer_kind kind = read_answer(link->port, wait_ms, &status, &sequence, answer);
        answered = answered || kind != ANSWER_NONE;
        if (kind != ANSWER_WHOLE || status == FAST_DAMAGED || sequence != link->sequence) {
            continue;
        }
        link->status = static_cast<fast_status>(status);
        if (link->status == FAST_IAP_FAILED && answer->size() >= 16) {
            link->iap_command = get_word(answer->data());
            link->iap_status = get_word(answer->data() + 4);
            link->iap_results[0] = get_word(answer->data() + 8);
            link->iap_results[1] = get_word(answer->data() + 12);
        }
        return link->status == FAST_OK ? 0 : -1;
    }
    link->status = FAST_DAMAGED;
    link->lost = !answered;
    return -1;
}

// The frame and its answer, the chip at work for work_ms in between.
int exchange(fast_link *link, const frame &f, std::vector<uint8_t> *answer, int work_ms) {
    return exchange_within(link, f, answer, work_ms, 0, LPC_BLOCK_RETRIES);
}

int exchange(fast_link *link, const frame &f, int work_ms = 0) {
    std::vector<uint8_t> answer;
    return exchange(link, f, &answer, work_ms);
}

int take_greeting(const std::vector<uint8_t> &answer, fast_greeting *greeting) {
    if (answer.size() != sizeof(fast_greeting) ||
        get_word(answer.data()) != FAST_PROTOCOL_VERSION) {
        return -1;
    }
    greeting->version = get_word(answer.data());
    greeting->buffer_address = get_word(answer.data() + 4);
    greeting->buffer_size = get_word(answer.data() + 8);
    greeting->clock_hz = get_word(answer.data() + 12);
    return 0;
}

// FAST_PING, its answer waited for wait_ms (0: as for any frame).
int ping_within(fast_link *link, fast_greeting *greeting, int wait_ms, int retries) {
    std::vector<uint8_t> answer;
    if (exchange_within(link, {FAST_PING, {}}, &answer, 0, wait_ms, retries) != 0) {
        return -1;
    }
    return take_greeting(answer, greeting);
}

void sleep_until(long long deadline_ms) {
    while (serial_clock_ms() < deadline_ms) {
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// The link at the new rate, pinging until a greeting comes or the loader's
// window for it closes (at window_end, or before). A ping's answer is waited
// for until then, however late it comes; one answered damaged, or whose
// answer came damaged, is sent again while there is time.
bool confirm_at(fast_link *link, const lpc_uart_rate *rate, long long window_end,
                fast_greeting *greeting) {
    if (serial_set_baud(link->port, static_cast<int>(rate->baud)) != 0) {
        return false;
    }
    for (;;) {
        const long long left = window_end - serial_clock_ms();
        if (left <= FAST_QUIET_MS) {
            return false;
        }
        if (ping_within(link, greeting, static_cast<int>(left), 0) == 0) {
            return true;
        }
    }
}

// Back at old_baud once the loader has given up on the new rate (its window
// ends at window_end), and a greeting there (wait_ms as ping_within takes it).
bool back_at(fast_link *link, int old_baud, long long window_end, int wait_ms, int retries,
             fast_greeting *greeting) {
    if (serial_set_baud(link->port, old_baud) != 0) {
        return false;
    }
    sleep_until(window_end + FAST_QUIET_MS);
    serial_discard_input(link->port);
    return ping_within(link, greeting, wait_ms, retries) == 0;
}

// The loader may have taken the confirmation whose answer was lost (its
// start byte damaged, say): it then serves at the new rate. Pings there;
// without an answer the link is left at old_baud.
bool found_at_new_rate(fast_link *link, const lpc_uart_rate *rate, int old_baud,
                       fast_greeting *greeting) {
    if (serial_set_baud(link->port, static_cast<int>(rate->baud)) == 0 &&
        ping_within(link, greeting, 0, LPC_BLOCK_RETRIES) == 0) {
        return true;
    }
    serial_set_baud(link->port, old_baud);
    return false;
}

int read_greeting_within(fast_link *link, fast_greeting *greeting, int timeout_ms) {
    uint8_t status = 0;
    uint8_t sequence = 0;
    std::vector<uint8_t> answer;
    if (read_answer(link->port, timeout_ms, &status, &sequence, &answer) != ANSWER_WHOLE ||
        status != FAST_OK) {
        link->lost = true;
        return -1;
    }
    return take_greeting(answer, greeting);
}

} // namespace

int fast_read_greeting(fast_link *link, fast_greeting *greeting) {
    return read_greeting_within(link, greeting, answer_wait_ms(link->port, 0, crc_ms(1024)));
}

int fast_ping(fast_link *link, fast_greeting *greeting) {
    return ping_within(link, greeting, 0, LPC_BLOCK_RETRIES);
}

int fast_probe(fast_link *link, int wait_ms, fast_greeting *greeting) {
    return ping_within(link, greeting, wait_ms, 0);
}

fast_rate_outcome fast_set_rate(fast_link *link, const lpc_uart_rate *rate) {
    const int old_baud = link->port->baud;
    // Without a whole answer the loader may have switched all the same: the
    // confirmation tells.
    if (exchange(link, words_frame(FAST_SET_RATE, {rate->divisor, rate->fraction})) != 0 &&
        !link->lost && link->status != FAST_DAMAGED) {
        return FAST_RATE_REFUSED;
    }
    fast_greeting greeting = {};
    const long long window_end = serial_clock_ms() + FAST_CONFIRM_MS;
    if (confirm_at(link, rate, window_end, &greeting)) {
        return FAST_RATE_CHANGED;
    }
    if (back_at(link, old_baud, window_end, 0, LPC_BLOCK_RETRIES, &greeting)) {
        return FAST_RATE_KEPT;
    }
    return found_at_new_rate(link, rate, old_baud, &greeting) ? FAST_RATE_CHANGED : FAST_RATE_LOST;
}

fast_rate_outcome fast_send_rest(fast_link *link, const uint8_t *rest, size_t count,
                                 const lpc_uart_rate *rate, fast_greeting *greeting) {
    serial_port *port = link->port;
    const int old_baud = port->baud;
    const bool same = static_cast<int>(rate->baud) == old_baud;
    if (!same && serial_set_baud(port, static_cast<int>(rate->baud)) != 0) {
        serial_set_baud(port, old_baud);
        return FAST_RATE_LOST;
    }
    sleep_until(serial_clock_ms() + FAST_SWITCH_MS);
    if (serial_send(port, rest, count, 0) != 0) {
        serial_set_baud(port, old_baud);
        return FAST_RATE_LOST;
    }
    // The loader checks the rest's CRC32 and makes its table, then greets at
    // once, or opens its window for the confirmation.
    const int check_ms = crc_ms(static_cast<uint32_t>(count)) + crc_ms(1024);
    if (same) {
        const int wait_ms = answer_wait_ms(port, count, check_ms);
        return read_greeting_within(link, greeting, wait_ms) == 0 ? FAST_RATE_KEPT : FAST_RATE_LOST;
    }
    // The loader's window opens once the rest is in and checked, which may
    // come later than the wire time says (FAST_SLACK_MS); the link's lasts
    // until the latest end of the loader's, so as not to give up before it.
    const long long window_end = serial_clock_ms() + 2 * (wire_ms(port, count) + check_ms) +
                                 serial_share_ms(port, FAST_SLACK_MS) + FAST_QUIET_MS +
                                 FAST_CONFIRM_MS;
    if (confirm_at(link, rate, window_end, greeting)) {
        return FAST_RATE_CHANGED;
    }
    // Not even the boot part may be there any more (the boot ROM has the
    // chip again when the rest did not come whole): one try.
    if (back_at(link, old_baud, window_end, 0, 0, greeting)) {
        return FAST_RATE_KEPT;
    }
    return found_at_new_rate(link, rate, old_baud, greeting) ? FAST_RATE_CHANGED : FAST_RATE_LOST;
}

int fast_erase(fast_link *link, uint32_t first, uint32_t last) {
    // One erase command takes LPC_ERASE_MS for any run of sectors, the data
    // sheet says; that being open, the wait allows it for each sector.
    const int work_ms = static_cast<int>((last - first + 1) * LPC_ERASE_MS);
    return exchange(link, words_frame(FAST_ERASE, {first, last}), work_ms);
}

int fast_write(fast_link *link, uint32_t address, const uint8_t *bytes, uint32_t count) {
    frame f = words_frame(FAST_WRITE, {address});
    f.payload.insert(f.payload.end(), bytes, bytes + count);
    return exchange(link, f);
}

int fast_write_deflated(fast_link *link, uint32_t address, uint32_t to, const uint8_t *bytes,
                        uint32_t count, const std::vector<uint8_t> &stream) {
    frame f = words_frame(FAST_WRITE_DEFLATED, {address, to, count, crc32_of(bytes, count)});
    f.payload.insert(f.payload.end(), stream.begin(), stream.end());
    const auto inflate_ms =
        static_cast<int>(uint64_t{count} * INFLATE_CYCLES_PER_BYTE / (LPC_IRC_HZ / 1000)) + 1;
    return exchange(link, f, inflate_ms + crc_ms(count));
}

int fast_copy(fast_link *link, uint32_t flash, uint32_t ram, uint32_t count) {
    // The copy, then IAP's compare.
    const int work_ms =
        static_cast<int>(count / LPC_COPY_UNIT * LPC_PROGRAM_MS_PER_UNIT) + crc_ms(count);
    return exchange(link, words_frame(FAST_COPY, {flash, ram, count}), work_ms);
}

int fast_crc(fast_link *link, uint32_t address, uint32_t count, uint32_t piece,
             std::vector<uint32_t> *crcs) {
    if (piece == 0 || count % piece != 0 || count / piece > FAST_CRC_PIECES) {
        link->status = FAST_BAD_ARGUMENT;
        link->lost = false;
        return -1;
    }
    std::vector<uint8_t> answer;
    if (exchange(link, words_frame(FAST_CRC, {address, count, piece}), &answer, crc_ms(count)) !=
            0 ||
        answer.size() != 4 * (count / piece)) {
        return -1;
    }
    crcs->clear();
    for (size_t i = 0; i < answer.size(); i += 4) {
        crcs->push_back(get_word(answer.data() + i));
    }
    return 0;
}

int fast_read(fast_link *link, uint32_t address, uint32_t count, uint8_t *bytes) {
    std::vector<uint8_t> answer;
    if (exchange(link, words_frame(FAST_READ, {address, count}), &answer, crc_ms(count)) != 0 ||
        answer.size() != count) {
        return -1;
    }
    std::memcpy(bytes, answer.data(), count);
    return 0;
}

int fast_blank_check(fast_link *link, uint32_t first, uint32_t last, bool *blank) {
    const int result = exchange(link, words_frame(FAST_BLANK_CHECK, {first, last}),
                                crc_ms((last - first + 1) * LPC_SECTOR_SIZE));
    *blank = result == 0;
    if (result != 0 && link->status == FAST_IAP_FAILED &&
        link->iap_status == LPC_SECTOR_NOT_BLANK) {
        return 0;
    }
    return result;
}

int fast_run(fast_link *link) {
    return exchange(link, {FAST_RUN, {}});
}

int fast_reinvoke_isp(fast_link *link) {
    return exchange(link, {FAST_REINVOKE_ISP, {}});
}
