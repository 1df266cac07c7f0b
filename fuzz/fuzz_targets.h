// One entry point per file loader for the fuzzers and their replay test. Each
// hands the input to the loader the way a user's file arrives: as a real file
// to the loaders that open one, as the bytes read to those of -flash. Returns
// 0 for a load and the loader's negative code for a refusal. The RAM loader's
// inflater has one too: the input as a compressed chunk.
#pragma once

#include <cstddef>
#include <cstdint>

int fuzz_load_hex(const uint8_t *data, size_t size);
int fuzz_load_elf(const uint8_t *data, size_t size);
int fuzz_load_elf_segments(const uint8_t *data, size_t size);
int fuzz_load_hex_strict(const uint8_t *data, size_t size);

// Inflates the input as the RAM loader does a chunk, into a buffer of its own
// and in place, and aborts when either result differs from zlib's.
int fuzz_inflate(const uint8_t *data, size_t size);
