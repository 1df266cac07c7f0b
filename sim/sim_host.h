// Runs the simulated chip on a pseudo-terminal: the host side of the wire.
// It keeps a slave descriptor of its own open (so programs may open and close
// the device as often as they like), paces both directions at the baud rate
// the program set on the device (a real UART at N baud moves N/10 bytes a
// second), holds replies back for the chip's busy times, keeps the flash and
// state files, and serves the optional control socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_chip.h"

struct sim_config {
    sim_chip_config chip;
    std::string flash_file;   // raw flash image, loaded at start and kept up to date
    std::string state_file;   // the chip's state, rewritten on every change
    std::string link_path;    // a symbolic link to the device
    std::string control_path; // the control socket; the ISP pin is then driven from it
    bool fast = false;        // no pacing and no busy times
    // The chip's clock is its own: it follows the wall clock while the
    // serving loop keeps up, and stands still while the machine keeps the
    // loop waiting (see SIM_VIRTUAL_STEP_US).
    bool virtual_time = false;
};

// In virtual time, the most the chip's clock moves on beyond the wait the
// serving loop asked for: a loop that wakes later finds the chip's code, its
// windows and the bytes on the wire where it left them.
constexpr int64_t SIM_VIRTUAL_STEP_US = 1000;

// Bytes on their way to the program; byte k reaches it at
// start_us + (k + 1) * byte_us.
struct sim_host_chunk {
    int64_t start_us;
    int64_t byte_us;
    std::string bytes;
    size_t sent = 0;
};

// A byte from the program: when it has arrived at the chip (the end of its
// time on the wire), and the rate the program sent it at.
struct sim_host_byte {
    int64_t at_us;
    char byte;
    uint32_t baud;
};

// The arrival time of a byte that an adapter honouring XOFF holds back.
constexpr int64_t SIM_HOST_HELD = INT64_MAX;

struct sim_control_client {
    int fd;
    std::string input;
};

struct sim_host {
    sim_config config;
    sim_chip chip;
    std::string slave_path;
    int master = -1;
    int slave = -1; // our own descriptor, keeps the device and its settings alive
    int wake[2] = {-1, -1};
    int control = -1;
    std::vector<sim_control_client> clients;
    std::deque<sim_host_chunk> output;
    size_t output_bytes = 0; // bytes queued in `output`
    // Bytes from the program, in order: the first `admitted` have arrived and
    // wait in the chip's receive buffer, the rest are on the wire or held.
    std::deque<sim_host_byte> input;
    size_t admitted = 0;
    std::string urgent;    // XOFF and XON, which go out ahead of queued output
    int64_t tx_end_us = 0; // when the queued output has gone out
    int64_t rx_end_us = 0; // when the last received byte arrived
    // The chip's clock (virtual_time): its time, the wall clock's when it was
    // last read, and the longest the loop means to wait from then (-1: until
    // an event).
    int64_t clock_us = 0;
    int64_t clock_wall_us = 0;
    int64_t clock_wait_us = -1;
    bool blocked = false;     // the device takes no more bytes for now
    bool hangup = false;      // close the device once the output is out
    bool files_ready = false; // the flash file was loaded: save it
    std::atomic<bool> stop_requested{false};
    std::string written_state;
    int64_t state_written_us = 0;
    uint64_t saved_flash_changes = 0;
    bool link_made = false;
    bool control_made = false;
    std::mutex mutex; // guards everything above while the loop runs in a thread
    std::thread thread;
};

// Sets everything up: the chip (flash loaded, powered on), the device, the
// link, the control socket, the state file. Returns 0, or -1 with a message;
// after -1 call sim_host_close.
int sim_host_open(sim_host *host, const sim_config *config, std::string *error);

// Serves until sim_host_request_stop or a hang-up fault. Returns 0, or -1
// with a message when the device fails.
int sim_host_run(sim_host *host, std::string *error);

// Asks sim_host_run to return; safe in a signal handler.
void sim_host_request_stop(sim_host *host);

// Saves the flash and the state, removes the link and the socket, closes
// everything. Returns 0, or -1 with a message when a file could not be saved.
int sim_host_close(sim_host *host, std::string *error);

// The in-process form: sim_host_open, then sim_host_run in a thread.
int sim_host_start(sim_host *host, const sim_config *config, std::string *error);

// Stops the thread and closes the host. Returns the sim_host_close result.
int sim_host_stop(sim_host *host, std::string *error);

// Runs a control-channel line (see sim_control.h) while the host serves.
int sim_host_control(sim_host *host, const std::string &line, std::string *reply);

// The chip's state text (as in the state file) while the host serves.
std::string sim_host_state(sim_host *host);
