#include "common/hex_writer.h"

namespace {

constexpr int hex_record_bytes = 16;

struct hex_output {
    FILE *out;
    uint32_t upper = 0; // upper address last announced by a type 04 record
    int pending = 0;    // bytes gathered for the next data record
    uint32_t start = 0; // address of the first gathered byte
    uint8_t bytes[hex_record_bytes] = {};
};

void write_pending(hex_output *output) {
    if (output->pending == 0) {
        return;
    }
    uint32_t upper = output->start & 0xFFFF0000u;
    if (upper != output->upper) {
        uint32_t value = upper >> 16;
        int sum = 0x02 + 0x04 + static_cast<int>((value >> 8) + (value & 0xFF));
        std::fprintf(output->out, ":02000004%04X%02X\n", value, (-sum) & 0xFF);
        output->upper = upper;
    }
    uint32_t offset = output->start & 0xFFFF;
    int sum = output->pending + static_cast<int>((offset >> 8) + (offset & 0xFF));
    std::fprintf(output->out, ":%02X%04X00", output->pending, offset);
    for (int i = 0; i < output->pending; i++) {
        std::fprintf(output->out, "%02X", output->bytes[i]);
        sum += output->bytes[i];
    }
    std::fprintf(output->out, "%02X\n", (-sum) & 0xFF);
    output->pending = 0;
}

void add_byte(hex_output *output, uint32_t address, uint8_t value) {
    if ((address & 0xFFFF) == 0) {
        write_pending(output);
    }
    if (output->pending == 0) {
        output->start = address;
    }
    output->bytes[output->pending++] = value;
    if (output->pending == hex_record_bytes) {
        write_pending(output);
    }
}

} // namespace

int32_t write_hex(memory_image *memory, FILE *out) {
    hex_output output{out};
    uint32_t high = memory->high_address;
    uint32_t page_size = image_page_size();
    uint32_t a = memory->low_address;
    while (a <= high) {
        uint32_t next = a + 1;
        if (image_has_page(memory, a) == 0) {
            // No byte of this page's stretch is present: step over it whole
            // instead of asking for each of its addresses.
            write_pending(&output);
            next = (a | (page_size - 1)) + 1;
        } else if (image_get_marker(memory, a) == -1) {
            write_pending(&output);
        } else {
            add_byte(&output, a, static_cast<uint8_t>(image_read_byte(memory, a)));
        }
        if (next == 0) {
            break; // past the top of the address space
        }
        a = next;
    }
    write_pending(&output);
    std::fputs(":00000001FF\n", out);
    return 0;
}
