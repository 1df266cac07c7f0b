// CRC32 as the RAM loader computes it (IEEE 802.3, reflected, the one of
// zlib): over its frames, and over ranges of flash to compare with an image.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t CRC32_START = 0xFFFFFFFF;

// Adds bytes to a running value that began at CRC32_START.
uint32_t crc32_add(uint32_t crc, const void *bytes, size_t count);

// The CRC32 of a running value: its complement.
inline uint32_t crc32_final(uint32_t crc) {
    return ~crc;
}

// The CRC32 of count bytes.
inline uint32_t crc32_of(const void *bytes, size_t count) {
    return crc32_final(crc32_add(CRC32_START, bytes, count));
}
