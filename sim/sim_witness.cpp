/*
 * Checks what a host sends during a "W" transfer, and at what rate, and records each mismatch in
 * the chip's anomaly list; nothing is returned to the caller or refused. The data line check adds
 * the decoded bytes to `sent_sum`, and the checksum check compares the host's number with it, so a
 * block's data lines must pass through here before its checksum line. The transfer's counters and
 * the sum's reset are left to the caller.
 */
#include "sim/sim_witness.h"

#include "sim/sim_command_line.h"
#include "sim/sim_reply.h"
#include "sim/sim_uu.h"

void sim_note(sim_chip *chip, sim_anomaly_kind kind, const std::string &text) {
    sim_anomaly_record(&chip->anomalies, kind, text);
}

void sim_note_in_transfer(sim_chip *chip, const std::string &text, const char *transfer,
                          sim_anomaly_kind kind, const std::string &problem) {
    // A line that parses as a command leaves one anomaly, and `kind` and `problem` are dropped.
    if (sim_parses_as_command(text)) {
        sim_note(chip, SIM_ANOMALY_IN_TRANSFER,
                 "'" + sim_shown(text) + "' in the middle of " + transfer + " transfer");
    } else {
        sim_note(chip, kind, problem);
    }
}

namespace {

// Why a "W" data line does not carry what its length character announces, or
// "". The line may end with the character that holds its last bits (the form
// lorva_prog sends) or be padded to whole groups of four characters
// (uuencode's form): the manual does not say which the ROM wants.
std::string data_line_problem(const std::string &text, uint32_t remaining) {
    uint32_t announced = sim_uu_value(text[0]);
    size_t characters = text.size() - 1;
    // For 1 byte, 8 bits need (8 + 5) / 6 = 2 characters and a padded group has 4, so 2 to 4 pass.
    // For 45 bytes both come to 60.
    size_t fewest = (announced * 8 + 5) / 6;
    size_t most = (announced + 2) / 3 * 4;
    std::string counts = "announces " + std::to_string(announced) + " bytes";
    if (announced == 0 || announced > LPC_UU_LINE_BYTES) {
        return counts + ", not 1 to 45";
    }
    if (announced > remaining) {
        return counts + " where " + std::to_string(remaining) + " remain of the transfer";
    }
    if (characters < fewest || characters > most) {
        return counts + " in " + std::to_string(characters) + " characters, not " +
               std::to_string(fewest) + (fewest == most ? "" : " to " + std::to_string(most));
    }
    return "";
}

} // namespace

void sim_witness_data_line(sim_chip *chip, const std::string &sent) {
    sim_write_transfer *w = &chip->write;
    uint32_t remaining = w->count - w->received;
    std::string problem = data_line_problem(sent, remaining);
    // Only a line that fails the length check is tried as a command, so well-formed data that
    // happens to read like one is not noted.
    if (!problem.empty()) {
        sim_note_in_transfer(chip, sent, "a W", SIM_ANOMALY_DATA_LINE,
                             "W data line for " + sim_hex(w->address + w->received) + " " +
                                 problem);
    }
    // Decoding goes on after a problem, cut to what remains of the transfer, so that the sum
    // follows what the host sent.
    uint8_t bytes[LPC_UU_LINE_BYTES];
    size_t count = sim_uu_decode_line(sent, remaining, bytes);
    for (size_t i = 0; i < count; i++) {
        w->sent_sum += bytes[i];
    }
}

void sim_witness_checksum_line(sim_chip *chip, const std::string &text, bool number,
                               uint32_t value) {
    sim_write_transfer *w = &chip->write;
    std::string block = "the block at " + sim_hex(w->address + w->accepted);
    if (!number) {
        sim_note_in_transfer(chip, text, "a W", SIM_ANOMALY_CHECKSUM,
                             "checksum line '" + sim_shown(text) + "' for " + block +
                                 " is not a number");
    } else if (value != w->sent_sum) {
        sim_note(chip, SIM_ANOMALY_CHECKSUM,
                 "checksum " + std::to_string(value) + " for " + block + ", whose bytes sum to " +
                     std::to_string(w->sent_sum));
    }
}

void sim_witness_rate(sim_chip *chip) {
    uint32_t baud = chip->line_baud;
    // Back at the handshake's rate the memory is cleared: after a handshake at 115200, bytes at
    // 9600 are noted once, and again only if 115200 or another rate came between.
    if (baud == chip->sync_baud) {
        chip->noted_baud = 0;
    }
    if (baud == 0 || chip->sync_baud == 0 || baud == chip->sync_baud || baud == chip->noted_baud) {
        return;
    }
    chip->noted_baud = baud;
    sim_note(chip, SIM_ANOMALY_BAUD,
             "bytes at " + std::to_string(baud) + " baud after the handshake at " +
                 std::to_string(chip->sync_baud) + " baud, with no new handshake");
}
