// A small inflater of raw DEFLATE streams (RFC 1951: stored, fixed and
// dynamic Huffman blocks) for the RAM loader, which runs it on a Cortex-M0
// with a few KB of RAM; the host's tests build it natively too. It has no
// window of its own: distances reach back into the output, which holds the
// whole inflated chunk. The output may lie below the input in one buffer
// (the input at the buffer's end, the output from its start): a byte is
// written only where the input has already been read, so inflating in place
// never overwrites input not yet read. Every malformed stream is refused
// without a read or a write outside the input and the output.
#ifndef INFLATE_H
#define INFLATE_H

#include <stdint.h>

enum inflate_result {
    INFLATE_OK = 0,
    INFLATE_TRUNCATED = -1, // the input ended before the final block did
    INFLATE_FULL = -2,      // the output would pass its capacity, or unread input
    INFLATE_BAD = -3,       // a malformed block, code or distance
};

enum {
    INFLATE_MAX_BITS = 15,
    // Literal/length codes of up to this many bits are decoded at once, by
    // a table of the next bits; longer ones bit by bit.
    INFLATE_TABLE_BITS = 8,
    INFLATE_LITERAL_CODES = 288,
    INFLATE_DISTANCE_CODES = 30,
    INFLATE_LENGTH_CODES = INFLATE_LITERAL_CODES + INFLATE_DISTANCE_CODES,
};

// A canonical Huffman code: how many codes each length has, and the symbols
// in code order. Literal/length symbols take 9 bits; within one code length
// they ascend, so those below 256 come first, `low` of them, and each symbol
// is stored as its low 8 bits.
struct inflate_code {
    uint16_t count[INFLATE_MAX_BITS + 1];
    uint16_t low[INFLATE_MAX_BITS + 1];
    uint8_t *symbol;
};

// What inflating takes besides the input and the output (about 1 KB): the
// caller puts it where it has room, on the stack or in spare RAM.
struct inflate_work {
    const uint8_t *in;
    uint32_t in_size, in_next;
    uint32_t bits, bit_count;
    uint8_t *out;
    uint32_t out_size, out_next;
    int failed; // the input ran out
    struct inflate_code literal, distance;
    uint8_t literal_symbols[INFLATE_LITERAL_CODES];
    uint8_t distance_symbols[INFLATE_DISTANCE_CODES];
    // The code lengths are read into `lengths`, and codes are built with
    // `offset` (here rather than on the loader's small stack); both are
    // needed only until both codes are built. The table of the
    // literal/length code takes their place then: for each value of the next
    // INFLATE_TABLE_BITS bits, the symbol whose code they begin with and its
    // length (symbol | length << 9), or 0 when that code is longer.
    union {
        struct {
            uint8_t lengths[INFLATE_LENGTH_CODES];
            uint16_t offset[INFLATE_MAX_BITS + 1];
        } build;
        uint16_t table[1 << INFLATE_TABLE_BITS];
    } u;
};

// Inflates the in_size bytes at in into out, at most capacity bytes of it;
// *produced is how many came out. INFLATE_OK once the final block has ended
// (what follows it in the input is not read), or a negative inflate_result.
int inflate_raw(struct inflate_work *work, uint8_t *out, uint32_t capacity, const uint8_t *in,
                uint32_t in_size, uint32_t *produced);

#endif
