#include "sim/sim_host.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sim/sim_control.h"
#include "sim/sim_control_socket.h"
#include "sim/sim_files.h"
#include "sim/sim_pty.h"

namespace {

constexpr size_t INPUT_LIMIT = 64 * 1024;
constexpr size_t OUTPUT_LIMIT = 1024 * 1024;
constexpr int64_t MIN_WAIT_US = 1000;
constexpr int64_t STATE_REFRESH_US = 100000;

int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The chip's time now: the wall clock's, or in virtual time the wall clock's
// steps since the last reading, each cut to the wait the loop asked for and
// SIM_VIRTUAL_STEP_US more. Only a wait for an event alone (nothing due) may
// pass whole: nothing happens on the chip meanwhile.
int64_t chip_now(sim_host *host) {
    const int64_t wall = now_us();
    if (!host->config.virtual_time) {
        return wall;
    }
    if (host->clock_wall_us == 0) {
        host->clock_us = wall;
    } else {
        int64_t step = std::max<int64_t>(wall - host->clock_wall_us, 0);
        if (host->clock_wait_us >= 0) {
            step = std::min(step, host->clock_wait_us + SIM_VIRTUAL_STEP_US);
        }
        host->clock_us += step;
    }
    host->clock_wall_us = wall;
    return host->clock_us;
}

int64_t host_byte_time_us(sim_host *host) {
    return sim_byte_time_us(sim_pty_baud(host));
}

// Queues what the chip sent at time `now`: each chunk goes out when the
// transmitter is free and the chip's busy time before it has passed.
void queue_output(sim_host *host, const sim_output *output, int64_t now) {
    int64_t byte_us = host->config.fast ? 0 : host_byte_time_us(host);
    for (const sim_chunk &chunk : output->chunks) {
        int64_t delay = host->config.fast ? 0 : chunk.delay_us;
        int64_t start = std::max(now, host->tx_end_us) + delay;
        host->output.push_back({start, byte_us, chunk.bytes});
        host->output_bytes += chunk.bytes.size();
        host->tx_end_us = start + byte_us * static_cast<int64_t>(chunk.bytes.size());
    }
    if (output->hangup) {
        host->hangup = true;
        host->input.clear();
        host->admitted = 0;
        host->chip.receive.waiting = 0;
    }
}

void report(const std::string &message) {
    std::fprintf(stderr, "lorva_sim: %s\n", message.c_str());
}

// The state without the count of instructions, which changes all the time
// while code runs.
std::string lasting_state(const std::string &state) {
    size_t start = state.find("\ncpu_instructions ");
    return start == std::string::npos
               ? state
               : state.substr(0, start) + state.substr(state.find('\n', start + 1));
}

// Writes the state file and the flash file when they changed; a change of the
// instruction count alone at most every STATE_REFRESH_US. Returns 0, or -1
// with a message.
int persist(sim_host *host, bool final, std::string *error) {
    int result = 0;
    std::string state = sim_chip_state(&host->chip);
    int64_t now = now_us();
    bool changed =
        lasting_state(state) != lasting_state(host->written_state) ||
        (state != host->written_state && now - host->state_written_us >= STATE_REFRESH_US);
    if (!host->config.state_file.empty() && (changed || final)) {
        host->state_written_us = now;
        if (sim_file_replace(host->config.state_file, state.data(), state.size(), error) != 0) {
            result = -1;
        }
        host->written_state = state;
    }
    if (!host->config.flash_file.empty() &&
        (host->chip.flash_changes != host->saved_flash_changes || final)) {
        const std::vector<uint8_t> &flash = host->chip.memory.flash;
        std::string flash_error;
        if (sim_file_replace(host->config.flash_file, flash.data(), flash.size(), &flash_error) !=
            0) {
            *error = flash_error;
            result = -1;
        }
    }
    host->saved_flash_changes = host->chip.flash_changes;
    return result;
}

// ---- The chip's receive buffer and flow control (see sim_uart_buffer.h).

// XOFF and XON go out at once, ahead of what the chip has queued.
void send_urgent(sim_host *host, char signal) {
    if (signal != 0) {
        host->urgent += signal;
    }
}

// A program that set IXON on the device stands for an adapter that honours
// XOFF itself: it sends the byte on the wire and one more, then holds the
// rest until XON.
void hold_after_xoff(sim_host *host, int64_t xoff_at) {
    termios settings;
    if (tcgetattr(host->slave, &settings) != 0 || (settings.c_iflag & IXON) == 0) {
        return;
    }
    host->rx_end_us = xoff_at;
    for (size_t i = host->admitted; i < host->input.size(); i++) {
        sim_host_byte &entry = host->input[i];
        if (entry.at_us > xoff_at + 2 * sim_byte_time_us(entry.baud)) {
            entry.at_us = SIM_HOST_HELD;
        } else {
            host->rx_end_us = entry.at_us;
        }
    }
}

// XON at `xon_at`: held bytes go on the wire again.
void release_held(sim_host *host, int64_t xon_at) {
    int64_t wire = std::max(xon_at, host->rx_end_us);
    for (sim_host_byte &entry : host->input) {
        if (entry.at_us == SIM_HOST_HELD) {
            wire += sim_byte_time_us(entry.baud);
            entry.at_us = wire;
            host->rx_end_us = wire;
        }
    }
}

// A program that set IXANY as well lets any byte from the chip end the hold,
// as the kernel does: the chip's bytes other than XON and XOFF that just went
// out at `at` release what is held.
void release_on_any_byte(sim_host *host, const std::string &bytes, int64_t at) {
    if (host->input.empty() || host->input.back().at_us != SIM_HOST_HELD ||
        bytes.find_first_not_of(std::string{LPC_XON, LPC_XOFF}) == std::string::npos) {
        return;
    }
    termios settings;
    if (tcgetattr(host->slave, &settings) == 0 && (settings.c_iflag & IXANY) != 0) {
        release_held(host, at);
    }
}

// Lets every byte that has arrived by `until` into the receive buffer, or
// loses it there when the buffer is full.
void admit_until(sim_host *host, int64_t until) {
    sim_uart_buffer *buffer = &host->chip.receive;
    const sim_uart_buffer_config *config = &host->config.chip.receive;
    while (host->admitted < host->input.size() && host->input[host->admitted].at_us <= until) {
        int64_t at = host->input[host->admitted].at_us;
        char signal = 0;
        if (!sim_uart_buffer_arrive(buffer, config, &signal)) {
            host->input.erase(host->input.begin() + static_cast<long>(host->admitted));
            if (buffer->lost_since_xoff == 1) {
                sim_anomaly_record(&host->chip.anomalies, SIM_ANOMALY_OVERRUN,
                                   "bytes lost to a full receive buffer, " +
                                       std::to_string(buffer->since_xoff) + " bytes after XOFF");
            }
            continue;
        }
        host->admitted++;
        if (signal != 0) {
            send_urgent(host, signal);
            hold_after_xoff(host, at);
        }
    }
}

// The chip takes the oldest byte of its receive buffer at `at`.
sim_host_byte take_byte(sim_host *host, int64_t at) {
    admit_until(host, at);
    sim_host_byte entry = host->input.front();
    host->input.pop_front();
    host->admitted--;
    char signal = 0;
    sim_uart_buffer_take(&host->chip.receive, &host->config.chip.receive, &signal);
    if (signal != 0) {
        send_urgent(host, signal);
        release_held(host, at);
    }
    return entry;
}

// ---- The wire.

// Writes every byte that the wire has delivered by `now`.
void pump_output(sim_host *host, int64_t now) {
    if (!host->urgent.empty() && !host->blocked) {
        ssize_t wrote = write(host->master, host->urgent.data(), host->urgent.size());
        if (wrote > 0) {
            host->urgent.erase(0, static_cast<size_t>(wrote));
        } else if (wrote < 0 && errno == EAGAIN) {
            host->blocked = true;
        } else if (wrote < 0 && errno != EINTR) {
            host->urgent.clear();
        }
    }
    while (!host->output.empty() && !host->blocked) {
        sim_host_chunk &chunk = host->output.front();
        size_t due = chunk.bytes.size();
        if (chunk.byte_us > 0) {
            int64_t delivered = now < chunk.start_us ? 0 : (now - chunk.start_us) / chunk.byte_us;
            due = std::min(due, static_cast<size_t>(delivered));
        }
        if (due > chunk.sent) {
            ssize_t wrote = write(host->master, chunk.bytes.data() + chunk.sent, due - chunk.sent);
            if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
                // Nothing can reach the program: drop what is queued.
                host->output.clear();
                host->output_bytes = 0;
                return;
            }
            if (wrote < 0 || static_cast<size_t>(wrote) < due - chunk.sent) {
                host->blocked = wrote < 0 ? errno == EAGAIN : true;
            }
            if (wrote > 0) {
                release_on_any_byte(
                    host, chunk.bytes.substr(chunk.sent, static_cast<size_t>(wrote)), now);
                chunk.sent += static_cast<size_t>(wrote);
                host->output_bytes -= static_cast<size_t>(wrote);
            }
        }
        if (chunk.sent < chunk.bytes.size()) {
            return;
        }
        host->output.pop_front();
    }
}

// Lets the chip's code run up to `now`, or, while bytes for its line wait
// here, as far as the bytes it has been handed reach.
void run_code(sim_host *host, int64_t now) {
    if (host->hangup) {
        return;
    }
    host->chip.code.more_input = !host->input.empty() && host->input.front().at_us != SIM_HOST_HELD;
    sim_output output;
    sim_chip_advance(&host->chip, now, &output);
    queue_output(host, &output, now);
}

// Whether the line to running code takes the next byte that waits: one at
// another rate only once the bytes before it are through (the line carries
// them one after another), none that an adapter holds for XOFF.
bool code_takes_next(sim_host *host) {
    const sim_host_byte &entry = host->input.front();
    return entry.at_us != SIM_HOST_HELD &&
           (entry.baud == host->chip.line_baud || sim_chip_line_empty(&host->chip));
}

// Running code reads UART0 itself, at the pace of its line: the boot ROM's
// receive buffer and flow control stand aside. The line carries its bytes
// one after another at its rate, so it is handed the bytes that wait as soon
// as it has room for them, and never runs dry between two of the host's
// steps while bytes wait; false when it took none.
bool feed_code(sim_host *host, int64_t now) {
    size_t room = sim_chip_input_room(&host->chip);
    std::string bytes;
    uint32_t baud = 0;
    while (!host->input.empty() && bytes.size() < room) {
        const sim_host_byte &entry = host->input.front();
        if (bytes.empty() ? !code_takes_next(host) : entry.baud != baud) {
            break;
        }
        baud = entry.baud;
        bytes += entry.byte;
        host->input.pop_front();
        host->admitted -= host->admitted > 0 ? 1 : 0;
    }
    if (bytes.empty()) {
        return false;
    }
    sim_output output;
    sim_chip_line_rate(&host->chip, baud);
    sim_chip_receive(&host->chip, bytes.data(), bytes.size(), &output);
    queue_output(host, &output, now);
    return true;
}

// Hands the chip what has arrived. The boot ROM is single-threaded: it takes
// the next byte only once it has sent everything before, so a byte is
// processed at its arrival or when the transmitter is free, whichever is later.
void feed_input(sim_host *host, int64_t now) {
    while (!host->input.empty() && !host->hangup && host->output_bytes < OUTPUT_LIMIT) {
        sim_output output;
        int64_t at = now;
        if (host->chip.mode == SIM_MODE_RUNNING) {
            if (!feed_code(host, now)) {
                return; // the rest waits here, and the device is read no further
            }
            continue;
        }
        if (host->config.fast) {
            // Every byte at once, in runs sent at the same rate.
            uint32_t baud = host->input.front().baud;
            std::string bytes;
            while (!host->input.empty() && host->input.front().baud == baud) {
                bytes += host->input.front().byte;
                host->input.pop_front();
            }
            sim_chip_line_rate(&host->chip, baud);
            sim_chip_receive(&host->chip, bytes.data(), bytes.size(), &output);
        } else {
            at = std::max(host->input.front().at_us, host->tx_end_us);
            if (at > now) {
                break;
            }
            sim_host_byte entry = take_byte(host, at);
            sim_chip_line_rate(&host->chip, entry.baud);
            sim_chip_receive(&host->chip, &entry.byte, 1, &output);
        }
        queue_output(host, &output, at);
        // Code that the byte started ("G") runs from then on: its clock
        // starts at the byte's time, however late the host's next step comes.
        if (host->chip.mode == SIM_MODE_RUNNING && host->chip.code.anchor_us < 0) {
            run_code(host, at);
        }
    }
    if (!host->config.fast) {
        admit_until(host, now);
    }
}

int read_device(sim_host *host, int64_t now, std::string *error) {
    char buffer[4096];
    ssize_t got = read(host->master, buffer, sizeof buffer);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return 0;
        }
        *error = sim_system_failure("cannot read the pseudo-terminal");
        return -1;
    }
    uint32_t baud = sim_pty_baud(host);
    int64_t byte_us = host->config.fast ? 0 : sim_byte_time_us(baud);
    for (ssize_t i = 0; i < got; i++) {
        // Behind bytes held for XOFF, a byte waits with them.
        if (!host->input.empty() && host->input.back().at_us == SIM_HOST_HELD) {
            host->input.push_back({SIM_HOST_HELD, buffer[i], baud});
            continue;
        }
        host->rx_end_us = std::max(host->rx_end_us, now) + byte_us;
        host->input.push_back({host->rx_end_us, buffer[i], baud});
    }
    return 0;
}

// Microseconds until something is due, or -1 when only an event can wake us.
// Paced traffic is handled in steps of at least a millisecond.
int64_t next_wait(sim_host *host, int64_t now) {
    int64_t due = -1;
    if (!host->urgent.empty() && !host->blocked) {
        return 0;
    }
    if (!host->output.empty() && !host->blocked) {
        const sim_host_chunk &chunk = host->output.front();
        due = chunk.start_us + chunk.byte_us * static_cast<int64_t>(chunk.sent + 1);
    }
    bool running = host->chip.mode == SIM_MODE_RUNNING;
    if (!host->input.empty() && !host->hangup && host->output_bytes < OUTPUT_LIMIT &&
        sim_chip_input_room(&host->chip) > 0) {
        int64_t at = host->config.fast ? now
                     : running         ? (code_takes_next(host) ? now : SIM_HOST_HELD)
                                       : std::max(host->input.front().at_us, host->tx_end_us);
        if (at != SIM_HOST_HELD) {
            due = due < 0 ? at : std::min(due, at);
        }
    }
    int64_t code_due = sim_chip_next_us(&host->chip);
    if (code_due >= 0) {
        due = due < 0 ? code_due : std::min(due, code_due);
    }
    // With flow control, bytes enter the receive buffer as they arrive, so
    // that XOFF goes out and a full buffer loses bytes on time.
    if (host->config.chip.receive.xon_xoff && !host->config.fast &&
        host->admitted < host->input.size()) {
        int64_t at = host->input[host->admitted].at_us;
        if (at != SIM_HOST_HELD) {
            due = due < 0 ? at : std::min(due, at);
        }
    }
    if (due < 0) {
        return -1;
    }
    return due <= now ? 0 : std::max<int64_t>(due - now, MIN_WAIT_US);
}

// Makes the serving loop look again at once; safe in a signal handler.
void wake_loop(sim_host *host) {
    if (host->wake[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(host->wake[1], &byte, 1);
        (void)ignored;
    }
}

} // namespace

int sim_host_open(sim_host *host, const sim_config *config, std::string *error) {
    host->config = *config;
    host->config.chip.pins_driven = !config->control_path.empty();
    sim_chip_init(&host->chip, &host->config.chip);
    if (!config->flash_file.empty() &&
        sim_file_load_flash(config->flash_file, &host->chip.memory.flash, error) != 0) {
        return -1;
    }
    host->files_ready = true;
    if (pipe2(host->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = sim_system_failure("cannot create a pipe");
        return -1;
    }
    if (sim_pty_open(host, error) != 0) {
        return -1;
    }
    if (!config->link_path.empty() && sim_pty_make_link(host, error) != 0) {
        return -1;
    }
    if (!config->control_path.empty() && sim_control_socket_open(host, error) != 0) {
        return -1;
    }
    sim_output output;
    sim_chip_power_on(&host->chip, &output);
    queue_output(host, &output, chip_now(host));
    host->saved_flash_changes = host->chip.flash_changes;
    return persist(host, true, error);
}

int sim_host_run(sim_host *host, std::string *error) {
    std::unique_lock<std::mutex> lock(host->mutex);
    bool reported = false;
    while (!host->stop_requested) {
        int64_t now = chip_now(host);
        pump_output(host, now);
        run_code(host, now);
        feed_input(host, now);
        // The files show what the chip did before its answer reaches the
        // program, so whoever reads them after the program ends sees it.
        std::string persist_error;
        if (persist(host, false, &persist_error) != 0 && !reported) {
            report(persist_error);
            reported = true;
        }
        pump_output(host, now);
        if (host->hangup && host->output.empty()) {
            lock.unlock();
            sim_pty_wait_for_reader(host->slave);
            lock.lock();
            sim_pty_close(host);
            break;
        }
        std::vector<pollfd> fds;
        fds.push_back({host->wake[0], POLLIN, 0});
        short device_events = host->input.size() < INPUT_LIMIT ? POLLIN : 0;
        if (host->blocked) {
            device_events |= POLLOUT;
        }
        fds.push_back({host->master, device_events, 0});
        if (host->control >= 0) {
            fds.push_back({host->control, POLLIN, 0});
        }
        for (const sim_control_client &client : host->clients) {
            fds.push_back({client.fd, POLLIN, 0});
        }
        int64_t wait = next_wait(host, now);
        host->clock_wait_us = wait;
        timespec timeout{wait / 1'000'000, (wait % 1'000'000) * 1000};
        lock.unlock();
        int ready = ppoll(fds.data(), fds.size(), wait < 0 ? nullptr : &timeout, nullptr);
        lock.lock();
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = sim_system_failure("poll");
            return -1;
        }
        now = chip_now(host);
        host->clock_wait_us = 0;
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(host->wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLOUT) {
            host->blocked = false;
        }
        if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) && read_device(host, now, error) != 0) {
            return -1;
        }
        size_t index = 2;
        if (host->control >= 0) {
            if (fds[index].revents & POLLIN) {
                sim_control_socket_accept(host);
            }
            index++;
        }
        // Clients accepted just now have no entry in fds yet.
        std::vector<size_t> finished;
        for (size_t k = 0; index + k < fds.size(); k++) {
            if (fds[index + k].revents == 0) {
                continue;
            }
            sim_output output;
            if (!sim_control_socket_serve(host, &host->clients[k], &output)) {
                finished.push_back(k);
            }
            queue_output(host, &output, now);
        }
        for (auto k = finished.rbegin(); k != finished.rend(); ++k) {
            close(host->clients[*k].fd);
            host->clients.erase(host->clients.begin() + static_cast<long>(*k));
        }
    }
    return 0;
}

void sim_host_request_stop(sim_host *host) {
    host->stop_requested = true;
    wake_loop(host);
}

int sim_host_close(sim_host *host, std::string *error) {
    int result = 0;
    if (host->files_ready) {
        result = persist(host, true, error);
        host->files_ready = false;
    }
    sim_pty_close(host);
    for (const sim_control_client &client : host->clients) {
        close(client.fd);
    }
    host->clients.clear();
    if (host->control >= 0) {
        close(host->control);
        host->control = -1;
    }
    if (host->control_made) {
        unlink(host->config.control_path.c_str());
        host->control_made = false;
    }
    for (int &fd : host->wake) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    return result;
}

int sim_host_start(sim_host *host, const sim_config *config, std::string *error) {
    if (sim_host_open(host, config, error) != 0) {
        std::string ignored;
        sim_host_close(host, &ignored);
        return -1;
    }
    host->thread = std::thread([host] {
        std::string run_error;
        if (sim_host_run(host, &run_error) != 0) {
            report(run_error);
        }
    });
    return 0;
}

int sim_host_stop(sim_host *host, std::string *error) {
    sim_host_request_stop(host);
    if (host->thread.joinable()) {
        host->thread.join();
    }
    return sim_host_close(host, error);
}

int sim_host_control(sim_host *host, const std::string &line, std::string *reply) {
    int result;
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        sim_output output;
        result = sim_control_line(&host->chip, line, reply, &output);
        queue_output(host, &output, chip_now(host));
    }
    wake_loop(host);
    return result;
}

std::string sim_host_state(sim_host *host) {
    std::lock_guard<std::mutex> lock(host->mutex);
    return sim_chip_state(&host->chip);
}
