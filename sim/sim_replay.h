// lorva_sim --replay: the chip's side of a wire log played on a
// pseudo-terminal. What the host sends is compared, byte by byte, with what
// the log shows the host sending; each burst the log shows the chip sending
// goes out once the host has sent everything the log has before it, and the
// line is as the log has it then (its rate, XON/XOFF). How the bytes were cut
// into bursts, and when they came, do not matter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/wire_log_format.h"

// Something the chip sends, and what must come before it.
struct sim_replay_burst {
    size_t after_host = 0; // the host's bytes the log shows before it
    std::string bytes;
    uint32_t baud = 0;     // the host's rate then
    bool xon_xoff = false; // the host honours XON/XOFF then
    // Something the pseudo-terminal does not show (a flush of the host's
    // input, an open) lies between the host's last step and this burst: it
    // waits as long as the log shows between them (at most a second), so as
    // not to arrive before the flush.
    bool after_unseen = false;
    int64_t gap_us = 0;
    // It comes after the host opened the port and before its next byte: it
    // waits until a host has the device open, since the open flushes.
    bool after_open = false;
    int line = 0; // its first line in the log
};

// Where a stretch of the host's bytes is in the log.
struct sim_replay_sent {
    size_t offset = 0; // of its first byte in sim_replay_plan::host
    int line = 0;
    int64_t us = 0;
};

struct sim_replay_plan {
    std::string host; // everything the log shows the host sending, in order
    std::vector<sim_replay_sent> sent;
    std::vector<sim_replay_burst> bursts;
};

// The plan of a log's events. 0, or -1 with a message when the log shows
// nothing the host sent or received.
int sim_replay_plan_make(const std::vector<wire_event> &events, sim_replay_plan *plan,
                         std::string *error);

// Reads and plans the log at path. 0, or -1 with a message.
int sim_replay_load(const std::string &path, sim_replay_plan *plan, std::string *error);

// What the replay found.
struct sim_replay_outcome {
    bool diverged = false;
    std::string report; // what happened, for the user: the divergence, or a summary
};

// Plays the plan on a new pseudo-terminal, whose path goes to standard output
// first (and to link_path, when not empty). Returns at the first divergence,
// or when stop is set (SIGTERM), after checking that the host did all the log
// shows. 0 with *outcome, or -1 with a message when the device fails.
int sim_replay_run(const sim_replay_plan *plan, const std::string &link_path,
                   const std::atomic<bool> *stop, sim_replay_outcome *outcome, std::string *error);
