// The protocol between lorva_prog and its RAM loader (loader/loader.c), for
// both sides: the loader's C code and the programmer's C++ include it.
//
// Every exchange is one frame from the host and one frame back:
//
//   start  command  sequence  length (2)  payload (length)  CRC32 (4)
//
// Multi-byte fields are little-endian. The start byte is FAST_HOST_START from
// the host and FAST_LOADER_START from the loader; in the loader's frames the
// command byte holds a status (fast_status) and the sequence number is the one
// of the frame answered. The CRC32 (IEEE 802.3, as zlib computes it) covers
// everything after the start byte. A frame that is cut short, too long, or
// fails its CRC is answered FAST_DAMAGED once the line has been quiet for
// FAST_QUIET_MS, and the host sends it again; a pause between two bytes of a
// frame is damage only when it lasts FAST_GAP_MS. A frame with the command and the
// sequence number of the frame just done is answered again without being done
// again when it changes flash (erase, copy), so that a lost answer cannot make
// the loader program flash twice.
#ifndef FAST_PROTOCOL_H
#define FAST_PROTOCOL_H

#include <stdint.h>

enum fast_start { FAST_HOST_START = 0xA5, FAST_LOADER_START = 0x5A };

enum {
    FAST_HEADER_BYTES = 5,
    FAST_CRC_BYTES = 4,
    // The longest payload: a write of one 4 KB copy and its RAM address.
    FAST_DATA_MAX = 4096,
    FAST_PAYLOAD_MAX = FAST_DATA_MAX + 4,
    // The loader waits this long for the next byte of a frame: a busy host,
    // a USB adapter or a network serial port may pause that long.
    FAST_GAP_MS = 250,
    // After a damaged frame, the loader waits for this much quiet before it
    // answers.
    FAST_QUIET_MS = 10,
    // After the boot ROM's answer to "G" the host waits this long before it
    // sends the rest of the image: time for the boot part to start the PLL
    // and set the fast rate with the line idle.
    FAST_SWITCH_MS = 5,
    // After FAST_SET_RATE the loader waits this long for a FAST_PING at the
    // new rate; without one it goes back to the old rate.
    FAST_CONFIRM_MS = 300,
    FAST_PROTOCOL_VERSION = 2,
    FAST_RATE_AT_START = 0,
    // The most pieces that FAST_CRC takes: the 4 KB sectors of 64 KB of flash.
    FAST_CRC_PIECES = 16,
    // The top of the buffer that FAST_WRITE_DEFLATED takes for the
    // inflater's work (struct inflate_work on the loader).
    FAST_INFLATE_WORK_BYTES = 1008,
    // FAST_WRITE_DEFLATED's three words before the stream.
    FAST_DEFLATED_HEADER_BYTES = 12,
};

// Arguments are 32-bit words; results too, unless said otherwise.
enum fast_command {
    // -> the greeting (fast_greeting), as the loader sends it when it starts.
    FAST_PING = 1,
    // divisor (DLM x 256 + DLL), fraction (FDR), for the UART clock the
    // greeting names -> answered at the old rate; then both ends switch, and
    // a FAST_PING at the new rate confirms it. Divisors that break the
    // fractional divider's rule (common/lpc_uart_divisors.h) are refused.
    // Divisor FAST_RATE_AT_START and fraction 0: back to the divisors the boot
    // ROM set for the host's rate when it started the loader.
    FAST_SET_RATE = 2,
    // first sector, last sector: prepare (IAP 50) and erase (IAP 52).
    FAST_ERASE = 3,
    // RAM address, then the bytes: stored in the loader's buffer.
    FAST_WRITE = 4,
    // flash address, RAM address, count: prepare (50), copy (51) and compare
    // (56) the flash with the RAM.
    FAST_COPY = 5,
    // address, count, piece -> the CRC32 of each piece of that range of flash
    // or RAM, in order: count a multiple of piece, at most FAST_CRC_PIECES of
    // them (piece = count: the CRC32 of the range).
    FAST_CRC = 6,
    // address, count (at most FAST_DATA_MAX) -> the bytes.
    FAST_READ = 7,
    // first sector, last sector: blank check (IAP 53).
    FAST_BLANK_CHECK = 8,
    // -> answered, then the main clock back on the IRC and a system reset
    // (AIRCR): the chip starts its code when the ISP pin is high and the
    // vectors are valid.
    FAST_RUN = 9,
    // -> answered, then the clocks and UART0 as the boot ROM left them, and
    // the boot ROM's ISP again (IAP 57), waiting for "?".
    FAST_REINVOKE_ISP = 10,
    // RAM address, then the bytes, as FAST_WRITE: three words (the RAM
    // address to inflate to, the count, the CRC32 of the count bytes) and a
    // raw DEFLATE stream of them (loader/inflate.h), stored at the address
    // and inflated. Both the bytes as sent and as inflated lie above the
    // inflater (from the image's end) and below the FAST_INFLATE_WORK_BYTES
    // at the top of the buffer that the inflater works in. Only a loader
    // whose inflater came with the rest of its image takes it (others answer
    // FAST_UNKNOWN_COMMAND), and only until a FAST_WRITE below the image's
    // end overwrites the inflater (the buffer begins where it does).
    FAST_WRITE_DEFLATED = 11,
};

enum fast_status {
    FAST_OK = 0,
    FAST_DAMAGED = 1,         // send the frame again
    FAST_UNKNOWN_COMMAND = 2, // or an argument count that does not fit it
    FAST_BAD_ARGUMENT = 3,    // a range the loader does not allow, a bad rate
    // An IAP call failed: its command code, its status, and its two result
    // words (the offset and the word of a blank check, the offset of a compare).
    FAST_IAP_FAILED = 4,
    // A FAST_WRITE_DEFLATED that came whole did not inflate to its count and
    // CRC32 (the inflater's result a word of the answer): send it plain.
    FAST_INFLATE_FAILED = 5,
};

// The first words of the loader's image, which the host fills in before it
// uploads the image: what the loader cannot ask the chip, and how the rest of
// the image comes.
struct fast_params {
    uint32_t flash_size; // bytes of flash
    uint32_t ram_end;    // the address after the last byte of RAM
    // rest_bytes 0: the whole image came through the boot ROM. Otherwise only
    // the boot part did, and the rest (rest_bytes, whose CRC32 is rest_crc)
    // follows raw once the boot part runs, at the rate these divisors give
    // (as FAST_SET_RATE takes them at LPC_PLL_MAIN_HZ; FAST_RATE_AT_START:
    // the boot ROM's). The boot part runs the main clock from the PLL first;
    // when the PLL does not lock, it hands the chip back to the boot ROM
    // without taking the rest.
    uint32_t divisor;
    uint32_t fraction;
    uint32_t rest_bytes;
    uint32_t rest_crc;
    // The rest's first four bytes: bytes that begin otherwise (a handshake
    // of a later run, after this one was stopped) are no rest, and the boot
    // part hands the chip back to the boot ROM at once.
    uint32_t rest_head;
};

// The loader's greeting, and its answer to FAST_PING.
struct fast_greeting {
    uint32_t version; // FAST_PROTOCOL_VERSION
    uint32_t buffer_address;
    uint32_t buffer_size; // the RAM that FAST_WRITE and FAST_COPY may use
    // The main clock, which FAST_SET_RATE's divisors divide (UARTCLKDIV 1):
    // LPC_PLL_MAIN_HZ, or LPC_IRC_HZ when the PLL did not lock.
    uint32_t clock_hz;
};

#endif
