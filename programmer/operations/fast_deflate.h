// The RAM loader's compressed chunks: raw DEFLATE (no zlib header or
// trailer), at zlib's best compression, for the loader's inflater
// (loader/inflate.c) to inflate into its buffer; and whether a stream
// inflates where the loader keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Deflates count bytes into *stream. True when the stream is shorter than
// the bytes; false, *stream empty, when it is not (the chunk goes plain).
bool fast_deflate(const uint8_t *bytes, size_t count, std::vector<uint8_t> *stream);

// Whether the stream, stored `gap` bytes after the place of the count bytes
// it inflates to (its FAST_DEFLATED_HEADER_BYTES first), inflates there to
// them: the two may overlap as long as the loader's inflater, run here as
// the loader runs it, never has to overwrite stream it has yet to read.
bool fast_inflates_in_place(const uint8_t *bytes, size_t count, const std::vector<uint8_t> &stream,
                            size_t gap);
