// What the simulated boot ROM sends: its lines with the chip's line end, and
// the answers that a fault garbles, floods with XOFF, lengthens or cuts off.
#pragma once

#include <cstdint>
#include <string>

#include "sim/sim_chip.h"

// Appends `bytes` to the output, after `delay_us` of busy time.
void sim_emit(sim_output *output, const std::string &bytes, uint32_t delay_us = 0);
// A line the chip sends, with the chip's line end.
std::string sim_line_of(const sim_chip *chip, const std::string &text);
// A received line for a message: at most 40 characters, and the bytes that
// are not printable as \xNN.
std::string sim_shown(const std::string &text);
// The chip stops answering, for `reason`.
void sim_crash(sim_chip *chip, const std::string &reason);
// Applies a fault that ends the conversation; true when it did.
bool sim_fault_stops(sim_chip *chip, const sim_fault *fault, sim_output *output);
// Sends an answer line (`text` without its line end), or what a garbage or
// long fault puts in its place; fault_action -1 for none.
void sim_answer(sim_chip *chip, int fault_action, const std::string &text, sim_output *output,
                uint32_t delay_us = 0);
// The fault's action, or -1 for no fault.
int sim_fault_action(const sim_fault *fault);
