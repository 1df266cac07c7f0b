// The host side of the RAM loader's protocol (loader/fast_protocol.h): one
// frame out and one frame back, and one function per loader command, each
// building its own frame and reading its own answer. A frame that the loader
// answers FAST_DAMAGED, or whose answer comes damaged or not at all, is sent
// again, up to LPC_BLOCK_RETRIES times, as blocks are on the boot ROM's path.
// Nothing here prints: the caller says what failed, from the link's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/lpc_facts.h"
#include "loader/fast_protocol.h"
#include "programmer/line/serial.h"

struct fast_link {
    serial_port *port = nullptr;
    uint8_t sequence = 0; // of the last frame sent
    int resends = 0;      // frames sent again, in all
    // The last command's outcome: the loader's status (FAST_DAMAGED when
    // every answer came damaged), or lost when none came at all; with
    // FAST_IAP_FAILED the IAP call's command, status and result words.
    fast_status status = FAST_OK;
    bool lost = false;
    uint32_t iap_command = 0;
    uint32_t iap_status = 0;
    uint32_t iap_results[2] = {};
};

// An answer is waited for twice as long as its frame's time on the wire and
// the chip's work take (the data sheet's flash times, the loader's cycles),
// and FAST_SLACK_MS more: what a USB adapter's latency and the scheduling of
// a busy host may add, at the default answer time-out; in proportion to the
// port's (serial_share_ms).
constexpr int FAST_SLACK_MS = 500;

// Reads the greeting the loader sends when it starts (at once, its CRC32
// table made). 0, or -1 when none came whole in time.
int fast_read_greeting(fast_link *link, fast_greeting *greeting);

// FAST_PING: the greeting again.
int fast_ping(fast_link *link, fast_greeting *greeting);

// One FAST_PING, its answer waited for wait_ms, not sent again: whether a
// loader listens at the link's rate. 0, or -1 (link->lost when nothing at all
// came back).
int fast_probe(fast_link *link, int wait_ms, fast_greeting *greeting);

enum fast_rate_outcome {
    FAST_RATE_CHANGED, // both ends run at the new rate
    FAST_RATE_KEPT,    // not confirmed: both ends are back at the old rate
    FAST_RATE_REFUSED, // the loader refused the divisors: nothing changed
    FAST_RATE_LOST,    // the loader answers at neither rate
};

// FAST_SET_RATE to rate, confirmed by a FAST_PING at the new rate within the
// loader's FAST_CONFIRM_MS; without a confirmation both ends go back to the
// link's present rate.
fast_rate_outcome fast_set_rate(fast_link *link, const lpc_uart_rate *rate);

// After "G" to the loader's boot part, which takes the rest of the image (its
// count bytes) raw at rate: sends them and waits for the loader's greeting.
// At a new rate, a FAST_PING there must confirm it (FAST_RATE_CHANGED); one
// that the loader did not hear leaves it back at the link's present rate
// (FAST_RATE_KEPT). At the link's own rate the loader greets at once
// (FAST_RATE_KEPT). FAST_RATE_LOST: no greeting at either rate; a boot part
// that did not get the rest whole hands the chip back to the boot ROM's ISP.
fast_rate_outcome fast_send_rest(fast_link *link, const uint8_t *rest, size_t count,
                                 const lpc_uart_rate *rate, fast_greeting *greeting);

// FAST_ERASE: sectors first to last. 0 or -1.
int fast_erase(fast_link *link, uint32_t first, uint32_t last);

// FAST_WRITE: count bytes (at most FAST_DATA_MAX) into the loader's buffer at
// address. 0 or -1.
int fast_write(fast_link *link, uint32_t address, const uint8_t *bytes, uint32_t count);

// FAST_WRITE_DEFLATED: the count bytes (at most FAST_DATA_MAX) sent as
// stream, their raw DEFLATE, stored at address and inflated to `to` (both
// laid out by the caller as the loader requires). 0 or -1; link->status
// FAST_INFLATE_FAILED when the loader could not inflate it.
int fast_write_deflated(fast_link *link, uint32_t address, uint32_t to, const uint8_t *bytes,
                        uint32_t count, const std::vector<uint8_t> &stream);

// FAST_COPY: count bytes of RAM at ram to flash at flash, compared afterwards.
// 0 or -1.
int fast_copy(fast_link *link, uint32_t flash, uint32_t ram, uint32_t count);

// FAST_CRC: the CRC32 of each `piece` bytes of the count bytes at address
// (count a multiple of piece, at most FAST_CRC_PIECES pieces). 0 or -1.
int fast_crc(fast_link *link, uint32_t address, uint32_t count, uint32_t piece,
             std::vector<uint32_t> *crcs);

// FAST_READ: count bytes (at most FAST_DATA_MAX) from address. 0 or -1.
int fast_read(fast_link *link, uint32_t address, uint32_t count, uint8_t *bytes);

// FAST_BLANK_CHECK: sectors first to last; *blank false when IAP found a word
// that is not erased (its offset and value in link->iap_results). 0 or -1.
int fast_blank_check(fast_link *link, uint32_t first, uint32_t last, bool *blank);

// FAST_RUN: a system reset, after which the chip starts its code (ISP pin
// high, valid vectors). 0 once the loader has answered, or -1.
int fast_run(fast_link *link);

// FAST_REINVOKE_ISP: the boot ROM's ISP again, waiting for "?". 0 once the
// loader has answered, or -1.
int fast_reinvoke_isp(fast_link *link);
