// Helpers for the simulated chip's tests: a chip driven in memory, the peer's
// side of its data blocks, and the handshake over a device. The peer's data
// lines and checksums come from the boot ROM dialogue scripts of
// tests/support, written apart from the chip's uuencoding, so that each
// checks the other. The helpers speak as a sound host does, so the chip's
// witness must record nothing while they run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_chip.h"
#include "tests/support/device_peer.h"
#include "tests/support/end_to_end.h"
#include "tests/support/isp_script.h"
#include "tests/support/sim_program.h"
#include "tests/support/temp_dir.h"

namespace simtest {

using bytes = std::vector<uint8_t>;

// The bytes from offset on (count of them, or all), as text.
inline std::string as_text(const bytes &data, size_t offset = 0, size_t count = std::string::npos) {
    offset = std::min(offset, data.size());
    count = std::min(count, data.size() - offset);
    return std::string(data.begin() + static_cast<long>(offset),
                       data.begin() + static_cast<long>(offset + count));
}

inline bytes as_bytes(const std::string &text) {
    return bytes(text.begin(), text.end());
}

inline bytes pattern(size_t count, uint32_t seed = 7) {
    return as_bytes(random_bytes(count, seed));
}

inline bytes file_bytes(const std::string &path) {
    return as_bytes(read_file(path));
}

// Decodes a data line the chip sent (without its line end).
inline bytes decode_line(const std::string &line) {
    bytes out;
    if (line.empty()) {
        return out;
    }
    size_t count = static_cast<size_t>(line[0] - ' ');
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 1; i < line.size() && out.size() < count; i++) {
        int value = line[i] == '`' ? 0 : line[i] - ' ';
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value & 0x3F);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accumulator >> bits));
        }
    }
    return out;
}

// Splits text into its CR LF lines (without the line ends); a trailing piece
// without a line end is kept as the last element.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// ---- A chip driven in memory.

// The fault a --fault text names; the text must be a valid one.
inline sim_fault parsed_fault(const char *text) {
    sim_fault fault;
    std::string error;
    EXPECT_EQ(sim_fault_parse(text, &fault, &error), 0) << text << ": " << error;
    return fault;
}

struct test_chip {
    sim_chip chip;
    std::vector<uint32_t> delays; // busy times of the last send

    explicit test_chip(const sim_chip_config &config = sim_chip_config{}) {
        sim_chip_init(&chip, &config);
    }

    std::string take(const sim_output &output) {
        delays.clear();
        for (const sim_chunk &chunk : output.chunks) {
            if (chunk.delay_us != 0) {
                delays.push_back(chunk.delay_us);
            }
        }
        return sim_output_text(&output);
    }

    std::string power_on() {
        sim_output output;
        sim_chip_power_on(&chip, &output);
        return take(output);
    }

    std::string reset() {
        sim_output output;
        sim_chip_reset(&chip, &output);
        return take(output);
    }

    std::string send(const std::string &text) {
        sim_output output;
        sim_chip_receive(&chip, text.data(), text.size(), &output);
        return take(output);
    }

    // What a boot ROM with echo on sends back for a line the host ended with
    // CR LF, in the chip's echo form, when it answers it with `answer` (a
    // line ending in CR LF).
    std::string echoed(const std::string &line, const std::string &answer) const {
        static const char *const lone_lf[] = {"\n", "\r\n", "\n\n"};
        switch (chip.config.echo_form) {
        case SIM_ECHO_A:
            return line + "\r\n" + answer;
        case SIM_ECHO_B:
            return line + "\r" + answer;
        case SIM_ECHO_C:
            return line + "\r" + answer + lone_lf[chip.config.lone_lf];
        case SIM_ECHO_BARE:
            return line + answer;
        }
        return "";
    }

    // The handshake as a host does it, with echo turned off at the end.
    void synchronize() {
        const uint64_t before = chip.anomalies.count;
        ASSERT_EQ(send("?"), "Synchronized\r\n");
        ASSERT_EQ(send("Synchronized\r\n"), echoed("Synchronized", "OK\r\n"));
        ASSERT_EQ(send("10000\r\n"), echoed("10000", "OK\r\n"));
        ASSERT_EQ(send("A 0\r\n"), echoed("A 0", "0\r\n"));
        EXPECT_EQ(chip.anomalies.count, before) << anomalies();
    }

    void isp() {
        power_on();
        synchronize();
    }

    std::string command(const std::string &line) { return send(line + "\r\n"); }

    // The anomaly lines of the chip's state ("anomalies N" and what follows).
    std::string anomalies() const {
        std::string state = sim_chip_state(&chip);
        return state.substr(state.find("anomalies "));
    }

    void put_flash_word(uint32_t offset, uint32_t word) {
        for (int k = 0; k < 4; k++) {
            chip.memory.flash[offset + k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }

    // Puts the firmware fixture into flash with its vector table checksum, so
    // that a reset with the ISP pin high starts it.
    void load_firmware() {
        const std::string image =
            flash_after(read_file(LORVA_SOURCE_DIR "/tests/fixtures/firmware/firmware.bin"), 0,
                        std::string(chip.memory.flash.size(), '\xff'));
        std::copy(image.begin(), image.end(), chip.memory.flash.begin());
    }

    // Lets the chip's code run for `us` microseconds of the host's clock, in
    // steps of a millisecond as the host takes them; returns what it sent.
    std::string run_us(int64_t us) {
        std::string said;
        for (const int64_t end = now_us + us; now_us < end;) {
            now_us = std::min(end, now_us + 1000);
            sim_output output;
            sim_chip_advance(&chip, now_us, &output);
            said += sim_output_text(&output);
        }
        return said;
    }

    // The value of a state file line.
    std::string state(const std::string &key) const {
        const std::string text = "\n" + sim_chip_state(&chip);
        const size_t start = text.find("\n" + key + " ");
        if (start == std::string::npos) {
            return "(no " + key + ")";
        }
        const size_t value = start + key.size() + 2;
        return text.substr(value, text.find('\n', value) - value);
    }

    int64_t now_us = 0; // the host's clock, as run_us moves it
};

// Sends data lines of `data` after a successful "W", 20 lines to a checksum,
// and returns the chip's answers to the checksum lines. `resend` says what to
// do on RESEND: send the block again (true) or go on (false).
inline std::vector<std::string> send_blocks(test_chip *t, const bytes &data, bool resend = true,
                                            int max_resends = 5) {
    const uint64_t before = t->chip.anomalies.count;
    std::vector<std::string> answers;
    size_t block_start = 0;
    int resends = 0;
    while (block_start < data.size()) {
        const std::string block = as_text(data, block_start, 900);
        for (const std::string &line : isp_data_lines(block, isp_sender::programmer)) {
            EXPECT_EQ(t->send(line + "\r\n"), "") << "answer to a data line";
        }
        std::string answer = t->send(isp_checksum(block) + "\r\n");
        answers.push_back(answer);
        if (answer == "RESEND\r\n" && resend && resends++ < max_resends) {
            continue;
        }
        block_start += block.size();
    }
    EXPECT_EQ(t->chip.anomalies.count, before) << t->anomalies();
    return answers;
}

// Reads an "R" answer block by block, answering each checksum with OK when it
// matches and RESEND when not (at most `max_resends` times). Returns the data;
// `resends` counts the RESENDs.
inline bytes receive_blocks(test_chip *t, const std::string &first, size_t count,
                            int *resends = nullptr, int max_resends = 5) {
    const uint64_t before = t->chip.anomalies.count;
    bytes data;
    std::vector<std::string> lines = lines_of(first);
    size_t at = 0;
    int sent_resends = 0;
    while (data.size() < count) {
        bytes block;
        int line_count = 0;
        while (data.size() + block.size() < count && line_count < 20) {
            if (at >= lines.size()) {
                ADD_FAILURE() << "the chip's answer ended early";
                return data;
            }
            bytes decoded = decode_line(lines[at++]);
            block.insert(block.end(), decoded.begin(), decoded.end());
            line_count++;
        }
        if (at >= lines.size()) {
            ADD_FAILURE() << "no checksum line";
            return data;
        }
        bool good = lines[at++] == isp_checksum(as_text(block));
        EXPECT_EQ(at, lines.size()) << "lines after the checksum";
        if (good || sent_resends >= max_resends) {
            data.insert(data.end(), block.begin(), block.end());
            std::string next = t->send("OK\r\n");
            lines = lines_of(next);
        } else {
            sent_resends++;
            lines = lines_of(t->send("RESEND\r\n"));
        }
        at = 0;
    }
    if (resends != nullptr) {
        *resends = sent_resends;
    }
    EXPECT_EQ(t->chip.anomalies.count, before) << t->anomalies();
    return data;
}

// The handshake over a device with a chip of the default echo form (B),
// echo off at the end.
inline void peer_synchronize(int fd) {
    ASSERT_TRUE(peer_write(fd, "?"));
    ASSERT_EQ(peer_line(fd), "Synchronized\r\n");
    ASSERT_TRUE(peer_write(fd, "Synchronized\r\n"));
    ASSERT_EQ(peer_line(fd), "Synchronized\rOK\r\n");
    ASSERT_TRUE(peer_write(fd, "10000\r\n"));
    ASSERT_EQ(peer_line(fd), "10000\rOK\r\n");
    ASSERT_TRUE(peer_write(fd, "A 0\r\n"));
    ASSERT_EQ(peer_line(fd), "A 0\r0\r\n");
}

} // namespace simtest
