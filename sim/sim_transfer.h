// The data of the simulated boot ROM's "W" and "R": uuencoded lines in blocks
// of 20 with a checksum line each, and the faults that damage them.
#pragma once

#include <string>

#include "sim/sim_chip.h"

// Decides the faults of the next "W" block before its first byte arrives.
void sim_transfer_start_write_block(sim_chip *chip, sim_output *output);
// Alters one received character of the block's chosen line, so that the
// chip decodes wrong data; other characters pass unchanged.
char sim_transfer_damage_incoming(sim_chip *chip, char c);
// A "W" data line into RAM; after the block's last one a checksum is due.
void sim_transfer_write_data_line(sim_chip *chip, const std::string &text);
// A "W" checksum line, answered "OK" or "RESEND".
void sim_transfer_write_checksum_line(sim_chip *chip, const std::string &text, sim_output *output);
// Sends the "R" block that starts at the accepted count, then its checksum.
void sim_transfer_send_read_block(sim_chip *chip, sim_output *output);
// The host's "OK" or "RESEND" after an "R" block.
void sim_transfer_read_answer_line(sim_chip *chip, const std::string &text, sim_output *output);
