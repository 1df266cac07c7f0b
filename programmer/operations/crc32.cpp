/*
 * Advances a CRC32 one byte per step through a table built at compile time; the running value
 * carries over between calls, so data may come in pieces.
 */
#include "programmer/operations/crc32.h"

#include <array>

namespace {

constexpr uint32_t POLYNOMIAL = 0xEDB88320;

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table = {};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? POLYNOMIAL ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> table = make_table();

} // namespace

uint32_t crc32_add(uint32_t crc, const void *bytes, size_t count) {
    const auto *byte = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < count; ++i) {
        // The low byte drops out here; its table entry holds the effect of its eight shifts.
        crc = table[(crc ^ byte[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}
