// The control channel's language: text lines that drive the simulated chip's
// RESET and ISP (PIO0_1) inputs, as a board's buttons or an adapter's modem
// lines would.
//
//   reset        pulse RESET: the chip restarts and samples the ISP pin
//   reset low    hold RESET low: the chip stops
//   reset high   release RESET: the chip restarts
//   isp low      pull the ISP pin low (ISP entry at the next reset)
//   isp high     release the ISP pin
//   state        report the chip's state (isp, running, crashed, reset,
//                disconnected)
//   gpio         report every GPIO port's pin levels and directions
//   pin PIOn_m   report one pin: its level, direction and number of changes
//   help         list these commands
//
// Every line gets one answer line: "ok", "ok <text>" or "error <text>".
#pragma once

#include <string>

#include "sim/sim_chip.h"

// Runs one control line (without its line end). Returns 0 with the answer in
// `reply`, or -1 with an "error ..." answer; what the chip sends goes to `output`.
int sim_control_line(sim_chip *chip, const std::string &line, std::string *reply,
                     sim_output *output);
