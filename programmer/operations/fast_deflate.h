// The RAM loader's compressed chunks: raw DEFLATE (no zlib header or
// trailer), at zlib's best compression, for the loader's inflater
// (loader/inflate.c) to inflate into its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Deflates count bytes into *stream. True when the stream is shorter than
// the bytes; false, *stream empty, when it is not (the chunk goes plain).
bool fast_deflate(const uint8_t *bytes, size_t count, std::vector<uint8_t> *stream);
