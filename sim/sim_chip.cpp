#include "sim/sim_chip.h"

#include <utility>

#include "sim/sim_command_line.h"
#include "sim/sim_commands.h"
#include "sim/sim_reply.h"
#include "sim/sim_transfer.h"
#include "sim/sim_witness.h"

namespace {

constexpr size_t LINE_CAPACITY = 256;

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
    chip->phase = SIM_PHASE_AUTOBAUD;
    chip->echo = true;
    chip->unlocked = false;
    chip->prepared.assign(sim_memory_sector_count(&chip->memory), false);
    chip->line.clear();
    chip->line_as_sent.clear();
    chip->line_overflow = false;
    chip->after_cr = false;
    chip->lf_echo.clear();
    chip->go_at_cr = false;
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

void command_line(sim_chip *chip, const std::string &text, sim_output *output) {
    std::vector<std::string> tokens = sim_split_words(text);
    const sim_command *command = nullptr;
    int letter = 0;
    if (!tokens.empty() && tokens[0].size() == 1 && !chip->line_overflow) {
        letter = static_cast<unsigned char>(tokens[0][0]);
        command = sim_command_find(tokens[0][0]);
    }
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_COMMAND, letter);
    if (sim_fault_stops(chip, fault, output)) {
        return;
    }
    sim_reply reply;
    if (fault != nullptr && fault->action == SIM_FAULT_REFUSE) {
        reply.status = fault->status;
    } else if (command == nullptr) {
        reply.status = LPC_INVALID_COMMAND;
    } else {
        sim_args args;
        reply.status = sim_parse_arguments(command, tokens, &args);
        if (reply.status == LPC_CMD_SUCCESS) {
            command->run(chip, &args, &reply);
        }
    }
    sim_answer(chip, sim_fault_action(fault), std::to_string(reply.status), output, reply.busy_us);
    for (const std::string &line : reply.lines) {
        sim_emit(output, sim_line_of(chip, line));
    }
    if (chip->phase == SIM_PHASE_W_DATA) {
        sim_transfer_start_write_block(chip, output);
    } else if (chip->phase == SIM_PHASE_R_ANSWER) {
        sim_transfer_send_read_block(chip, output);
    }
}

// One handshake answer, unless a fault changes it; `next` is the phase after
// a correct answer. A wrong or noisy answer sends the chip back to waiting
// for "?".
void handshake_answer(sim_chip *chip, int step, const std::string &text, sim_phase next,
                      sim_output *output) {
    const sim_fault *fault = sim_faults_strike(&chip->faults, SIM_POINT_SYNC, step);
    if (sim_fault_stops(chip, fault, output)) {
        return;
    }
    if (fault != nullptr && fault->action == SIM_FAULT_WRONG) {
        sim_emit(output, sim_line_of(chip, step == 1 ? "Synchronised" : "ERROR"));
        chip->phase = SIM_PHASE_AUTOBAUD;
        return;
    }
    if (fault != nullptr && fault->action == SIM_FAULT_NOISE) {
        sim_emit(output, sim_faults_noise(&chip->faults) + sim_line_of(chip, text.substr(1)));
        chip->phase = SIM_PHASE_AUTOBAUD;
        return;
    }
    sim_answer(chip, sim_fault_action(fault), text, output);
    chip->phase = next;
}

void isp_line(sim_chip *chip, const std::string &text, sim_output *output) {
    switch (chip->phase) {
    case SIM_PHASE_SYNC:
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
        if (sim_parse_number(text, &khz) && !chip->line_overflow) {
            handshake_answer(chip, 3, "OK", SIM_PHASE_COMMAND, output);
        } else {
            sim_note(chip, SIM_ANOMALY_FREQUENCY,
                     "clock frequency line '" + sim_shown(text) + "' is not a number");
            chip->phase = SIM_PHASE_AUTOBAUD;
        }
        break;
    }
    case SIM_PHASE_COMMAND:
        command_line(chip, text, output);
        break;
    case SIM_PHASE_W_DATA:
        sim_transfer_write_data_line(chip, text);
        break;
    case SIM_PHASE_W_CHECKSUM:
        sim_transfer_write_checksum_line(chip, text, output);
        break;
    case SIM_PHASE_R_ANSWER:
        sim_transfer_read_answer_line(chip, text, output);
        break;
    case SIM_PHASE_AUTOBAUD:
        break;
    }
}

// The echo of a lone LF.
std::string lone_lf_echo(const sim_chip *chip) {
    static const char *const echoes[] = {"\n", "\r\n", "\n\n"};
    return echoes[chip->config.lone_lf];
}

// Whether the chip's echo form takes a line at its CR, as well as at a lone LF.
bool ends_line_at_cr(const sim_chip *chip) {
    return chip->config.echo_form == SIM_ECHO_B || chip->config.echo_form == SIM_ECHO_C;
}

// What the chip echoes for a CR or an LF. At a CR, forms B and C decide what
// to echo for an LF right after it, while it is known whether echo is on and
// what the line is for: the line's answer may switch echo off, and form C
// still echoes that LF after it.
std::string line_break_echo(sim_chip *chip, char c, bool after_cr) {
    const sim_echo_form form = chip->config.echo_form;
    if (c == '\r') {
        chip->lf_echo.clear();
        if (chip->echo && form == SIM_ECHO_C) {
            chip->lf_echo = lone_lf_echo(chip);
        } else if (chip->echo && form == SIM_ECHO_B && chip->phase == SIM_PHASE_W_DATA) {
            chip->lf_echo = "\n"; // the data lines of "W" keep their LF in the echo
        }
        return chip->echo && form != SIM_ECHO_BARE ? "\r" : "";
    }
    if (after_cr && ends_line_at_cr(chip)) {
        return std::exchange(chip->lf_echo, std::string());
    }
    if (!chip->echo || form == SIM_ECHO_BARE) {
        return "";
    }
    return after_cr ? "\n" : lone_lf_echo(chip);
}

// A line ends at LF, or in forms B and C at CR too; empty lines are ignored,
// also during the handshake. Taking a line at its CR leaves the LF of a CR LF
// behind: after "G" the code receives it.
void isp_byte(sim_chip *chip, char c, sim_output *output) {
    if (chip->phase == SIM_PHASE_AUTOBAUD) {
        chip->after_cr = false;
        if (c == '?') {
            chip->sync_baud = chip->line_baud;
            chip->noted_baud = 0;
            handshake_answer(chip, 1, "Synchronized", SIM_PHASE_SYNC, output);
        }
        return;
    }
    const bool line_break = c == '\r' || c == '\n';
    const bool after_cr = chip->after_cr;
    // The LF of a CR LF left the host with its CR, at the rate of the line
    // that the chip may have taken at the CR ("B" changes the rate).
    if (!(c == '\n' && after_cr)) {
        sim_witness_rate(chip);
    }
    chip->after_cr = c == '\r';
    char sent = c;
    if (chip->phase == SIM_PHASE_W_DATA && !line_break) {
        c = sim_transfer_damage_incoming(chip, c);
    }
    if (!line_break) {
        if (chip->echo) {
            sim_emit(output, std::string(1, c));
        }
        if (chip->line.size() < LINE_CAPACITY) {
            chip->line += c;
            chip->line_as_sent += sent;
        } else {
            chip->line_overflow = true;
        }
        return;
    }
    const std::string echo = line_break_echo(chip, c, after_cr);
    if (!echo.empty()) {
        sim_emit(output, echo);
    }
    const bool ends = c == '\n' || ends_line_at_cr(chip);
    if (!ends || (chip->line.empty() && !chip->line_overflow)) {
        return;
    }
    if (chip->config.line_us > 0) {
        sim_emit(output, "", chip->config.line_us);
    }
    std::string text;
    text.swap(chip->line);
    isp_line(chip, text, output);
    chip->go_at_cr = c == '\r' && chip->mode == SIM_MODE_RUNNING;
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
    for (size_t i = 0; i < length && !output->hangup; i++) {
        if (chip->mode == SIM_MODE_ISP) {
            isp_byte(chip, bytes[i], output);
        } else if (chip->mode == SIM_MODE_RUNNING) {
            if (chip->go_at_cr && bytes[i] == '\n') {
                sim_note(chip, SIM_ANOMALY_GO_LINE_END,
                         "sent the LF of a \"G\" line that the chip took at its CR: the code it "
                         "started receives it");
            }
            chip->go_at_cr = false;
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
        sim_crash(chip, "stopped answering (fault)");
        return;
    }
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
