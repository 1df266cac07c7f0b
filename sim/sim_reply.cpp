/*
 * Builds the chip's output as a list of chunks, each with a delay before it, and lets an injected
 * fault alter or end it. sim_fault_stops handles the faults that end the conversation by changing
 * the chip's mode, and returns false for the others. Those act in sim_answer, which picks the line
 * to send and passes it through sim_line_of to sim_emit.
 */
#include "sim/sim_reply.h"

#include <cstdio>

void sim_emit(sim_output *output, const std::string &bytes, uint32_t delay_us) {
    // Without a delay the bytes join the last chunk: "A" after 500 us, then "B" after 0, make one
    // chunk "AB" with delay 500.
    if (delay_us == 0 && !output->chunks.empty()) {
        output->chunks.back().bytes += bytes;
    } else {
        output->chunks.push_back({delay_us, bytes});
    }
}

namespace {

const char *line_end(const sim_chip *chip) {
    static const char *const ends[] = {"\r\n", "\n", "\r", "\n\r"};
    // config.line_end indexes the table directly, so it must be 0 to 3.
    return ends[chip->config.line_end];
}

} // namespace

std::string sim_line_of(const sim_chip *chip, const std::string &text) {
    return text + line_end(chip);
}

std::string sim_shown(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < 40; i++) {
        // Unsigned, so that byte 0xFF prints as \xFF and not sign-extended. The limit of 40 counts
        // input bytes, so the escaped text can be longer.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return text.size() > 40 ? out + "..." : out;
}

void sim_crash(sim_chip *chip, const std::string &reason) {
    chip->mode = SIM_MODE_CRASHED;
    chip->reason = reason;
}

bool sim_fault_stops(sim_chip *chip, const sim_fault *fault, sim_output *output) {
    if (fault == nullptr) {
        return false;
    }
    if (fault->action == SIM_FAULT_STOP) {
        sim_crash(chip, "stopped answering (fault)");
        return true;
    }
    if (fault->action == SIM_FAULT_HANGUP) {
        chip->mode = SIM_MODE_GONE;
        chip->reason = "device closed (fault)";
        output->hangup = true;
        return true;
    }
    return false;
}

void sim_answer(sim_chip *chip, int fault_action, const std::string &text, sim_output *output,
                uint32_t delay_us) {
    if (fault_action == SIM_FAULT_GARBAGE) {
        sim_emit(output, sim_line_of(chip, sim_faults_garbage(&chip->faults)), delay_us);
    } else if (fault_action == SIM_FAULT_XOFF) {
        // The XOFF goes ahead of the intact answer, in the same chunk.
        sim_emit(output, std::string(1, LPC_XOFF) + sim_line_of(chip, text), delay_us);
    } else if (fault_action == SIM_FAULT_LONG) {
        sim_emit(output, sim_line_of(chip, sim_faults_long_line()), delay_us);
    } else {
        sim_emit(output, sim_line_of(chip, text), delay_us);
    }
}

int sim_fault_action(const sim_fault *fault) {
    return fault == nullptr ? -1 : fault->action;
}
