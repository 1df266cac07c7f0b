/*
 * Plays the chip's side of the serial ISP protocol and decides whether the boot ROM or the
 * firmware has the line. sim_chip_receive passes bytes to isp_byte, which builds lines, and
 * isp_line gives each line to the handler for the current phase; answers collect in a sim_output
 * as chunks with a delay before each. In running mode the sim_code functions take over. Injected
 * faults change what is answered or decoded, while the witness functions judge the host by the
 * bytes it really sent. sim_chip_init comes first, and bytes are dropped until a power-on or reset
 * boots the chip.
 */
#include "sim/sim_chip.h"

#include <cstdio>

#include "sim/sim_commands.h"
#include "sim/sim_uu.h"

namespace {

constexpr size_t LINE_CAPACITY = 256;

// Appends `bytes` to the output, after `delay_us` of busy time.
void emit(sim_output *output, const std::string &bytes, uint32_t delay_us = 0) {
    // Text without a delay joins the last chunk and goes out right behind it; a delay starts a new
    // chunk whose bytes wait for it.
    if (delay_us == 0 && !output->chunks.empty()) {
        output->chunks.back().bytes += bytes;
    } else {
        output->chunks.push_back({delay_us, bytes});
    }
}

const char *line_end(const sim_chip *chip) {
    // Indexed by config.line_end, so the order here must follow the values of that setting.
    static const char *const ends[] = {"\r\n", "\n", "\r", "\n\r"};
    return ends[chip->config.line_end];
}

// A line the chip sends, with the chip's line end.
std::string line_of(const sim_chip *chip, const std::string &text) {
    return text + line_end(chip);
}

// A received line for a message: at most 40 characters, and the bytes that
// are not printable as \xNN.
std::string shown(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < 40; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    // The cut counts received characters, not written ones: 40 unprintable bytes give 160
    // characters before the dots.
    return text.size() > 40 ? out + "..." : out;
}

// Leaves the phase and any transfer as they were; it is the mode that makes sim_chip_receive drop
// what comes in until the next boot.
void crash(sim_chip *chip, const std::string &reason) {
    chip->mode = SIM_MODE_CRASHED;
    chip->reason = reason;
}

// Applies a fault that ends the conversation; true when it did.
bool fault_stops(sim_chip *chip, const sim_fault *fault, sim_output *output) {
    if (fault == nullptr) {
        return false;
    }
    if (fault->action == SIM_FAULT_STOP) {
        crash(chip, "stopped answering (fault)");
        return true;
    }
    if (fault->action == SIM_FAULT_HANGUP) {
        chip->mode = SIM_MODE_GONE;
        chip->reason = "device closed (fault)";
        // sim_chip_receive ends its loop on this flag, so the remaining bytes of the same call are
        // not handled.
        output->hangup = true;
        return true;
    }
    return false;
}

// Sends an answer line (`text` without its line end), or what a garbage or
// long fault puts in its place.
void answer(sim_chip *chip, int fault_action, const std::string &text, sim_output *output,
            uint32_t delay_us = 0) {
    // Only the line that goes out changes; the callers move the phase on as if the true text had
    // been sent. An action not named here, such as -1 for no fault, damage or refuse, sends the
    // text as it is.
    if (fault_action == SIM_FAULT_GARBAGE) {
        emit(output, line_of(chip, sim_faults_garbage(&chip->faults)), delay_us);
    } else if (fault_action == SIM_FAULT_XOFF) {
        emit(output, std::string(1, LPC_XOFF) + line_of(chip, text), delay_us);
    } else if (fault_action == SIM_FAULT_LONG) {
        emit(output, line_of(chip, sim_faults_long_line()), delay_us);
    } else {
        emit(output, line_of(chip, text), delay_us);
    }
}

int action_of(const sim_fault *fault) {
    return fault == nullptr ? -1 : fault->action;
}

// Any word but the four patterns, that of erased flash included, means no protection.
sim_crp read_crp(const sim_memory *memory) {
    switch (sim_memory_flash_word(memory, LPC_CRP_ADDRESS)) {
    case LPC_CRP1_WORD:
        return SIM_CRP_1;
    case LPC_CRP2_WORD:
        return SIM_CRP_2;
    case LPC_CRP3_WORD:
        return SIM_CRP_3;
    case LPC_NO_ISP_WORD:
        return SIM_CRP_NO_ISP;
    default:
        return SIM_CRP_NONE;
    }
}

// The boot ROM's command handler starts afresh.
void enter_isp(sim_chip *chip, const std::string &reason) {
    // All state of the conversation goes, so that a reset in the middle of a line or transfer
    // cannot leave half of it to join the next handshake's bytes. The host has to repeat its whole
    // setup: handshake, echo setting, unlock and prepare.
    chip->phase = SIM_PHASE_AUTOBAUD;
    chip->echo = true;
    chip->unlocked = false;
    chip->prepared.assign(sim_memory_sector_count(&chip->memory), false);
    chip->line.clear();
    chip->line_as_sent.clear();
    chip->line_overflow = false;
    chip->write = sim_write_transfer{};
    chip->read = sim_read_transfer{};
    chip->mode = SIM_MODE_ISP;
    chip->reason = reason;
    sim_code_enter_isp(chip);
    sim_memory_boot_rom_ram(&chip->memory);
}

void boot(sim_chip *chip) {
    chip->crp = read_crp(&chip->memory);
    bool valid = sim_memory_valid_code(&chip->memory);
    // CRP3 and NO_ISP stop the ROM from sampling the ISP pin.
    bool pin_sampled = chip->crp != SIM_CRP_3 && chip->crp != SIM_CRP_NO_ISP;
    // The pin wins over valid code, which is how a host reaches ISP on a programmed chip. With
    // CRP3 or NO_ISP a reset leads there only when the code is not valid.
    if (pin_sampled && chip->isp_low) {
        enter_isp(chip, "ISP pin low at reset");
    } else if (!valid) {
        enter_isp(chip, "no valid code in flash");
    } else {
        chip->reason = "valid code in flash";
        sim_code_start_reset(chip);
    }
}

// Decides the faults of the next "W" block before its first byte arrives.
void start_write_block(sim_chip *chip, sim_output *output) {
    sim_write_transfer *w = &chip->write;
    // These fields belong to one block and start again for a resent one; the address, the count
    // and the received and accepted totals belong to the whole transfer and stay.
    w->lines = 0;
    w->sum = 0;
    w->sent_sum = 0;
    w->damage = false;
    w->damaged = false;
    w->damage_char = 0;
    w->answer_fault = -1;
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_WDATA, 0);
    if (fault_stops(chip, fault, output) || fault == nullptr) {
        return;
    }
    if (fault->action == SIM_FAULT_DAMAGE) {
        uint32_t remaining = w->count - w->received;
        // Rounded up: 100 bytes left make (100 + 44) / 45 = 3 lines. The cap keeps the chosen line
        // within this block, as the rest of a long transfer comes in later ones.
        uint32_t expected = (remaining + LPC_UU_LINE_BYTES - 1) / LPC_UU_LINE_BYTES;
        if (expected > LPC_UU_BLOCK_LINES) {
            expected = LPC_UU_BLOCK_LINES;
        }
        w->damage = true;
        w->damage_line = sim_faults_random(&chip->faults) % expected;
        // Only a raw pick for now: the range it is reduced to depends on the length character of a
        // line that has not arrived.
        w->damage_pick = sim_faults_random(&chip->faults);
    } else {
        // Kept until the block's checksum line, since the chip answers nothing before that.
        w->answer_fault = fault->action;
    }
}

// Alters one received character of the block's chosen line, so that the
// chip decodes wrong data.
char damage_incoming(sim_chip *chip, char c) {
    sim_write_transfer *w = &chip->write;
    // When the chosen line offers no character to alter, the lines after it are tried as well,
    // until one character has been changed.
    if (!w->damage || w->damaged || w->lines < w->damage_line) {
        return c;
    }
    // The characters taken so far, so 0 means that c is the length character.
    size_t position = chip->line.size();
    if (position == 0) {
        uint32_t count = sim_uu_value(c);
        uint32_t remaining = w->count - w->received;
        count = count > LPC_UU_LINE_BYTES ? LPC_UU_LINE_BYTES : count;
        count = count > remaining ? remaining : count;
        // Only characters whose six bits all fall in data bytes change the data.
        uint32_t whole_chars = count * 8 / 6;
        w->damage_char = whole_chars == 0 ? 0 : 1 + w->damage_pick % whole_chars;
        return c;
    }
    if (w->damage_char != 0 && position == w->damage_char) {
        w->damaged = true;
        // Flips a single bit of a single data byte, so the block's sum moves by a power of two and
        // cannot equal the true one.
        return sim_uu_char(sim_uu_value(c) ^ 1);
    }
    return c;
}

// ---- The witness: what a host does that a real boot ROM would punish.

bool parses_as_command(const std::string &text);

void note(sim_chip *chip, sim_anomaly_kind kind, const std::string &text) {
    sim_anomaly_record(&chip->anomalies, kind, text);
}

// A line received where transfer data was due: a command that the host sent
// too early, or a line that is neither.
void note_in_transfer(sim_chip *chip, const std::string &text, const char *transfer,
                      sim_anomaly_kind kind, const std::string &problem) {
    if (parses_as_command(text)) {
        note(chip, SIM_ANOMALY_IN_TRANSFER,
             "'" + shown(text) + "' in the middle of " + transfer + " transfer");
    } else {
        note(chip, kind, problem);
    }
}

// Why a "W" data line does not carry what its length character announces, or
// "". The line may end with the character that holds its last bits (the form
// lorva_prog sends) or be padded to whole groups of four characters
// (uuencode's form): the manual does not say which the ROM wants.
std::string data_line_problem(const std::string &text, uint32_t remaining) {
    // The text must not be empty; isp_byte holds back empty lines, so there is a length character
    // to read.
    uint32_t announced = sim_uu_value(text[0]);
    size_t characters = text.size() - 1;
    // One byte takes at least (8 + 5) / 6 = 2 characters and (1 + 2) / 3 * 4 = 4 when padded. For
    // 45 bytes both forms take 60, and the message then names one number.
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

void witness_data_line(sim_chip *chip, const std::string &sent) {
    sim_write_transfer *w = &chip->write;
    uint32_t remaining = w->count - w->received;
    std::string problem = data_line_problem(sent, remaining);
    if (!problem.empty()) {
        // A bad line is recorded, not refused: it is still decoded and counted, and the checksum
        // decides about the block.
        note_in_transfer(chip, sent, "a W", SIM_ANOMALY_DATA_LINE,
                         "W data line for " + sim_hex(w->address + w->received) + " " + problem);
    }
    uint8_t bytes[LPC_UU_LINE_BYTES];
    // Decodes the line as it was before any injected damage, so sent_sum holds the host's own sum
    // even when w->sum does not.
    size_t count = sim_uu_decode_line(sent, remaining, bytes);
    for (size_t i = 0; i < count; i++) {
        w->sent_sum += bytes[i];
    }
}

void witness_checksum_line(sim_chip *chip, const std::string &text, bool number, uint32_t value) {
    sim_write_transfer *w = &chip->write;
    // The block starts at the accepted count; the received count already stands at its end.
    std::string block = "the block at " + sim_hex(w->address + w->accepted);
    if (!number) {
        note_in_transfer(chip, text, "a W", SIM_ANOMALY_CHECKSUM,
                         "checksum line '" + shown(text) + "' for " + block + " is not a number");
    } else if (value != w->sent_sum) {
        // Compared with the sum of what was sent, not of what was decoded, so that an injected
        // damage is not charged to the host.
        note(chip, SIM_ANOMALY_CHECKSUM,
             "checksum " + std::to_string(value) + " for " + block + ", whose bytes sum to " +
                 std::to_string(w->sent_sum));
    }
}

// ---- Transfers.

void write_data_line(sim_chip *chip, const std::string &text) {
    sim_write_transfer *w = &chip->write;
    // The witness gets the untouched copy, while RAM gets `text`, which may hold a damaged
    // character.
    witness_data_line(chip, chip->line_as_sent);
    uint8_t bytes[LPC_UU_LINE_BYTES];
    size_t count = sim_uu_decode_line(text, w->count - w->received, bytes);
    for (size_t i = 0; i < count; i++) {
        uint32_t address = w->address + w->received + static_cast<uint32_t>(i);
        // Tested byte by byte, so the part of the line in front of the first guarded address is
        // already in RAM when the chip crashes.
        if (chip->config.ram_guard && sim_memory_rom_owned(&chip->memory, address)) {
            crash(chip, "W overwrote the boot ROM's RAM at " + sim_hex(address));
            return;
        }
        chip->memory.ram[address - LPC_RAM_BASE] = bytes[i];
        w->sum += bytes[i];
    }
    w->received += static_cast<uint32_t>(count);
    w->lines++;
    // A block is full after LPC_UU_BLOCK_LINES lines, or ends early with the transfer's last byte.
    // The next line is then taken as its checksum, whatever it holds.
    if (w->lines == LPC_UU_BLOCK_LINES || w->received == w->count) {
        chip->phase = SIM_PHASE_W_CHECKSUM;
    }
}

bool parse_number(const std::string &text, uint32_t *value) {
    // Ten digits are enough for 4294967295, and the cap keeps the 64-bit number from overflowing
    // before the range test. Signs and blanks are refused, and on failure *value is left alone.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

void write_checksum_line(sim_chip *chip, const std::string &text, sim_output *output) {
    sim_write_transfer *w = &chip->write;
    uint32_t value = 0;
    bool number = parse_number(text, &value) && !chip->line_overflow;
    witness_checksum_line(chip, text, number, value);
    // A damage that found no character to alter still spoils the block.
    bool match = number && value == w->sum && w->damage == w->damaged;
    // A fault may replace this answer, but the block is accepted or not by `match` alone, so the
    // host can be told something else than what the chip goes by.
    answer(chip, w->answer_fault, match ? "OK" : "RESEND", output);
    if (!match) {
        // The refused bytes stay in RAM but no longer count, so the resent block lands on the same
        // addresses.
        w->received = w->accepted;
    } else {
        w->accepted = w->received;
        if (w->accepted == w->count) {
            chip->phase = SIM_PHASE_COMMAND;
            return;
        }
    }
    chip->phase = SIM_PHASE_W_DATA;
    // Asks for a fault afresh for a resent block too, so a resend can be hit again.
    start_write_block(chip, output);
}

// Sends the "R" block that starts at the accepted count, then its checksum.
void send_read_block(sim_chip *chip, sim_output *output) {
    sim_read_transfer *r = &chip->read;
    uint32_t remaining = r->count - r->accepted;
    // Remembered in the transfer, because the host's OK comes later and confirms just this many
    // bytes.
    r->block = remaining < LPC_UU_BLOCK_BYTES ? remaining : LPC_UU_BLOCK_BYTES;
    std::vector<std::string> lines;
    uint32_t sum = 0;
    for (uint32_t offset = 0; offset < r->block; offset += LPC_UU_LINE_BYTES) {
        uint8_t bytes[LPC_UU_LINE_BYTES];
        uint32_t count = r->block - offset;
        count = count > LPC_UU_LINE_BYTES ? LPC_UU_LINE_BYTES : count;
        for (uint32_t i = 0; i < count; i++) {
            bytes[i] = sim_memory_read(&chip->memory, r->address + r->accepted + offset + i);
            // Summed from memory before the damage below, so the checksum disagrees with a damaged
            // line and the host has a reason to ask for the block again.
            sum += bytes[i];
        }
        lines.push_back(sim_uu_encode_line(bytes, count));
    }
    chip->phase = SIM_PHASE_R_ANSWER;
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_RDATA, 0);
    // The line where a stop, a hangup or a replaced answer strikes: index 1 of three lines, 0 of a
    // single one. With two or more lines the host already holds part of the block.
    size_t middle = lines.size() / 2;
    if (fault != nullptr && fault->action == SIM_FAULT_DAMAGE) {
        std::string &line = lines[sim_faults_random(&chip->faults) % lines.size()];
        // A line carries at least one byte, so this is at least 8 / 6 = 1 and the modulo is
        // defined. Adding 1 keeps the length character out of the choice.
        uint32_t whole_chars = sim_uu_value(line[0]) * 8 / 6;
        size_t position = 1 + sim_faults_random(&chip->faults) % whole_chars;
        line[position] = sim_uu_char(sim_uu_value(line[position]) ^ 1);
    }
    for (size_t i = 0; i < lines.size(); i++) {
        if (i == middle && fault_stops(chip, fault, output)) {
            return;
        }
        answer(chip, i == middle ? action_of(fault) : -1, lines[i], output);
    }
    emit(output, line_of(chip, std::to_string(sum)));
}

void read_answer_line(sim_chip *chip, const std::string &text, sim_output *output) {
    sim_read_transfer *r = &chip->read;
    if (text == "OK") {
        r->accepted += r->block;
        if (r->accepted < r->count) {
            send_read_block(chip, output);
            return;
        }
    } else if (text == "RESEND") {
        // The accepted count has not moved, so the same block is read from memory and sent again.
        send_read_block(chip, output);
        return;
    } else {
        // Anything else ends the transfer.
        note_in_transfer(chip, text, "an R", SIM_ANOMALY_IN_TRANSFER,
                         "'" + shown(text) +
                             "' in the middle of an R transfer, where OK or "
                             "RESEND was due");
    }
    // Reached after the OK for the last block and after a stray line. Such a line is used up here:
    // it is not run as a command, even if it is one.
    chip->phase = SIM_PHASE_COMMAND;
}

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start < text.size()) {
        size_t blank = text.find(' ', start);
        if (blank == std::string::npos) {
            blank = text.size();
        }
        // Repeated, leading and trailing blanks give no empty tokens, so the count of tokens is
        // that of the words.
        if (blank > start) {
            tokens.push_back(text.substr(start, blank - start));
        }
        start = blank + 1;
    }
    return tokens;
}

// Checks the arguments against the command's table entry: PARAM_ERROR for a
// wrong number of them or a number that is not unsigned decimal.
int parse_arguments(const sim_command *command, const std::vector<std::string> &tokens,
                    sim_args *args) {
    std::string kinds = command->arguments;
    // The table entry has one character for each argument; the extra token is the command letter.
    if (tokens.size() != kinds.size() + 1) {
        return LPC_PARAM_ERROR;
    }
    // Numbers are stored in their own order: with a word between two of them, the second is still
    // number[1].
    int numbers = 0;
    for (size_t i = 0; i < kinds.size(); i++) {
        if (kinds[i] == 'w') {
            args->word = tokens[i + 1];
        } else if (!parse_number(tokens[i + 1], &args->number[numbers++])) {
            return LPC_PARAM_ERROR;
        }
    }
    return LPC_CMD_SUCCESS;
}

// A well-formed command line: a known letter with the arguments it takes.
bool parses_as_command(const std::string &text) {
    std::vector<std::string> tokens = split(text);
    if (tokens.empty() || tokens[0].size() != 1) {
        return false;
    }
    const sim_command *command = sim_command_find(tokens[0][0]);
    sim_args args;
    // The arguments go to a local that is thrown away: only the form is tested and nothing is run.
    return command != nullptr && parse_arguments(command, tokens, &args) == LPC_CMD_SUCCESS;
}

void command_line(sim_chip *chip, const std::string &text, sim_output *output) {
    std::vector<std::string> tokens = split(text);
    const sim_command *command = nullptr;
    int letter = 0;
    // An overlong line is left without a command and gets INVALID_COMMAND, so its cut text is not
    // run; the fault rules then see letter 0.
    if (!tokens.empty() && tokens[0].size() == 1 && !chip->line_overflow) {
        letter = static_cast<unsigned char>(tokens[0][0]);
        command = sim_command_find(tokens[0][0]);
    }
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_COMMAND, letter);
    if (fault_stops(chip, fault, output)) {
        return;
    }
    sim_reply reply;
    // A refused command is not run, so the host sees a failure status while the command has had no
    // effect.
    if (fault != nullptr && fault->action == SIM_FAULT_REFUSE) {
        reply.status = fault->status;
    } else if (command == nullptr) {
        reply.status = LPC_INVALID_COMMAND;
    } else {
        sim_args args;
        reply.status = parse_arguments(command, tokens, &args);
        if (reply.status == LPC_CMD_SUCCESS) {
            command->run(chip, &args, &reply);
        }
    }
    // The status waits for the command's busy time; the lines after it have no delay and join the
    // same chunk.
    answer(chip, action_of(fault), std::to_string(reply.status), output, reply.busy_us);
    for (const std::string &line : reply.lines) {
        emit(output, line_of(chip, line));
    }
    // Comes after the status line, so that the host reads the status first. An R block follows at
    // once, without a word from the host; for W only the block's fault is decided, as the data is
    // still to come.
    if (chip->phase == SIM_PHASE_W_DATA) {
        start_write_block(chip, output);
    } else if (chip->phase == SIM_PHASE_R_ANSWER) {
        send_read_block(chip, output);
    }
}

// One handshake answer, unless a fault changes it; `next` is the phase after
// a correct answer. A wrong or noisy answer sends the chip back to waiting
// for "?".
void handshake_answer(sim_chip *chip, int step, const std::string &text, sim_phase next,
                      sim_output *output) {
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_SYNC, step);
    if (fault_stops(chip, fault, output)) {
        return;
    }
    if (fault != nullptr && fault->action == SIM_FAULT_WRONG) {
        // The first step's answer is one letter off, so a host has to compare the whole word to
        // notice.
        emit(output, line_of(chip, step == 1 ? "Synchronised" : "ERROR"));
        chip->phase = SIM_PHASE_AUTOBAUD;
        return;
    }
    if (fault != nullptr && fault->action == SIM_FAULT_NOISE) {
        // The answer behind the noise lacks its first character, "K" for "OK", so dropping the
        // noise does not leave a right line.
        emit(output, sim_faults_noise(&chip->faults) + line_of(chip, text.substr(1)));
        chip->phase = SIM_PHASE_AUTOBAUD;
        return;
    }
    answer(chip, action_of(fault), text, output);
    chip->phase = next;
}

void isp_line(sim_chip *chip, const std::string &text, sim_output *output) {
    switch (chip->phase) {
    case SIM_PHASE_SYNC:
        // An exact match, the CR having been dropped by isp_byte. A wrong word gets no answer: the
        // chip just waits for a new "?".
        if (text == "Synchronized" && !chip->line_overflow) {
            handshake_answer(chip, 2, "OK", SIM_PHASE_FREQUENCY, output);
        } else {
            chip->phase = SIM_PHASE_AUTOBAUD;
        }
        break;
    case SIM_PHASE_FREQUENCY: {
        // The ROM runs on its internal oscillator and needs the frequency
        // only to be a number; anything else sends it back to autobaud.
        uint32_t khz = 0;
        if (parse_number(text, &khz) && !chip->line_overflow) {
            handshake_answer(chip, 3, "OK", SIM_PHASE_COMMAND, output);
        } else {
            note(chip, SIM_ANOMALY_FREQUENCY,
                 "clock frequency line '" + shown(text) + "' is not a number");
            chip->phase = SIM_PHASE_AUTOBAUD;
        }
        break;
    }
    case SIM_PHASE_COMMAND:
        command_line(chip, text, output);
        break;
    case SIM_PHASE_W_DATA:
        write_data_line(chip, text);
        break;
    case SIM_PHASE_W_CHECKSUM:
        write_checksum_line(chip, text, output);
        break;
    case SIM_PHASE_R_ANSWER:
        read_answer_line(chip, text, output);
        break;
    // isp_byte handles this phase itself, so no line gets here.
    case SIM_PHASE_AUTOBAUD:
        break;
    }
}

// Bytes at another rate than the handshake's, once at each change to such a
// rate.
void witness_rate(sim_chip *chip) {
    uint32_t baud = chip->line_baud;
    // Back at the handshake's rate the memory is cleared: 115200, 9600, 115200, 9600 gives two
    // records, while a hundred bytes in a row at 9600 give one.
    if (baud == chip->sync_baud) {
        chip->noted_baud = 0;
    }
    // A rate of 0 on either side cannot be compared, so nothing is recorded.
    if (baud == 0 || chip->sync_baud == 0 || baud == chip->sync_baud || baud == chip->noted_baud) {
        return;
    }
    chip->noted_baud = baud;
    note(chip, SIM_ANOMALY_BAUD,
         "bytes at " + std::to_string(baud) + " baud after the handshake at " +
             std::to_string(chip->sync_baud) + " baud, with no new handshake");
}

// A line ends at LF; CR is ignored, and so are empty lines. Taking a line at
// its CR would leave the LF of a CR LF behind: after "G" the firmware would
// receive it.
void isp_byte(sim_chip *chip, char c, sim_output *output) {
    if (chip->phase == SIM_PHASE_AUTOBAUD) {
        if (c == '?') {
            // The rate of the "?" is what later bytes are held to. Any other byte in this phase is
            // dropped without an echo.
            chip->sync_baud = chip->line_baud;
            chip->noted_baud = 0;
            handshake_answer(chip, 1, "Synchronized", SIM_PHASE_SYNC, output);
        }
        return;
    }
    witness_rate(chip);
    bool line_break = c == '\r' || c == '\n';
    char sent = c;
    if (chip->phase == SIM_PHASE_W_DATA && !line_break) {
        c = damage_incoming(chip, c);
    }
    // The echo carries the character as the chip took it, damage included; bare_echo leaves out
    // the line ends.
    if (chip->echo && (!chip->config.bare_echo || !line_break)) {
        emit(output, std::string(1, c));
    }
    if (!line_break) {
        // Both copies grow together, so a position in one is the same position in the other. Bytes
        // past the capacity are lost but flagged.
        if (chip->line.size() < LINE_CAPACITY) {
            chip->line += c;
            chip->line_as_sent += sent;
        } else {
            chip->line_overflow = true;
        }
        return;
    }
    if (c == '\r' || (chip->line.empty() && !chip->line_overflow)) {
        return;
    }
    if (chip->config.line_us > 0) {
        // An empty chunk that only holds the delay; an answer without busy time of its own joins
        // it and so goes out after it.
        emit(output, "", chip->config.line_us);
    }
    std::string text;
    text.swap(chip->line);
    isp_line(chip, text, output);
    // Cleared only after isp_line, because the handlers still read the line as sent and the
    // overflow flag.
    chip->line_as_sent.clear();
    chip->line_overflow = false;
}

const char *mode_name(sim_mode mode) {
    // Indexed by sim_mode, so the order must be that of the enum; the same holds for crp_name
    // below.
    static const char *const names[] = {"isp", "running", "crashed", "reset", "disconnected"};
    return names[mode];
}

const char *crp_name(sim_crp crp) {
    static const char *const names[] = {"none", "crp1", "crp2", "crp3", "no_isp"};
    return names[crp];
}

const char *handshake_name(const sim_chip *chip) {
    if (chip->mode != SIM_MODE_ISP) {
        return "-";
    }
    switch (chip->phase) {
    case SIM_PHASE_AUTOBAUD:
        return "autobaud";
    case SIM_PHASE_SYNC:
        return "sync";
    case SIM_PHASE_FREQUENCY:
        return "frequency";
    default:
        return "done";
    }
}

const char *transfer_name(const sim_chip *chip) {
    if (chip->mode != SIM_MODE_ISP) {
        return "none";
    }
    switch (chip->phase) {
    case SIM_PHASE_W_DATA:
    case SIM_PHASE_W_CHECKSUM:
        return "write";
    case SIM_PHASE_R_ANSWER:
        return "read";
    default:
        return "none";
    }
}

} // namespace

void sim_chip_config_set_part(sim_chip_config *config, const sim_part *part) {
    // Only the pointer is kept, and sim_chip_state still reads the part's name through it, so the
    // part must outlive the config and the chip.
    config->part = part;
    config->part_id = part->part_id;
}

std::string sim_output_text(const sim_output *output) {
    // The delays are lost here; only the bytes and their order remain.
    std::string text;
    for (const sim_chunk &chunk : output->chunks) {
        text += chunk.bytes;
    }
    return text;
}

void sim_chip_init(sim_chip *chip, const sim_chip_config *config) {
    chip->code = sim_code{}; // its emulator maps the memory about to be replaced
    chip->config = *config;
    sim_memory_init(&chip->memory, config->part->flash_size, config->part->ram_size);
    sim_faults_init(&chip->faults, config->faults, config->seed);
    // With no pins driven the ISP pin counts as low, so a boot enters ISP unless the protection
    // forbids it. This has to follow the fresh sim_code, which holds a copy of the pin.
    sim_chip_set_isp(chip, !config->pins_driven);
    chip->mode = SIM_MODE_HELD;
    chip->reason = "not powered on";
    chip->resets = 0;
    chip->flash_changes = 0;
    chip->prepared.assign(sim_memory_sector_count(&chip->memory), false);
}

void sim_chip_power_on(sim_chip *chip, sim_output *) {
    // Unlike sim_chip_reset, this first boot does not count as a reset.
    boot(chip);
}

void sim_chip_receive(sim_chip *chip, const void *data, size_t length, sim_output *output) {
    const char *bytes = static_cast<const char *>(data);
    // The mode is looked at again for each byte, because a byte can change it: when a line starts
    // the firmware, the bytes behind it in the same buffer belong to the firmware. Bytes in the
    // other modes are dropped.
    for (size_t i = 0; i < length && !output->hangup; i++) {
        if (chip->mode == SIM_MODE_ISP) {
            isp_byte(chip, bytes[i], output);
        } else if (chip->mode == SIM_MODE_RUNNING) {
            sim_code_receive(chip, bytes + i, 1);
        }
    }
}

void sim_chip_line_rate(sim_chip *chip, uint32_t baud) {
    // A rate of 0 silences the rate witness, while the UART below keeps the last rate it was
    // given.
    chip->line_baud = baud;
    if (baud != 0) {
        chip->code.peripherals.uart.line_baud = baud; // what UART0 sees of the host's bytes
    }
}

void sim_chip_reset(sim_chip *chip, sim_output *) {
    if (chip->mode == SIM_MODE_GONE) {
        return;
    }
    chip->resets++;
    boot(chip);
}

void sim_chip_set_reset(sim_chip *chip, bool low, sim_output *output) {
    if (chip->mode == SIM_MODE_GONE) {
        return;
    }
    if (low) {
        sim_code_stop(chip);
        chip->mode = SIM_MODE_HELD;
        chip->reason = "RESET held low";
    } else if (chip->mode == SIM_MODE_HELD) {
        // A high level boots the chip only from the held mode, which sim_chip_init sets too; a
        // repeated high level does nothing.
        sim_chip_reset(chip, output);
    }
}

void sim_chip_set_isp(sim_chip *chip, bool low) {
    // boot reads the first copy and the firmware's GPIO has the second, so both are set together.
    chip->isp_low = low;
    chip->code.peripherals.gpio.isp_low = low;
}

void sim_chip_reinvoke_isp(sim_chip *chip, sim_output *) {
    // A line that a stop fault cut stays cut until reset, for the boot ROM too.
    if (chip->code.line_dead) {
        sim_code_stop(chip);
        crash(chip, "stopped answering (fault)");
        return;
    }
    // Goes to enter_isp directly, not through boot: the pin and the protection are not looked at,
    // and no reset is counted.
    enter_isp(chip, "ISP reinvoked by IAP 57");
}

void sim_chip_advance(sim_chip *chip, int64_t now_us, sim_output *output) {
    sim_code_advance(chip, now_us, output);
}

int64_t sim_chip_next_us(const sim_chip *chip) {
    return sim_code_next_us(&chip->code);
}

size_t sim_chip_input_room(const sim_chip *chip) {
    // Without running firmware there is no limit to respect: the boot ROM handles bytes as they
    // come, and the other modes drop them.
    return chip->mode == SIM_MODE_RUNNING ? sim_code_input_room(&chip->code) : SIZE_MAX;
}

bool sim_chip_line_empty(const sim_chip *chip) {
    return chip->mode != SIM_MODE_RUNNING || sim_code_line_empty(&chip->code);
}

std::string sim_chip_state(const sim_chip *chip) {
    std::string text;
    text += std::string("state ") + mode_name(chip->mode) + "\n";
    // An empty reason is written as "-", so that the line still has a value after its name.
    text += "reason " + (chip->reason.empty() ? std::string("-") : chip->reason) + "\n";
    text += std::string("part ") + chip->config.part->name + "\n";
    text += std::string("crp ") + crp_name(chip->crp) + "\n";
    text += std::string("locked ") + (chip->unlocked ? "no" : "yes") + "\n";
    text += std::string("echo ") + (chip->echo ? "on" : "off") + "\n";
    text += std::string("handshake ") + handshake_name(chip) + "\n";
    text += std::string("transfer ") + transfer_name(chip) + "\n";
    text += std::string("isp_pin ") + (chip->isp_low ? "low" : "high") + "\n";
    text += "resets " + std::to_string(chip->resets) + "\n";
    text += sim_code_state(&chip->code);
    text += "xoffs_sent " + std::to_string(chip->receive.xoffs) + "\n";
    text += "bytes_lost " + std::to_string(chip->receive.lost) + "\n";
    // The anomaly record comes last: its number of lines varies.
    text += sim_anomalies_state(&chip->anomalies);
    return text;
}
