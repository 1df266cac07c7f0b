#include "common/hex_reader.h"

int read_hex_digit(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

namespace {

void skip_line(FILE *file) {
    int c;
    do {
        c = std::getc(file);
    } while (c != '\n' && c != EOF);
}

// What survives from one record to the next while a file is read.
struct hex_state {
    uint32_t base = 0;
    int32_t lowest = -1; // -1: no data record yet
    int32_t highest = -1;
};

// Widens the bounds by the addresses a to a + count - 1. The addresses are
// 32-bit values compared as signed, and a record of count 0 still moves them.
void widen_bounds(hex_state *state, uint32_t a, int32_t count) {
    auto first = static_cast<int32_t>(a);
    auto last = static_cast<int32_t>(a + static_cast<uint32_t>(count) - 1);
    if (state->lowest == -1) {
        state->lowest = first;
        state->highest = last;
        return;
    }
    if (first < state->lowest) {
        state->lowest = first;
    }
    if (last > state->highest) {
        state->highest = last;
    }
}

// Reads one record after its ':' up to and including its checksum field.
// Returns whether the checksum matched.
bool read_record(FILE *file, memory_image *memory, hex_state *state) {
    int32_t count = read_hex_field(file, 2);
    int32_t address = read_hex_field(file, 4);
    int32_t type = read_hex_field(file, 2);
    int32_t sum = count + (address & 0xFF) + (address >> 8) + type;

    if (type == 0x00) {
        uint32_t a = state->base + static_cast<uint32_t>(address);
        widen_bounds(state, a, count);
        for (int32_t i = 0; i < count; i++) {
            int32_t value = read_hex_field(file, 2);
            image_write_byte(memory, a + static_cast<uint32_t>(i), value & 0xFF);
            sum += value;
        }
    } else if (type == 0x02 || type == 0x04) {
        int32_t value = read_hex_field(file, 4);
        state->base = static_cast<uint32_t>(value) << (type == 0x02 ? 4 : 16);
        sum += (value >> 8) + (value & 0xFF);
    } else {
        // End of file (which may wrongly carry data), and every type this reader
        // does not use: the data only count towards the checksum.
        for (int32_t i = 0; i < count; i++) {
            sum += read_hex_field(file, 2);
        }
    }

    int32_t checksum = read_hex_field(file, 2);
    return checksum == ((-sum) & 0xFF);
}

} // namespace

int32_t read_hex_field(FILE *file, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; i++) {
        int c = std::getc(file);
        if (c == EOF) {
            return -1;
        }
        int digit = read_hex_digit(c);
        if (digit < 0) {
            return -2;
        }
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return static_cast<int32_t>(value);
}

int32_t read_hex(const char *filename, memory_image *memory) {
    FILE *file = std::fopen(filename, "rb");
    if (file == nullptr) {
        image_clear(memory);
        return -1;
    }
    const int32_t result = read_hex_stream(file, memory);
    std::fclose(file);
    return result;
}

int32_t read_hex_stream(FILE *file, memory_image *memory) {
    image_clear(memory);
    hex_state state;
    int32_t result = 0;
    for (int32_t line = 1;; line++) {
        int c = std::getc(file);
        if (c == EOF) {
            break;
        }
        if (c == '\n') {
            continue;
        }
        if (c != ':') {
            skip_line(file);
            continue;
        }
        if (!read_record(file, memory, &state)) {
            std::printf("read_hex: Checksum failure on line %d!\n", line);
            result = -4;
            break;
        }
        skip_line(file);
    }
    // A read error looks like the end of the file to getc; it must not pass for
    // a complete load.
    if (result == 0 && std::ferror(file)) {
        result = -1;
    }

    memory->low_address = static_cast<uint32_t>(state.lowest);
    memory->high_address = static_cast<uint32_t>(state.highest);
    return result;
}
