// The RAM loader's inflater, built natively, against zlib: what zlib's deflate
// makes it inflates to the same bytes (random, compressible, stored, fixed and
// dynamic blocks, the longest distance), in place too; every damaged,
// truncated or malformed stream it refuses or inflates as zlib does, without
// a read or a write out of bounds (the sanitizer build checks that).
extern "C" {
#include "loader/inflate.h"
}

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/support/code_like.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes deflate_raw(const bytes &data, int level, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream stream = {};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
    bytes out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<uint8_t *>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// zlib's inflate of a raw stream: true with its output when it ends well.
bool zlib_inflate(const bytes &in, size_t capacity, bytes *out) {
    z_stream stream = {};
    inflateInit2(&stream, -15);
    out->assign(capacity + 1, 0);
    stream.next_in = const_cast<uint8_t *>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out->data();
    stream.avail_out = static_cast<uInt>(out->size());
    const int result = inflate(&stream, Z_FINISH);
    out->resize(stream.total_out);
    inflateEnd(&stream);
    return result == Z_STREAM_END && out->size() <= capacity;
}

struct inflated {
    int result;
    bytes out;
};

// Inflates into a buffer of exactly capacity bytes, so that the sanitizer
// sees any write past it; the input too lies in a buffer of its own size.
inflated inflate_into(const bytes &in, size_t capacity) {
    inflate_work work;
    std::vector<uint8_t> input(in);
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity + (capacity == 0)]);
    uint32_t produced = 0;
    const int result = inflate_raw(&work, out.get(), static_cast<uint32_t>(capacity), input.data(),
                                   static_cast<uint32_t>(input.size()), &produced);
    EXPECT_LE(produced, capacity);
    return {result, bytes(out.get(), out.get() + produced)};
}

bytes random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    bytes data(size);
    for (uint8_t &byte : data) {
        byte = static_cast<uint8_t>(random());
    }
    return data;
}

// Writes DEFLATE bits, least significant first, for streams zlib would not make.
struct bit_writer {
    bytes out;
    int used = 0; // bits of the last byte
    void put(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            if (used == 0) {
                out.push_back(0);
            }
            out.back() |= static_cast<uint8_t>(((value >> i) & 1) << used);
            used = (used + 1) % 8;
        }
    }
    // A Huffman code, most significant bit first.
    void code(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            put((value >> i) & 1, 1);
        }
    }
    void align() { used = 0; }
    // The header of a final dynamic block: the extra literal/length and
    // distance codes over 257 and 1, and the lengths of the code-length
    // code, in the format's order (16, 17, 18, 0, ...; four or more).
    void dynamic_start(uint32_t literals, uint32_t distances, std::initializer_list<int> lengths) {
        put(5, 3);
        put(literals, 5);
        put(distances, 5);
        put(static_cast<uint32_t>(lengths.size() - 4), 4);
        for (int length : lengths) {
            put(static_cast<uint32_t>(length), 3);
        }
    }
    // A fixed-code literal/length symbol.
    void fixed_symbol(int symbol) {
        if (symbol < 144) {
            code(0x30 + symbol, 8);
        } else if (symbol < 256) {
            code(0x190 + symbol - 144, 9);
        } else if (symbol < 280) {
            code(symbol - 256, 7);
        } else {
            code(0xC0 + symbol - 280, 8);
        }
    }
};

struct compress_case {
    const char *name;
    bytes data;
    int level;
    int strategy;
};

TEST(inflate, inflates_what_zlib_deflates_to_the_same_bytes) {
    const bytes code = code_like_image(32 * 1024);
    const bytes runs(5000, 0xFF);
    const compress_case cases[] = {
        {"empty", {}, 9, Z_DEFAULT_STRATEGY},
        {"one byte", {0x42}, 9, Z_DEFAULT_STRATEGY},
        {"random 4 KB (stored)", random_bytes(4096, 1), 9, Z_DEFAULT_STRATEGY},
        {"random 100 KB (stored, several blocks)", random_bytes(100000, 2), 9, Z_DEFAULT_STRATEGY},
        {"stored blocks (level 0)", code, 0, Z_DEFAULT_STRATEGY},
        {"code, best", code, 9, Z_DEFAULT_STRATEGY},
        {"code, fastest", code, 1, Z_DEFAULT_STRATEGY},
        {"code, fixed codes", code, 9, Z_FIXED},
        {"code, Huffman only", code, 9, Z_HUFFMAN_ONLY},
        {"code, runs", code, 9, Z_RLE},
        {"a run of erased bytes", runs, 9, Z_DEFAULT_STRATEGY},
        {"a 4 KB chunk of code", bytes(code.begin(), code.begin() + 4096), 9, Z_DEFAULT_STRATEGY},
    };
    for (const compress_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes stream = deflate_raw(c.data, c.level, c.strategy);
        const inflated result = inflate_into(stream, c.data.size());
        EXPECT_EQ(result.result, INFLATE_OK);
        EXPECT_TRUE(result.out == c.data);
    }
}

TEST(inflate, reaches_back_the_longest_distance_with_the_longest_length) {
    // A stored block of 32768 bytes, then fixed codes: length 258 (symbol
    // 285) at distance 32768 (code 29, 13 extra bits all ones), twice.
    const bytes first = random_bytes(32768, 3);
    bit_writer w;
    w.put(0, 1);
    w.put(0, 2);
    w.align();
    w.put(32768, 16);
    w.put(~32768u & 0xFFFF, 16);
    w.out.insert(w.out.end(), first.begin(), first.end());
    w.put(1, 1);
    w.put(1, 2);
    for (int i = 0; i < 2; ++i) {
        w.fixed_symbol(285);
        w.code(29, 5);
        w.put(0x1FFF, 13);
    }
    w.fixed_symbol(256);
    bytes expected;
    ASSERT_TRUE(zlib_inflate(w.out, 40000, &expected));
    ASSERT_EQ(expected.size(), 32768u + 2 * 258);
    const inflated result = inflate_into(w.out, expected.size());
    EXPECT_EQ(result.result, INFLATE_OK);
    EXPECT_TRUE(result.out == expected);
}

struct malformed_case {
    const char *name;
    void (*write)(bit_writer *);
    int result;
};

TEST(inflate, refuses_malformed_streams) {
    const malformed_case cases[] = {
        {"block type 3", [](bit_writer *w) { w->put(7, 3); }, INFLATE_BAD},
        {"a stored length whose complement does not match",
         [](bit_writer *w) {
             w->put(1, 3);
             w->align();
             w->put(5, 16);
             w->put(5, 16);
             w->put(0, 8);
         },
         INFLATE_BAD},
        {"a distance before the output's start",
         [](bit_writer *w) {
             w->put(1, 1);
             w->put(1, 2);
             w->fixed_symbol('a');
             w->fixed_symbol(257);
             w->code(1, 5); // distance 2
             w->fixed_symbol(256);
         },
         INFLATE_BAD},
        {"fixed literal/length symbol 286",
         [](bit_writer *w) {
             w->put(3, 3);
             w->fixed_symbol(286);
         },
         INFLATE_BAD},
        {"fixed distance code 30",
         [](bit_writer *w) {
             w->put(3, 3);
             w->fixed_symbol('a');
             w->fixed_symbol(257);
             w->code(30, 5);
         },
         INFLATE_BAD},
        {"more than 286 literal/length codes",
         [](bit_writer *w) {
             w->dynamic_start(30, 0, {0, 0, 0, 0});
         },
         INFLATE_BAD},
        {"more than 30 distance codes",
         [](bit_writer *w) {
             w->dynamic_start(0, 30, {0, 0, 0, 0});
         },
         INFLATE_BAD},
        {"an over-subscribed code-length code",
         [](bit_writer *w) {
             w->dynamic_start(0, 0, {1, 1, 1, 1});
         },
         INFLATE_BAD},
        {"an incomplete code-length code",
         [](bit_writer *w) {
             w->dynamic_start(0, 0, {1, 0, 0, 0}); // only symbol 16, of length 1
         },
         INFLATE_BAD},
        {"a repeat with no length before it",
         [](bit_writer *w) {
             w->dynamic_start(0, 0, {1, 1, 0, 0}); // 16 and 17 of length 1: complete
             w->code(0, 1);                        // 16 first
             w->put(0, 2);
         },
         INFLATE_BAD},
        {"zero lengths past the codes' count",
         [](bit_writer *w) {
             w->dynamic_start(0, 0, {0, 1, 1, 0}); // 17 and 18 of length 1
             for (int i = 0; i < 3; ++i) {
                 w->code(1, 1); // 18: 138 zeros each, 414 > 258
                 w->put(127, 7);
             }
         },
         INFLATE_BAD},
        {"no end-of-block code",
         [](bit_writer *w) {
             w->dynamic_start(0, 0, {0, 1, 1, 0}); // 17 and 18 of length 1
             w->code(1, 1);                        // 18: 138 zeros
             w->put(127, 7);
             w->code(1, 1); // 18: 120 zeros, up to 258 lengths, all 0
             w->put(109, 7);
         },
         INFLATE_BAD},
    };
    for (const malformed_case &c : cases) {
        SCOPED_TRACE(c.name);
        bit_writer w;
        c.write(&w);
        w.out.resize(w.out.size() + 8, 0); // room for what the case leaves out
        bytes by_zlib;
        EXPECT_FALSE(zlib_inflate(w.out, 1000, &by_zlib));
        EXPECT_EQ(inflate_into(w.out, 1000).result, c.result);
    }
}

TEST(inflate, refuses_every_truncation_and_inflates_damage_as_zlib_does_or_refuses_it) {
    const bytes code = code_like_image(4096, 7);
    const bytes streams[] = {deflate_raw(code, 9), deflate_raw(code, 9, Z_FIXED),
                             deflate_raw(random_bytes(600, 8), 9)};
    for (const bytes &stream : streams) {
        for (size_t cut = 0; cut < stream.size(); ++cut) {
            const bytes prefix(stream.begin(), stream.begin() + cut);
            ASSERT_EQ(inflate_into(prefix, code.size()).result, INFLATE_TRUNCATED)
                << "cut at " << cut;
        }
        std::mt19937 random(9);
        for (int trial = 0; trial < 2000; ++trial) {
            bytes damaged = stream;
            for (int flips = 1 + trial % 3; flips > 0; --flips) {
                damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
            const inflated mine = inflate_into(damaged, code.size());
            bytes by_zlib;
            const bool zlib_ok = zlib_inflate(damaged, code.size(), &by_zlib);
            if (mine.result == INFLATE_OK) {
                ASSERT_TRUE(zlib_ok) << "trial " << trial;
                ASSERT_TRUE(mine.out == by_zlib) << "trial " << trial;
            } else {
                ASSERT_TRUE(mine.result == INFLATE_BAD || mine.result == INFLATE_TRUNCATED ||
                            mine.result == INFLATE_FULL);
            }
        }
    }
}

TEST(inflate, stops_at_the_capacity) {
    const bytes code = code_like_image(4096, 11);
    for (const bytes &stream : {deflate_raw(code, 9), deflate_raw(code, 0)}) {
        const inflated result = inflate_into(stream, code.size() - 1);
        EXPECT_EQ(result.result, INFLATE_FULL);
        EXPECT_TRUE(std::equal(result.out.begin(), result.out.end(), code.begin()));
    }
    EXPECT_EQ(inflate_into(deflate_raw({1, 2, 3}, 9), 0).result, INFLATE_FULL);
}

// The loader's layout: the stream at the end of its buffer, the output from
// the start.
inflated inflate_in_place(const bytes &stream, size_t buffer_size) {
    bytes buffer(buffer_size, 0);
    const size_t at = buffer_size - stream.size();
    std::memcpy(buffer.data() + at, stream.data(), stream.size());
    inflate_work work;
    uint32_t produced = 0;
    const int result =
        inflate_raw(&work, buffer.data(), static_cast<uint32_t>(buffer_size), buffer.data() + at,
                    static_cast<uint32_t>(stream.size()), &produced);
    return {result, bytes(buffer.begin(), buffer.begin() + produced)};
}

TEST(inflate, in_place_inflates_below_its_input_and_never_over_input_unread) {
    const bytes code = code_like_image(4096, 12);
    const bytes stream = deflate_raw(code, 9);
    // With a few bytes to spare the output never catches up with the input.
    const inflated spare = inflate_in_place(stream, code.size() + 16);
    EXPECT_EQ(spare.result, INFLATE_OK);
    EXPECT_TRUE(spare.out == code);
    // Erased bytes first, then literals that take 9 bits each: the output
    // runs ahead of the input, and in a buffer only as large as the output it
    // meets input still to be read, which the inflater refuses to overwrite.
    bytes mixed(2000, 0xFF);
    std::mt19937 random(13);
    for (int i = 0; i < 2000; ++i) {
        mixed.push_back(static_cast<uint8_t>(144 + random() % 112));
    }
    const bytes fixed = deflate_raw(mixed, 9, Z_FIXED);
    EXPECT_EQ(inflate_in_place(fixed, mixed.size()).result, INFLATE_FULL);
    const inflated room = inflate_in_place(fixed, mixed.size() + fixed.size());
    EXPECT_EQ(room.result, INFLATE_OK);
    EXPECT_TRUE(room.out == mixed);
}

} // namespace
