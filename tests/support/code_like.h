// An image that compresses as a program does: the firmware fixture, then
// Thumb-like instructions drawn from a small set with varying registers and
// offsets, as a compiler's output repeats its forms.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

inline std::vector<uint8_t> code_like_image(size_t size, unsigned seed = 1) {
    std::ifstream fixture(LORVA_SOURCE_DIR "/tests/fixtures/firmware/firmware.bin",
                          std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(fixture)),
                               std::istreambuf_iterator<char>());
    // ldr, str, mov, add, cmp, bl's halves, push, pop, b<cond>: the common forms.
    static const uint16_t forms[] = {0x6800, 0x6000, 0x2000, 0x1800, 0x2800, 0xF000,
                                     0xF800, 0xB500, 0xBD00, 0xD000, 0x4600, 0x3000};
    std::mt19937 random(seed);
    while (bytes.size() < size) {
        const uint16_t form = forms[random() % std::size(forms)];
        // Mostly low registers and small offsets, as in compiled code.
        const uint16_t operand =
            static_cast<uint16_t>(random() % 4 == 0 ? random() & 0xFF : random() & 0x1F);
        const uint16_t word = static_cast<uint16_t>(form | operand);
        bytes.push_back(static_cast<uint8_t>(word));
        bytes.push_back(static_cast<uint8_t>(word >> 8));
    }
    bytes.resize(size);
    return bytes;
}
