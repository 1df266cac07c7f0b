/*
 * Moves memory contents in checksummed blocks, as a state machine driven by the lines the host
 * sends. For a write, a block begins by drawing its fault, its data lines go straight into RAM,
 * and the checksum line either accepts the block or rewinds to its start. For a read, a whole
 * block and its sum go out, and the host's answer decides whether the next block, the same block
 * or the command phase follows. In both directions `accepted` counts the confirmed bytes, and
 * `chip->phase` says which kind of line is due.
 */
#include "sim/sim_transfer.h"

#include "sim/sim_command_line.h"
#include "sim/sim_reply.h"
#include "sim/sim_uu.h"
#include "sim/sim_witness.h"

void sim_transfer_start_write_block(sim_chip *chip, sim_output *output) {
    sim_write_transfer *w = &chip->write;
    w->lines = 0;
    w->sum = 0;
    w->sent_sum = 0;
    w->damage = false;
    w->damaged = false;
    w->damage_char = 0;
    w->answer_fault = -1;
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_WDATA, 0);
    if (sim_fault_stops(chip, fault, output) || fault == nullptr) {
        return;
    }
    if (fault->action == SIM_FAULT_DAMAGE) {
        uint32_t remaining = w->count - w->received;
        // Rounded up to the lines this block will really have, so that the line picked below does
        // arrive. With 45-byte lines and 100 bytes left that is (100 + 44) / 45 = 3, and
        // damage_line is 0, 1 or 2.
        uint32_t expected = (remaining + LPC_UU_LINE_BYTES - 1) / LPC_UU_LINE_BYTES;
        if (expected > LPC_UU_BLOCK_LINES) {
            expected = LPC_UU_BLOCK_LINES;
        }
        w->damage = true;
        w->damage_line = sim_faults_random(&chip->faults) % expected;
        w->damage_pick = sim_faults_random(&chip->faults);
    } else {
        // Other faults wait for the checksum line and are applied to its OK or RESEND.
        w->answer_fault = fault->action;
    }
}

char sim_transfer_damage_incoming(sim_chip *chip, char c) {
    sim_write_transfer *w = &chip->write;
    // Testing for lines before the chosen one, not for lines other than it, lets a later line take
    // the damage when the chosen one had no character to alter.
    if (!w->damage || w->damaged || w->lines < w->damage_line) {
        return c;
    }
    // The line so far does not hold `c` yet, so its length is the position of `c`; position 0 is
    // the character that gives the line's byte count.
    size_t position = chip->line.size();
    if (position == 0) {
        uint32_t count = sim_uu_value(c);
        uint32_t remaining = w->count - w->received;
        count = count > LPC_UU_LINE_BYTES ? LPC_UU_LINE_BYTES : count;
        count = count > remaining ? remaining : count;
        // Only characters whose six bits all fall in data bytes change the data.
        uint32_t whole_chars = count * 8 / 6;
        // Four bytes are 32 bits, which fill five characters; the sixth is partly padding, so the
        // pick falls on 1 to 5. A result of 0 means that the line has nothing to alter.
        w->damage_char = whole_chars == 0 ? 0 : 1 + w->damage_pick % whole_chars;
        return c;
    }
    if (w->damage_char != 0 && position == w->damage_char) {
        w->damaged = true;
        // Flipping one data bit changes one decoded byte by a power of two, so the host's sum can
        // no longer match.
        return sim_uu_char(sim_uu_value(c) ^ 1);
    }
    return c;
}

void sim_transfer_write_data_line(sim_chip *chip, const std::string &text) {
    sim_write_transfer *w = &chip->write;
    sim_witness_data_line(chip, chip->line_as_sent);
    uint8_t bytes[LPC_UU_LINE_BYTES];
    size_t count = sim_uu_decode_line(text, w->count - w->received, bytes);
    for (size_t i = 0; i < count; i++) {
        uint32_t address = w->address + w->received + static_cast<uint32_t>(i);
        // Tested for each byte, so the bytes before the first one that the ROM owns are already in
        // RAM when the chip crashes.
        if (chip->config.ram_guard && sim_memory_rom_owned(&chip->memory, address)) {
            sim_crash(chip, "W overwrote the boot ROM's RAM at " + sim_hex(address));
            return;
        }
        chip->memory.ram[address - LPC_RAM_BASE] = bytes[i];
        w->sum += bytes[i];
    }
    w->received += static_cast<uint32_t>(count);
    w->lines++;
    // A block ends at its full number of lines or with the last byte of the transfer, so the last
    // block may be shorter.
    if (w->lines == LPC_UU_BLOCK_LINES || w->received == w->count) {
        chip->phase = SIM_PHASE_W_CHECKSUM;
    }
}

void sim_transfer_write_checksum_line(sim_chip *chip, const std::string &text, sim_output *output) {
    sim_write_transfer *w = &chip->write;
    uint32_t value = 0;
    // A line that overflowed is refused even if the part that was kept reads as a number.
    bool number = sim_parse_number(text, &value) && !chip->line_overflow;
    sim_witness_checksum_line(chip, text, number, value);
    // A damage that found no character to alter still spoils the block.
    bool match = number && value == w->sum && w->damage == w->damaged;
    sim_answer(chip, w->answer_fault, match ? "OK" : "RESEND", output);
    if (!match) {
        // Going back to the accepted count makes the lines sent again land on the same addresses.
        w->received = w->accepted;
    } else {
        w->accepted = w->received;
        if (w->accepted == w->count) {
            chip->phase = SIM_PHASE_COMMAND;
            return;
        }
    }
    chip->phase = SIM_PHASE_W_DATA;
    // A repeated block starts here too, with a sum of 0 and a new draw of faults. It needs
    // `received` to be settled first, as the expected lines are counted from it.
    sim_transfer_start_write_block(chip, output);
}

// Needs `accepted` to be below `count`, so that the block has at least one line.
void sim_transfer_send_read_block(sim_chip *chip, sim_output *output) {
    sim_read_transfer *r = &chip->read;
    uint32_t remaining = r->count - r->accepted;
    r->block = remaining < LPC_UU_BLOCK_BYTES ? remaining : LPC_UU_BLOCK_BYTES;
    std::vector<std::string> lines;
    uint32_t sum = 0;
    for (uint32_t offset = 0; offset < r->block; offset += LPC_UU_LINE_BYTES) {
        uint8_t bytes[LPC_UU_LINE_BYTES];
        uint32_t count = r->block - offset;
        count = count > LPC_UU_LINE_BYTES ? LPC_UU_LINE_BYTES : count;
        for (uint32_t i = 0; i < count; i++) {
            bytes[i] = sim_memory_read(&chip->memory, r->address + r->accepted + offset + i);
            // Summed from memory before any damage is done, so the host finds that a damaged line
            // does not fit the checksum.
            sum += bytes[i];
        }
        lines.push_back(sim_uu_encode_line(bytes, count));
    }
    chip->phase = SIM_PHASE_R_ANSWER;
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_RDATA, 0);
    // Faults other than damage strike half way: of 20 lines, ten have gone out before the fault
    // applies. If it stops the chip there, neither the remaining lines nor the checksum follow.
    size_t middle = lines.size() / 2;
    if (fault != nullptr && fault->action == SIM_FAULT_DAMAGE) {
        std::string &line = lines[sim_faults_random(&chip->faults) % lines.size()];
        uint32_t whole_chars = sim_uu_value(line[0]) * 8 / 6;
        // Skips the length character and stays within characters made up wholly of data bits: 45
        // bytes give positions 1 to 60.
        size_t position = 1 + sim_faults_random(&chip->faults) % whole_chars;
        line[position] = sim_uu_char(sim_uu_value(line[position]) ^ 1);
    }
    for (size_t i = 0; i < lines.size(); i++) {
        if (i == middle && sim_fault_stops(chip, fault, output)) {
            return;
        }
        sim_answer(chip, i == middle ? sim_fault_action(fault) : -1, lines[i], output);
    }
    sim_emit(output, sim_line_of(chip, std::to_string(sum)));
}

void sim_transfer_read_answer_line(sim_chip *chip, const std::string &text, sim_output *output) {
    sim_read_transfer *r = &chip->read;
    if (text == "OK") {
        // Only OK moves the count on. RESEND leaves it alone, so the same addresses are read and
        // sent again.
        r->accepted += r->block;
        if (r->accepted < r->count) {
            sim_transfer_send_read_block(chip, output);
            return;
        }
    } else if (text == "RESEND") {
        sim_transfer_send_read_block(chip, output);
        return;
    } else {
        // Anything else ends the transfer.
        sim_note_in_transfer(chip, text, "an R", SIM_ANOMALY_IN_TRANSFER,
                             "'" + sim_shown(text) +
                                 "' in the middle of an R transfer, where OK or "
                                 "RESEND was due");
    }
    chip->phase = SIM_PHASE_COMMAND;
}
