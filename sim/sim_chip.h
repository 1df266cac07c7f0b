// The simulated chip's protocol engine: the boot ROM in UART ISP mode, bytes in,
// bytes out, with no I/O of its own. What it sends comes in chunks, each with
// the time the chip is busy (erasing, programming) before it, so that the host
// that carries the bytes can hold the reply back as a real chip would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/lpc_facts.h"
#include "sim/sim_anomaly.h"
#include "sim/sim_code.h"
#include "sim/sim_fault.h"
#include "sim/sim_memory.h"
#include "sim/sim_part.h"
#include "sim/sim_uart_buffer.h"

// How the chip ends the lines it sends. Boot ROMs send CR LF; the others
// stand for ROM revisions and adapters that a host should cope with.
enum sim_line_end { SIM_LINE_END_CRLF, SIM_LINE_END_LF, SIM_LINE_END_CR, SIM_LINE_END_LFCR };

// How the boot ROM echoes a received line (while echo is on) and where the
// line ends: A, the whole line as it comes, the line taken at its LF; B, the
// line taken at its CR, whose echo the answer follows at once, the LF of a
// CR LF never echoed (the Cortex-M ROMs of the LPC13xx and LPC17xx); C, as B,
// but that LF echoed after the answer; bare, as A without echoing CR or LF.
enum sim_echo_form { SIM_ECHO_A, SIM_ECHO_B, SIM_ECHO_C, SIM_ECHO_BARE };

// How the chip echoes a lone LF: one that ends a line with no CR before it,
// and in form C the LF after a CR, which the CR has left on a line of its own.
enum sim_lone_lf { SIM_LONE_LF_LF, SIM_LONE_LF_CRLF, SIM_LONE_LF_LFLF };

struct sim_chip_config {
    const sim_part *part = sim_part_default();
    uint32_t part_id = sim_part_default()->part_id;
    unsigned boot_major = 1;
    unsigned boot_minor = 7;
    uint32_t uid[4] = {0x04D2162E, 0x5B3C1E07, 0x8E0F4A92, 0xC55A03F1};
    // A "W" that stores into the boot ROM's own RAM crashes the chip.
    bool ram_guard = true;
    // The ISP pin is driven from outside (control channel); otherwise it is
    // held low, so the chip always starts in ISP mode.
    bool pins_driven = false;
    uint64_t seed = 1;
    std::vector<sim_fault> faults;
    sim_line_end line_end = SIM_LINE_END_CRLF;
    sim_echo_form echo_form = SIM_ECHO_B;
    sim_lone_lf lone_lf = SIM_LONE_LF_LF;
    // The time the ROM takes to handle each line it receives; it takes no
    // bytes meanwhile (only the paced host lets the time pass).
    uint32_t line_us = 0;
    sim_uart_buffer_config receive;
};

// Chooses the part and resets the identity to that part's.
void sim_chip_config_set_part(sim_chip_config *config, const sim_part *part);

struct sim_chunk {
    uint32_t delay_us; // the chip is busy this long before the bytes go out
    std::string bytes;
};

struct sim_output {
    std::vector<sim_chunk> chunks;
    bool hangup = false; // close the pseudo-terminal once the chunks are out
};

// Everything in `output` as one string, delays ignored.
std::string sim_output_text(const sim_output *output);

enum sim_mode {
    SIM_MODE_ISP,     // the boot ROM's ISP command handler
    SIM_MODE_RUNNING, // user code runs
    SIM_MODE_CRASHED, // answers nothing until reset
    SIM_MODE_HELD,    // RESET held low
    SIM_MODE_GONE,    // the device was closed
};

enum sim_phase {
    SIM_PHASE_AUTOBAUD,  // waiting for "?"
    SIM_PHASE_SYNC,      // waiting for "Synchronized"
    SIM_PHASE_FREQUENCY, // waiting for the clock frequency
    SIM_PHASE_COMMAND,
    SIM_PHASE_W_DATA,     // receiving data lines of "W"
    SIM_PHASE_W_CHECKSUM, // waiting for the checksum line of a "W" block
    SIM_PHASE_R_ANSWER,   // sent an "R" block, waiting for OK or RESEND
};

enum sim_crp { SIM_CRP_NONE, SIM_CRP_1, SIM_CRP_2, SIM_CRP_3, SIM_CRP_NO_ISP };

struct sim_write_transfer {
    uint32_t address = 0;
    uint32_t count = 0;
    uint32_t accepted = 0; // bytes of the blocks whose checksum matched
    uint32_t received = 0; // bytes received, the current block's included
    uint32_t lines = 0;    // data lines of the current block
    uint32_t sum = 0;      // byte sum of the current block
    // A damage fault: which line of the block, and a random pick of the character.
    bool damage = false;
    bool damaged = false;
    uint32_t sent_sum = 0; // byte sum of the current block as the host sent it
    uint32_t damage_line = 0;
    uint32_t damage_pick = 0;
    size_t damage_char = 0; // position in the line once its length is known; 0 = none
    int answer_fault = -1;  // a garbage or long fault action replacing this block's OK/RESEND
};

struct sim_read_transfer {
    uint32_t address = 0;
    uint32_t count = 0;
    uint32_t accepted = 0; // bytes of the blocks the host answered OK
    uint32_t block = 0;    // bytes in the block last sent
};

struct sim_chip {
    sim_chip_config config;
    sim_memory memory;
    sim_faults faults;
    sim_mode mode = SIM_MODE_ISP;
    std::string reason; // why the chip is in its mode
    sim_crp crp = SIM_CRP_NONE;
    sim_phase phase = SIM_PHASE_AUTOBAUD;
    bool echo = true;
    bool unlocked = false;
    bool isp_low = true;
    uint32_t resets = 0;
    std::vector<bool> prepared;
    std::string line;
    std::string line_as_sent; // the line before a damage fault altered it
    bool line_overflow = false;
    // The last byte received was a CR; and what to echo for an LF right
    // after it (set when the CR came).
    bool after_cr = false;
    std::string lf_echo;
    // A line taken at its CR has just started the code ("G").
    bool go_at_cr = false;
    sim_write_transfer write;
    sim_read_transfer read;
    uint64_t flash_changes = 0; // counts every change of flash
    // A weak flash bit (fault damage@copy): the lowest bit of this byte
    // inverts at the next copy or erase.
    bool weak_pending = false;
    uint32_t weak_address = 0;
    sim_uart_buffer receive;
    sim_anomalies anomalies;
    uint32_t line_baud = 0;  // the rate the host's bytes come at; 0 unknown
    uint32_t sync_baud = 0;  // the rate of the handshake, or the one "B" set
    uint32_t noted_baud = 0; // the other rate the bytes come at, once recorded
    sim_code code;           // the processor and its peripherals
};

// Sets up the memories (erased flash, zeroed RAM) and the pins; the chip is
// held in reset until sim_chip_power_on, so the owner can load flash first.
void sim_chip_init(sim_chip *chip, const sim_chip_config *config);

// Releases reset for the first time.
void sim_chip_power_on(sim_chip *chip, sim_output *output);

// Feeds bytes received on the serial line.
void sim_chip_receive(sim_chip *chip, const void *data, size_t length, sim_output *output);

// The rate at which the host sends the bytes that follow (0 when unknown).
// Bytes at another rate than the handshake's are an anomaly: a real chip
// would read them as noise.
void sim_chip_line_rate(sim_chip *chip, uint32_t baud);

// Pulses RESET: the chip restarts, reads its code read protection and samples
// the ISP pin.
void sim_chip_reset(sim_chip *chip, sim_output *output);

// Holds RESET low (`low` true) or releases it, which restarts the chip.
void sim_chip_set_reset(sim_chip *chip, bool low, sim_output *output);

// Sets the level of the ISP pin (PIO0_1), sampled at the next reset.
void sim_chip_set_isp(sim_chip *chip, bool low);

// The boot ROM takes over without a reset, as IAP 57 makes it: ISP mode,
// waiting for "?".
void sim_chip_reinvoke_isp(sim_chip *chip, sim_output *output);

// Runs the chip's code, if any, up to the host's clock `now_us`.
void sim_chip_advance(sim_chip *chip, int64_t now_us, sim_output *output);

// When the chip next needs sim_chip_advance, on the host's clock, or -1.
int64_t sim_chip_next_us(const sim_chip *chip);

// How many bytes sim_chip_receive takes now: any number in ISP mode, as many
// as the line to UART0 holds while code runs.
size_t sim_chip_input_room(const sim_chip *chip);

// While code runs: no byte is on its way to UART0.
bool sim_chip_line_empty(const sim_chip *chip);

// The chip's state in the text form of the state file: "key value" lines,
// "state" first.
std::string sim_chip_state(const sim_chip *chip);
