// The witness: what a host does that a real boot ROM would punish, recorded
// as anomalies in the chip's state for the tests to check.
#pragma once

#include <cstdint>
#include <string>

#include "sim/sim_chip.h"

void sim_note(sim_chip *chip, sim_anomaly_kind kind, const std::string &text);
// A line received where transfer data was due: a command that the host sent
// too early (an in-transfer anomaly), or a line that is neither (`kind`, with
// `problem` as its text).
void sim_note_in_transfer(sim_chip *chip, const std::string &text, const char *transfer,
                          sim_anomaly_kind kind, const std::string &problem);
// A "W" data line as the host sent it: its length against its characters,
// and its bytes into the sum that the block's checksum line must match.
void sim_witness_data_line(sim_chip *chip, const std::string &sent);
// A "W" checksum line: a number (`number`, its `value`) equal to the sum of
// the bytes the host sent in the block.
void sim_witness_checksum_line(sim_chip *chip, const std::string &text, bool number,
                               uint32_t value);
// Bytes at another rate than the handshake's, once at each change to such a
// rate.
void sim_witness_rate(sim_chip *chip);
