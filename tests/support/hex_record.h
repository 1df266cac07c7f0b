// One Intel HEX record as text, with its checksum: for test files and the
// benchmarks' inputs.
#pragma once

#include <cstdio>
#include <string>

inline std::string hex_record(unsigned type, unsigned address, const std::string &data) {
    char text[16];
    std::snprintf(text, sizeof text, ":%02zX%04X%02X", data.size(), address, type);
    std::string record = text;
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    for (const char byte : data) {
        std::snprintf(text, sizeof text, "%02X", static_cast<unsigned char>(byte));
        record += text;
        sum += static_cast<unsigned char>(byte);
    }
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return record + text;
}
