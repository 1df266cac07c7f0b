/*
 * Converts between bytes and uuencoded text in 6-bit units. The line functions build on the two
 * character functions and clamp the count before touching any data.
 */
#include "sim/sim_uu.h"

char sim_uu_char(unsigned value) {
    value &= 63;
    return value == 0 ? '`' : static_cast<char>(32 + value);
}

unsigned sim_uu_value(char c) {
    // The mask makes the grave accent a zero: 96 - 32 = 64, and 64 & 63 = 0.
    return (static_cast<unsigned char>(c) - 32u) & 63u;
}

std::string sim_uu_encode_line(const uint8_t *data, size_t count) {
    if (count > LPC_UU_LINE_BYTES) {
        count = LPC_UU_LINE_BYTES;
    }
    std::string line(1, static_cast<char>(32 + count));
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = 0;
        for (size_t k = 0; k < 3; k++) {
            group = (group << 8) | (i + k < count ? data[i + k] : 0u);
        }
        // Higher bits left in the shifted group are masked off by sim_uu_char.
        for (int shift = 18; shift >= 0; shift -= 6) {
            line += sim_uu_char(group >> shift);
        }
    }
    return line;
}

size_t sim_uu_decode_line(const std::string &line, size_t max_bytes, uint8_t *out) {
    if (line.empty()) {
        return 0;
    }
    size_t count = sim_uu_value(line[0]);
    if (count > LPC_UU_LINE_BYTES) {
        count = LPC_UU_LINE_BYTES;
    }
    if (count > max_bytes) {
        count = max_bytes;
    }
    uint32_t bits = 0;
    int held = 0;
    size_t next = 1;
    for (size_t stored = 0; stored < count;) {
        unsigned value = next < line.size() ? sim_uu_value(line[next]) : 0;
        next++;
        // Twelve bits are enough: at most 6 are left over when the next 6 come in.
        bits = ((bits << 6) | value) & 0xFFF;
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[stored++] = static_cast<uint8_t>(bits >> held);
        }
    }
    return count;
}
