#include "programmer/operations/fast_deflate.h"

#include <zlib.h>

#include <algorithm>

#include "loader/fast_protocol.h"

extern "C" {
#include "loader/inflate.h"
}

namespace {

// Raw DEFLATE: negative window bits; the largest window, as zlib's matches
// reach a few hundred bytes less far back than its window is long.
constexpr int RAW_WINDOW_BITS = -15;
constexpr int MEMORY_LEVEL = 9;

} // namespace

bool fast_deflate(const uint8_t *bytes, size_t count, std::vector<uint8_t> *stream) {
    stream->clear();
    z_stream z = {};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, RAW_WINDOW_BITS, MEMORY_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    stream->resize(deflateBound(&z, count));
    z.next_in = const_cast<uint8_t *>(bytes);
    z.avail_in = static_cast<uInt>(count);
    z.next_out = stream->data();
    z.avail_out = static_cast<uInt>(stream->size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    stream->resize(z.total_out);
    deflateEnd(&z);
    if (!done || stream->size() >= count) {
        stream->clear();
        return false;
    }
    return true;
}

bool fast_inflates_in_place(const uint8_t *bytes, size_t count, const std::vector<uint8_t> &stream,
                            size_t gap) {
    const size_t at = gap + FAST_DEFLATED_HEADER_BYTES;
    if (gap >= count) {
        return true;
    }
    // The loader's RAM from the chunk's place to the stream's end.
    std::vector<uint8_t> ram(std::max(count, at + stream.size()));
    std::copy(stream.begin(), stream.end(), ram.begin() + static_cast<long>(at));
    inflate_work work;
    uint32_t produced = 0;
    return inflate_raw(&work, ram.data(), static_cast<uint32_t>(count), ram.data() + at,
                       static_cast<uint32_t>(stream.size()), &produced) == INFLATE_OK &&
           produced == count && std::equal(bytes, bytes + count, ram.begin());
}
