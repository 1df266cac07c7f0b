/*
 * Prepares test data as byte strings, predicts what flash should hold, moves such strings to and
 * from Intel HEX files, and runs the programmer and sorts its output. Addresses index straight
 * into the strings, so a flash image starts at address 0. A run passes from run_lorva_prog through
 * run_prog to split_banner, and error_lines then counts failures in the result. Failures come back
 * as return values, so the caller decides what to assert.
 */
#include "tests/support/end_to_end.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>

#include "common/hex_reader.h"
#include "common/hex_writer.h"
#include "common/lpc_facts.h"
#include "tests/support/scoped_image.h"

const std::string lorva_prog_path = LORVA_BINARY_DIR "/programmer/lorva_prog";

const std::string lorva_prog_banner =
    "\n"
    "lorva_prog - flash programmer for LPC111x and LPC11Cxx microcontrollers\n"
    "Talks to the chip's boot ROM over a serial line (UART ISP).\n"
    "Shows the chip's identity, starts code, writes and reads back memory.\n"
    "\n"
    "Version: February 01, 2018\n"
    "\n";

// A linear congruential generator that wraps at 32 bits, so the same seed gives the same bytes,
// and a shorter result is a prefix of a longer one.
std::string random_bytes(size_t length, uint32_t seed) {
    std::string bytes;
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods.
        bytes += static_cast<char>(seed >> 16);
    }
    return bytes;
}

bool erased(const std::string &bytes) {
    // An empty string counts as erased, since nothing in it differs.
    return bytes.find_first_not_of(static_cast<char>(LPC_ERASED_BYTE)) == std::string::npos;
}

uint32_t word_at(const std::string &bytes, uint32_t address) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        // The cast to uint8_t comes first because char may be signed: 0x80 would otherwise extend
        // to 0xFFFFFF80 and spoil the higher bytes. The caller must keep address + 3 inside the
        // string.
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[address + i])) << (8 * i);
    }
    return value;
}

void put_word(std::string *bytes, uint32_t address, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) {
        (*bytes)[address + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

uint32_t vector_sum(const std::string &flash) {
    uint32_t sum = 0;
    for (uint32_t address = 0; address < 32; address += 4) {
        sum += word_at(flash, address);
    }
    return sum;
}

std::string flash_after(const std::string &image, uint32_t address, std::string flash) {
    // An image that runs past the end lengthens the string; an address beyond the end throws.
    flash.replace(address, image.size(), image);
    if (address == 0) {
        uint32_t sum = 0;
        for (uint32_t at = 0; at < LPC_VECTOR_CHECKSUM_ADDRESS; at += 4) {
            sum += word_at(flash, at);
        }
        // The negated sum makes the table add up to 0 modulo 2^32: a sum of 0x10000005 stores
        // 0xEFFFFFFB. Whatever the image held in this word is overwritten.
        put_word(&flash, LPC_VECTOR_CHECKSUM_ADDRESS, 0u - sum);
    }
    return flash;
}

bool write_hex_file(const std::string &path, uint32_t address, const std::string &bytes) {
    scoped_image image;
    put_bytes(&image, address, bytes);
    // The writer takes the bytes whose marker is not -1, the value of a new page.
    for (size_t i = 0; i < bytes.size(); ++i) {
        image_set_marker(&image, address + static_cast<uint32_t>(i), 1);
    }
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    write_hex(&image, out);
    // The error flag must be read before fclose ends the stream. fclose is then called first in
    // the return, so the file is closed even after a failed write, and a failure in its final
    // flush counts too.
    const bool written = !ferror(out);
    return fclose(out) == 0 && written;
}

bool read_hex_file(const std::string &path, uint32_t *address, std::string *bytes) {
    scoped_image image;
    if (read_hex(path.c_str(), &image) != 0) {
        return false;
    }
    *address = image.low_address;
    bytes->clear();
    // A file of no data records sets bounds all the same.
    if (image.pages == nullptr || image.low_address > image.high_address) {
        return true;
    }
    // The end test follows the read because high_address is inclusive; a loop on at <=
    // high_address would never end at 0xFFFFFFFF.
    for (uint32_t at = image.low_address;; ++at) {
        *bytes += static_cast<char>(image_read_byte(&image, at));
        if (at == image.high_address) {
            return true;
        }
    }
}

int error_lines(const prog_run &run) {
    const char *const trace[] = {"Error: lpc_send_command(", "Error: Checksum failure ",
                                 "Error: read error", "Error: serial port problem",
                                 "Error: Can't send data over serial."};
    int count = 0;
    for (const std::string *text : {&run.err, &run.out}) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            // The exemption holds for standard output only: "Error: read error" counts 0 there but
            // 1 on standard error.
            const bool traced = text == &run.out &&
                                std::any_of(std::begin(trace), std::end(trace),
                                            [&](const char *t) { return line.rfind(t, 0) == 0; });
            count += line.rfind("Error:", 0) == 0 && !traced ? 1 : 0;
        }
    }
    return count;
}

prog_run split_banner(const process_result &result) {
    size_t end = 0;
    // end stands just past the last line feed found. The loop stops at npos, as adding 1 to it
    // would wrap to 0 and restart the search.
    for (int line = 0; line < 7 && end != std::string::npos; ++line) {
        end = result.out.find('\n', end);
        end = end == std::string::npos ? end : end + 1;
    }
    const size_t split = end == std::string::npos ? result.out.size() : end;
    return {result.out.substr(0, split),
            result.out.substr(split),
            result.err,
            result.status,
            result.signal,
            result.timed_out};
}

prog_run run_prog(const std::vector<std::string> &arguments, const std::string &input,
                  int timeout_ms) {
    return split_banner(run_process(lorva_prog_path, arguments, input, timeout_ms));
}

prog_run run_lorva_prog(const std::string &device, const std::vector<std::string> &words,
                        int timeout_ms) {
    std::vector<std::string> arguments = {"-lpc", "-port", device};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return run_prog(arguments, "", timeout_ms);
}
