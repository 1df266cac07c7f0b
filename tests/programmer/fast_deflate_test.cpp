// The host's compression of the RAM loader's chunks: what it makes, the
// loader's inflater (built natively here) inflates to the chunk again; a chunk
// that does not shrink is not compressed.
extern "C" {
#include "loader/inflate.h"
}

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "loader/fast_protocol.h"
#include "programmer/operations/fast_deflate.h"
#include "tests/support/code_like.h"

namespace {

TEST(fast_deflate, a_chunk_of_code_shrinks_and_inflates_back_on_the_loader) {
    const std::vector<uint8_t> image = code_like_image(8192);
    for (size_t size : {256u, 1024u, 4096u}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> chunk(image.end() - static_cast<long>(size), image.end());
        std::vector<uint8_t> stream;
        ASSERT_TRUE(fast_deflate(chunk.data(), chunk.size(), &stream));
        EXPECT_LT(stream.size(), chunk.size());
        std::vector<uint8_t> out(size);
        inflate_work work;
        uint32_t produced = 0;
        EXPECT_EQ(inflate_raw(&work, out.data(), static_cast<uint32_t>(out.size()), stream.data(),
                              static_cast<uint32_t>(stream.size()), &produced),
                  INFLATE_OK);
        EXPECT_EQ(produced, size);
        EXPECT_TRUE(out == chunk);
    }
}

TEST(fast_deflate, a_chunk_that_does_not_shrink_stays_plain) {
    std::mt19937 random(4);
    std::vector<uint8_t> chunk(4096);
    for (uint8_t &byte : chunk) {
        byte = static_cast<uint8_t>(random());
    }
    std::vector<uint8_t> stream = {1, 2, 3};
    EXPECT_FALSE(fast_deflate(chunk.data(), chunk.size(), &stream));
    EXPECT_TRUE(stream.empty());
}

// The loader keeps the stream at the top of its room and inflates the chunk
// from the bottom: they may overlap, as long as the inflater never has to
// overwrite stream it has yet to read.
TEST(fast_deflate, a_stream_inflates_in_place_unless_the_chunk_would_run_over_it) {
    const std::vector<uint8_t> chunk = code_like_image(1024, 3);
    std::vector<uint8_t> stream;
    ASSERT_TRUE(fast_deflate(chunk.data(), chunk.size(), &stream));
    EXPECT_TRUE(fast_inflates_in_place(chunk.data(), chunk.size(), stream, chunk.size()));
    // The stream's end at the chunk's end, and a little after it.
    const size_t flush = chunk.size() - stream.size() - FAST_DEFLATED_HEADER_BYTES;
    EXPECT_TRUE(fast_inflates_in_place(chunk.data(), chunk.size(), stream, flush + 16));
    // From the chunk's start: the first bytes inflated overwrite the stream.
    EXPECT_FALSE(fast_inflates_in_place(chunk.data(), chunk.size(), stream, 0));
}

} // namespace
