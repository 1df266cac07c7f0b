// Helpers for the simulated chip's tests: a chip driven in memory, an ISP
// peer with its own uuencoding (written apart from the chip's, so that each
// checks the other), a pseudo-terminal peer and a lorva_sim process.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "sim/sim_chip.h"

namespace simtest {

using bytes = std::vector<uint8_t>;

// ---- The peer's uuencoding: a bit accumulator, blanks for zero values.

inline std::string encode_line(const uint8_t *data, size_t count) {
    std::string line(1, static_cast<char>(' ' + count));
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < count; i++) {
        accumulator = (accumulator << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            line += static_cast<char>(' ' + ((accumulator >> bits) & 0x3F));
        }
    }
    if (bits > 0) {
        line += static_cast<char>(' ' + ((accumulator << (6 - bits)) & 0x3F));
    }
    return line;
}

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

inline uint32_t byte_sum(const uint8_t *data, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; i++) {
        sum += data[i];
    }
    return sum;
}

inline bytes pattern(size_t count, uint32_t seed = 7) {
    bytes data(count);
    for (size_t i = 0; i < count; i++) {
        seed = seed * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(seed >> 16);
    }
    return data;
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

    // The handshake as a host does it, with echo turned off at the end.
    void synchronize() {
        ASSERT_EQ(send("?"), "Synchronized\r\n");
        ASSERT_EQ(send("Synchronized\r\n"), "Synchronized\r\nOK\r\n");
        ASSERT_EQ(send("10000\r\n"), "10000\r\nOK\r\n");
        ASSERT_EQ(send("A 0\r\n"), "A 0\r\n0\r\n");
    }

    void isp() {
        power_on();
        synchronize();
    }

    std::string command(const std::string &line) { return send(line + "\r\n"); }

    void put_flash_word(uint32_t offset, uint32_t word) {
        for (int k = 0; k < 4; k++) {
            chip.memory.flash[offset + k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }

    // Makes the vector table valid: the first eight words sum to 0.
    void make_code_valid() {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 7; i++) {
            put_flash_word(4 * i, 0x10001000 + i);
            sum += 0x10001000 + i;
        }
        put_flash_word(28, 0u - sum);
    }
};

// Sends data lines of `data` after a successful "W", 20 lines to a checksum,
// and returns the chip's answers to the checksum lines. `resend` says what to
// do on RESEND: send the block again (true) or go on (false).
inline std::vector<std::string> send_blocks(test_chip *t, const bytes &data, bool resend = true,
                                            int max_resends = 5) {
    std::vector<std::string> answers;
    size_t block_start = 0;
    int resends = 0;
    while (block_start < data.size()) {
        size_t offset = block_start;
        int lines = 0;
        while (offset < data.size() && lines < 20) {
            size_t count = std::min<size_t>(45, data.size() - offset);
            std::string reply = t->send(encode_line(&data[offset], count) + "\r\n");
            EXPECT_EQ(reply, "") << "answer to a data line";
            offset += count;
            lines++;
        }
        uint32_t sum = byte_sum(&data[block_start], offset - block_start);
        std::string answer = t->send(std::to_string(sum) + "\r\n");
        answers.push_back(answer);
        if (answer == "RESEND\r\n" && resend && resends++ < max_resends) {
            continue;
        }
        block_start = offset;
    }
    return answers;
}

// Reads an "R" answer block by block, answering each checksum with OK when it
// matches and RESEND when not (at most `max_resends` times). Returns the data;
// `resends` counts the RESENDs.
inline bytes receive_blocks(test_chip *t, const std::string &first, size_t count,
                            int *resends = nullptr, int max_resends = 5) {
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
        uint32_t checksum = static_cast<uint32_t>(std::stoul(lines[at++]));
        EXPECT_EQ(at, lines.size()) << "lines after the checksum";
        bool good = checksum == byte_sum(block.data(), block.size());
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
    return data;
}

// ---- A peer on a pseudo-terminal.

inline speed_t speed_of(int baud) {
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 57600:
        return B57600;
    case 230400:
        return B230400;
    default:
        return B115200;
    }
}

// Opens the device as a serial program does: raw, the given rate, stale input
// flushed. Returns the descriptor or -1.
inline int peer_open(const std::string &path, int baud = 115200) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios settings;
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    cfsetspeed(&settings, speed_of(baud));
    tcsetattr(fd, TCSANOW, &settings);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

inline bool peer_write(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Reads until `count` bytes came or `timeout_ms` passed since the call.
inline std::string peer_read(int fd, size_t count, int timeout_ms = 5000) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (text.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            break;
        }
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t got = read(fd, buffer, std::min(sizeof buffer, count - text.size()));
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Reads one line up to its line feed; empty after the time-out.
inline std::string peer_line(int fd, int timeout_ms = 5000) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.empty() || line.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return "";
        }
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char c;
        if (read(fd, &c, 1) != 1) {
            return "";
        }
        line += c;
    }
    return line;
}

// Whether nothing at all arrives within `ms`.
inline bool peer_silent(int fd, int ms) {
    return peer_read(fd, 1, ms).empty();
}

// The handshake over a device, echo off at the end.
inline void peer_synchronize(int fd) {
    ASSERT_TRUE(peer_write(fd, "?"));
    ASSERT_EQ(peer_line(fd), "Synchronized\r\n");
    ASSERT_TRUE(peer_write(fd, "Synchronized\r\n"));
    ASSERT_EQ(peer_line(fd), "Synchronized\r\n");
    ASSERT_EQ(peer_line(fd), "OK\r\n");
    ASSERT_TRUE(peer_write(fd, "10000\r\n"));
    ASSERT_EQ(peer_line(fd), "10000\r\n");
    ASSERT_EQ(peer_line(fd), "OK\r\n");
    ASSERT_TRUE(peer_write(fd, "A 0\r\n"));
    ASSERT_EQ(peer_line(fd), "A 0\r\n");
    ASSERT_EQ(peer_line(fd), "0\r\n");
}

// ---- The lorva_sim program.

struct sim_process {
    pid_t pid = -1;
    int out = -1;      // its standard output
    std::string first; // the first line it printed, without the line feed
};

// Starts `program` with `args`, its standard output (and its standard error
// when `err` is not -1) on the given descriptors. Returns the process id.
inline pid_t spawn(const char *program, const std::vector<std::string> &args, int out, int err) {
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        if (err >= 0) {
            dup2(err, 2);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program));
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    return pid;
}

// Starts build/sim/lorva_sim with `args` and reads its first line.
inline bool sim_process_start(sim_process *process, const std::vector<std::string> &args,
                              const char *program = LORVA_BINARY_DIR "/sim/lorva_sim") {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return false;
    }
    process->pid = spawn(program, args, pipe_fds[1], -1);
    close(pipe_fds[1]);
    process->out = pipe_fds[0];
    std::string line = peer_line(process->out, 10000);
    if (line.empty()) {
        return false;
    }
    process->first = line.substr(0, line.size() - 1);
    return true;
}

// Waits up to `timeout_ms` for the process to end; returns its exit status,
// or -1 (and kills it) when it did not end.
inline int sim_process_wait(sim_process *process, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (waitpid(process->pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(process->pid, SIGKILL);
            waitpid(process->pid, &status, 0);
            process->pid = -1;
            return -1;
        }
        usleep(10000);
    }
    process->pid = -1;
    if (process->out >= 0) {
        close(process->out);
        process->out = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends SIGTERM and waits; returns the exit status.
inline int sim_process_stop(sim_process *process, int signal_number = SIGTERM) {
    if (process->pid <= 0) {
        return -1;
    }
    kill(process->pid, signal_number);
    return sim_process_wait(process);
}

// Runs lorva_sim to its end (for --help and refused options), with a hang
// guard; returns its exit status and what it printed.
inline int sim_program_run(const std::vector<std::string> &args, std::string *out,
                           std::string *err) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        return -1;
    }
    sim_process process;
    process.pid = spawn(LORVA_BINARY_DIR "/sim/lorva_sim", args, out_pipe[1], err_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    *out = peer_read(out_pipe[0], 1 << 20, 10000);
    *err = peer_read(err_pipe[0], 1 << 20, 1000);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return sim_process_wait(&process);
}

// Connects to the control socket at `path`; returns the descriptor or -1.
inline int connect_control(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- Files.

inline std::string temporary_directory() {
    std::string pattern = testing::TempDir() + "lorva_sim_XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

inline bytes file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string file_text(const std::string &path) {
    bytes data = file_bytes(path);
    return std::string(data.begin(), data.end());
}

inline void write_file(const std::string &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

} // namespace simtest
