// A memory image as the commands make it (the whole address space, markers on
// unless asked otherwise), released when the test is done with it.
#pragma once

#include <cstdint>
#include <string>

#include "common/memory.h"

struct scoped_image : memory_image {
    explicit scoped_image(int debug_flag = 1) : memory_image{} {
        image_init(this, 0xFFFFFFFF, debug_flag);
    }
    ~scoped_image() { image_free(this); }
    scoped_image(const scoped_image &) = delete;
    scoped_image &operator=(const scoped_image &) = delete;
};

// Writes bytes into the image from address on.
inline void put_bytes(memory_image *image, uint32_t address, const std::string &bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        image_write_byte(image, address + static_cast<uint32_t>(i),
                         static_cast<unsigned char>(bytes[i]));
    }
}

// The bytes from address on that carry marker 1, up to the first that does not.
inline std::string marked_bytes(memory_image *image, uint32_t address) {
    std::string bytes;
    while (image_get_marker(image, address) == 1) {
        bytes += static_cast<char>(image_read_byte(image, address++));
    }
    return bytes;
}

// length bytes that differ from one 45-byte line to the next, so that a byte
// in the wrong place shows.
inline std::string varied_bytes(size_t length) {
    std::string bytes;
    for (size_t i = 0; i < length; ++i) {
        bytes += static_cast<char>((i * 7 + i / 45) & 0xFF);
    }
    return bytes;
}
