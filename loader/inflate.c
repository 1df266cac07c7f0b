// Raw DEFLATE with canonical Huffman codes: literal/length codes of up to
// INFLATE_TABLE_BITS bits, most of them, through a small table, and all
// others bit by bit: small in code and RAM, which the loader has little of.
#include "loader/inflate.h"

#include <stddef.h>

enum {
    STORED = 0,
    FIXED = 1,
    DYNAMIC = 2,
    END_OF_BLOCK = 256,
    LENGTH_SYMBOLS = 29, // 257 to 285
    LITERALS_MAX = 286,
    CODE_LENGTH_CODES = 19,
    // A code that leaves this much of the code space unused has no code at
    // all, and one that leaves half of it a single code of one bit.
    SPACE = 1 << INFLATE_MAX_BITS,
};

// The next `need` bits (up to 16), least significant first; 0 and `failed`
// set when the input has run out. Up to 15 bits stay buffered between calls
// (fill_bits takes bytes ahead).
static uint32_t take_bits(struct inflate_work *w, uint32_t need) {
    uint32_t value = w->bits;
    while (w->bit_count < need) {
        if (w->in_next == w->in_size) {
            w->failed = 1;
            return 0;
        }
        value |= (uint32_t)w->in[w->in_next++] << w->bit_count;
        w->bit_count += 8;
    }
    w->bits = value >> need;
    w->bit_count -= need;
    return value & ((1u << need) - 1);
}

// Takes input bytes into the bit buffer while it holds fewer than
// INFLATE_TABLE_BITS bits and input is left.
static void fill_bits(struct inflate_work *w) {
    while (w->bit_count < INFLATE_TABLE_BITS && w->in_next != w->in_size) {
        w->bits |= (uint32_t)w->in[w->in_next++] << w->bit_count;
        w->bit_count += 8;
    }
}

// How many output bytes may be written now: those within the capacity and
// not over input still to be read (when both share a buffer).
static uint32_t room(const struct inflate_work *w) {
    uint32_t left = w->out_size - w->out_next;
    uintptr_t at = (uintptr_t)(w->out + w->out_next);
    uintptr_t unread = (uintptr_t)(w->in + w->in_next);
    if (at < (uintptr_t)(w->in + w->in_size)) {
        if (at >= unread) {
            return 0;
        }
        if (unread - at < left) {
            left = (uint32_t)(unread - at);
        }
    }
    return left;
}

// The next symbol of the code, or -1 for a bit pattern it does not use. The
// bits are taken here one by one, not through take_bits: this is the
// inflater's inner loop.
static int decode(struct inflate_work *w, const struct inflate_code *c) {
    uint32_t bits = w->bits, left = w->bit_count;
    int code = 0, first = 0, index = 0, symbol = -1;
    for (int length = 1; length <= INFLATE_MAX_BITS; length++) {
        if (left == 0) {
            if (w->in_next == w->in_size) {
                w->failed = 1;
                break;
            }
            bits = w->in[w->in_next++];
            left = 8;
        }
        code |= (int)(bits & 1);
        bits >>= 1;
        left--;
        int count = c->count[length];
        int k = code - first;
        if (k < count) {
            symbol = c->symbol[index + k] + (k >= c->low[length] ? 256 : 0);
            break;
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    w->bits = bits;
    w->bit_count = left;
    return symbol;
}

// The next literal/length symbol: by the table when its code is short and
// its bits are there, bit by bit otherwise.
static int decode_literal(struct inflate_work *w) {
    fill_bits(w);
    uint32_t entry = w->u.table[w->bits & ((1u << INFLATE_TABLE_BITS) - 1)];
    uint32_t length = entry >> 9;
    if (entry == 0 || length > w->bit_count) {
        return decode(w, &w->literal);
    }
    w->bits >>= length;
    w->bit_count -= length;
    return (int)(entry & 0x1FF);
}

// Fills the table of the literal/length code, which the code lengths make
// way for: each code of up to INFLATE_TABLE_BITS bits, its bits reversed
// (they arrive first bit first), for every value of the bits after it.
static void fill_table(struct inflate_work *w) {
    const struct inflate_code *c = &w->literal;
    uint16_t *table = w->u.table;
    for (uint32_t i = 0; i < 1u << INFLATE_TABLE_BITS; i++) {
        table[i] = 0;
    }
    uint32_t code = 0, index = 0;
    for (uint32_t length = 1; length <= INFLATE_TABLE_BITS; length++) {
        for (uint32_t k = 0; k < c->count[length]; k++, index++, code++) {
            uint32_t reversed = 0;
            for (uint32_t bit = 0; bit < length; bit++) {
                reversed |= ((code >> bit) & 1) << (length - 1 - bit);
            }
            uint32_t symbol = c->symbol[index] + (k >= c->low[length] ? 256 : 0);
            for (uint32_t at = reversed; at < 1u << INFLATE_TABLE_BITS; at += 1u << length) {
                table[at] = (uint16_t)(symbol | length << 9);
            }
        }
        code <<= 1;
    }
}

// Builds the canonical code of n symbols from their code lengths (0: no
// code). Returns the code space left unused (0 for a complete code), or -1
// when the lengths ask for more codes than there is space.
static int build(struct inflate_work *w, struct inflate_code *c, uint8_t *symbols,
                 const uint8_t *lengths, int n) {
    uint16_t *offset = w->u.build.offset;
    for (int length = 0; length <= INFLATE_MAX_BITS; length++) {
        c->count[length] = 0;
        c->low[length] = 0;
    }
    for (int s = 0; s < n; s++) {
        c->count[lengths[s]]++;
        c->low[lengths[s]] += s < 256;
    }
    int left = 1;
    offset[1] = 0;
    for (int length = 1; length <= INFLATE_MAX_BITS; length++) {
        left = (left << 1) - c->count[length];
        if (left < 0) {
            return -1;
        }
        if (length < INFLATE_MAX_BITS) {
            offset[length + 1] = (uint16_t)(offset[length] + c->count[length]);
        }
    }
    for (int s = 0; s < n; s++) {
        if (lengths[s] != 0) {
            symbols[offset[lengths[s]]++] = (uint8_t)s;
        }
    }
    c->symbol = symbols;
    return left;
}

// A literal/length or distance code may leave space unused only when it has
// no code, or a single one of one bit.
static int usable(const struct inflate_code *c, int left) {
    return left == 0 || left == SPACE || (left == SPACE / 2 && c->count[1] == 1);
}

// A length or a distance from its symbol's index and its extra bits: the
// first 2 x 2^shift indexes stand for one value each, then each 2^shift of
// them take one more extra bit.
static uint32_t value_of(struct inflate_work *w, uint32_t index, uint32_t shift, uint32_t first) {
    uint32_t group = 1u << shift;
    if (index < 2 * group) {
        return index + first;
    }
    uint32_t extra = (index >> shift) - 1;
    return ((group + (index & (group - 1))) << extra) + first + take_bits(w, extra);
}

// The symbols of a Huffman block up to its end.
static int codes(struct inflate_work *w) {
    for (;;) {
        if (w->failed) {
            return INFLATE_TRUNCATED;
        }
        int symbol = decode_literal(w);
        if (symbol < 0) {
            return INFLATE_BAD;
        }
        if (symbol < END_OF_BLOCK) {
            if (room(w) == 0) {
                return INFLATE_FULL;
            }
            w->out[w->out_next++] = (uint8_t)symbol;
            continue;
        }
        if (symbol == END_OF_BLOCK) {
            return INFLATE_OK;
        }
        uint32_t index = (uint32_t)symbol - (END_OF_BLOCK + 1);
        if (index >= LENGTH_SYMBOLS) {
            return INFLATE_BAD;
        }
        uint32_t length = index == LENGTH_SYMBOLS - 1 ? 258 : value_of(w, index, 2, 3);
        int d = decode(w, &w->distance);
        if (d < 0 || d >= INFLATE_DISTANCE_CODES) {
            return INFLATE_BAD;
        }
        uint32_t distance = value_of(w, (uint32_t)d, 1, 1);
        if (w->failed) {
            return INFLATE_TRUNCATED;
        }
        if (distance > w->out_next) {
            return INFLATE_BAD;
        }
        // Byte by byte: a distance shorter than the length repeats what the
        // copy itself has just written.
        if (length > room(w)) {
            return INFLATE_FULL;
        }
        uint8_t *to = w->out + w->out_next;
        w->out_next += length;
        while (length-- != 0) {
            *to = *(to - distance);
            to++;
        }
    }
}

static int stored(struct inflate_work *w) {
    // To the next byte; whole bytes may stay buffered.
    w->bits >>= w->bit_count & 7;
    w->bit_count &= ~7u;
    uint32_t length = take_bits(w, 16);
    uint32_t complement = take_bits(w, 16);
    if (w->failed) {
        return INFLATE_TRUNCATED;
    }
    if (length != (~complement & 0xFFFF)) {
        return INFLATE_BAD;
    }
    while (length-- != 0) {
        // Read before the write, which may then take the byte's place.
        uint8_t byte = (uint8_t)take_bits(w, 8);
        if (w->failed) {
            return INFLATE_TRUNCATED;
        }
        if (room(w) == 0) {
            return INFLATE_FULL;
        }
        w->out[w->out_next++] = byte;
    }
    return INFLATE_OK;
}

static int fixed(struct inflate_work *w) {
    uint8_t *lengths = w->u.build.lengths;
    for (int s = 0; s < INFLATE_LITERAL_CODES; s++) {
        lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    }
    for (int s = 0; s < INFLATE_DISTANCE_CODES; s++) {
        lengths[INFLATE_LITERAL_CODES + s] = 5;
    }
    // Both codes are as the format fixes them (the distance code has two
    // codes unused, whose use decode refuses).
    build(w, &w->literal, w->literal_symbols, lengths, INFLATE_LITERAL_CODES);
    build(w, &w->distance, w->distance_symbols, lengths + INFLATE_LITERAL_CODES,
          INFLATE_DISTANCE_CODES);
    fill_table(w);
    return codes(w);
}

static int dynamic(struct inflate_work *w) {
    static const uint8_t order[CODE_LENGTH_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint32_t literals = take_bits(w, 5) + 257;
    uint32_t distances = take_bits(w, 5) + 1;
    uint32_t code_length_count = take_bits(w, 4) + 4;
    if (literals > LITERALS_MAX || distances > INFLATE_DISTANCE_CODES) {
        return INFLATE_BAD;
    }
    uint8_t *lengths = w->u.build.lengths;
    for (uint32_t i = 0; i < CODE_LENGTH_CODES; i++) {
        lengths[order[i]] = i < code_length_count ? (uint8_t)take_bits(w, 3) : 0;
    }
    if (w->failed) {
        return INFLATE_TRUNCATED;
    }
    // The code of the code lengths, in the distance code's place until the
    // lengths are read; it must be complete.
    if (build(w, &w->distance, w->distance_symbols, lengths, CODE_LENGTH_CODES) != 0) {
        return INFLATE_BAD;
    }
    uint32_t total = literals + distances;
    for (uint32_t i = 0; i < total;) {
        int symbol = decode(w, &w->distance);
        if (symbol < 0) {
            return INFLATE_BAD;
        }
        if (symbol < 16) {
            lengths[i++] = (uint8_t)symbol;
            continue;
        }
        uint8_t value = 0;
        uint32_t repeat;
        if (symbol == 16) {
            if (i == 0) {
                return INFLATE_BAD;
            }
            value = lengths[i - 1];
            repeat = 3 + take_bits(w, 2);
        } else if (symbol == 17) {
            repeat = 3 + take_bits(w, 3);
        } else {
            repeat = 11 + take_bits(w, 7);
        }
        if (repeat > total - i) {
            return INFLATE_BAD;
        }
        while (repeat-- != 0) {
            lengths[i++] = value;
        }
    }
    if (w->failed) {
        return INFLATE_TRUNCATED;
    }
    if (lengths[END_OF_BLOCK] == 0 ||
        !usable(&w->literal, build(w, &w->literal, w->literal_symbols, lengths, (int)literals)) ||
        !usable(&w->distance,
                build(w, &w->distance, w->distance_symbols, lengths + literals, (int)distances))) {
        return INFLATE_BAD;
    }
    fill_table(w);
    return codes(w);
}

int inflate_raw(struct inflate_work *w, uint8_t *out, uint32_t capacity, const uint8_t *in,
                uint32_t in_size, uint32_t *produced) {
    w->in = in;
    w->in_size = in_size;
    w->in_next = 0;
    w->bits = 0;
    w->bit_count = 0;
    w->out = out;
    w->out_size = capacity;
    w->out_next = 0;
    w->failed = 0;
    int result;
    uint32_t last;
    do {
        last = take_bits(w, 1);
        uint32_t type = take_bits(w, 2);
        if (w->failed) {
            result = INFLATE_TRUNCATED;
        } else if (type == STORED) {
            result = stored(w);
        } else if (type == FIXED) {
            result = fixed(w);
        } else if (type == DYNAMIC) {
            result = dynamic(w);
        } else {
            result = INFLATE_BAD;
        }
    } while (result == INFLATE_OK && !last);
    *produced = w->out_next;
    // Once the input has run out, whatever came of the missing bits.
    return w->failed ? INFLATE_TRUNCATED : result;
}
