// Misbehaviour on demand, for tests: where the simulated chip goes wrong, how,
// and when, with a seeded generator so that every run can be repeated.
//
// A fault is written ACTION@POINT[WHEN]:
//   ACTION  damage       one character of a data block altered on the wire
//                        (W: on its way in, so the chip answers RESEND;
//                        R: on its way out, the checksum line staying true)
//           stop         the chip stops answering until it is reset
//           garbage      a line of random bytes instead of the answer
//           long         an over-long line (300 characters) instead of the answer
//           hangup       the pseudo-terminal is closed: the device disappears
//           refuse=CODE  the command is refused with status CODE
//           wrong        a wrong handshake answer, after which the chip waits
//                        for "?" again
//           noise        a garbled handshake answer (noise bytes, then the
//                        answer without its first byte), after which the chip
//                        waits for "?" again
//           mute         the line to running code carries nothing at the rate
//                        UART0 takes now, until the code changes it again
//           pause=MS     the host's bytes pause for MS milliseconds before
//                        this one (as a busy host or an adapter pauses)
//   POINT   sync1 sync2 sync3  the answer to "?", to "Synchronized", to the
//                        frequency line
//           a command letter (J, W, ...)  the status line of that command
//           wdata        a block of data lines of "W" (received): stop and
//                        hangup strike as it begins, garbage and long replace
//                        its OK or RESEND
//           rdata        a block of data lines of "R" (sent): the faults
//                        strike at its middle line
//           rx, tx       a byte that running code receives, or sends, on UART0:
//                        damage alters it, stop cuts the line until reset
//           baud         a change of UART0's rate while code runs (each rate it
//                        takes with the divisor latch closed): stop cuts the
//                        line until reset, mute until the next change
//           pll          the PLL starting to lock (powered up, or set anew):
//                        stop keeps it from locking until it starts again
//           copy         a copy of RAM to flash (C, or IAP 51): damage programs
//                        it well, but the lowest bit of its last byte is weak
//                        and reads inverted from the next copy or erase on
//   WHEN    #N           the Nth occurrence of the point (default #1)
//           *            every occurrence
//           %P           each occurrence with probability P percent
// damage needs wdata, rdata, rx, tx or copy, refuse a command letter, wrong
// and noise a sync point, mute baud, pause rx; rx, tx and baud take only
// those and stop, copy only damage, pll only stop.
// Every transmission of a block counts, resends included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum sim_fault_action {
    SIM_FAULT_DAMAGE,
    SIM_FAULT_STOP,
    SIM_FAULT_GARBAGE,
    SIM_FAULT_LONG,
    SIM_FAULT_HANGUP,
    SIM_FAULT_REFUSE,
    SIM_FAULT_WRONG,
    SIM_FAULT_NOISE,
    SIM_FAULT_MUTE,
    SIM_FAULT_XOFF,
    SIM_FAULT_PAUSE,
};

enum sim_fault_point {
    SIM_POINT_SYNC,
    SIM_POINT_COMMAND,
    SIM_POINT_WDATA,
    SIM_POINT_RDATA,
    SIM_POINT_CODE_RX, // a byte running code receives on UART0
    SIM_POINT_CODE_TX, // a byte it sends
    SIM_POINT_BAUD,    // a change of UART0's rate while code runs
    SIM_POINT_COPY,    // a copy of RAM to flash
    SIM_POINT_PLL,     // the PLL starting to lock
};

enum sim_fault_when { SIM_WHEN_NTH, SIM_WHEN_EVERY, SIM_WHEN_RATE };

struct sim_fault {
    sim_fault_action action = SIM_FAULT_STOP;
    int status = 0;   // refuse
    int pause_ms = 0; // pause
    sim_fault_point point = SIM_POINT_COMMAND;
    int detail = 0; // the command letter, or the sync step 1 to 3
    sim_fault_when when = SIM_WHEN_NTH;
    uint64_t nth = 1;
    double rate = 0; // probability, 0 to 1
};

struct sim_faults {
    std::vector<sim_fault> list;
    std::vector<uint64_t> seen; // occurrences of each fault's point so far
    uint64_t rng = 0;
};

// Parses one fault; on failure returns -1 with a message in `error`.
int sim_fault_parse(const char *text, sim_fault *fault, std::string *error);

void sim_faults_init(sim_faults *faults, const std::vector<sim_fault> &list, uint64_t seed);

// Counts one occurrence of the point and returns the first fault that strikes
// there, or nullptr.
const sim_fault *sim_faults_strike(sim_faults *faults, sim_fault_point point, int detail);

// The seeded generator behind every random choice of the faults.
uint32_t sim_faults_random(sim_faults *faults);

// A line of random bytes, without CR or LF inside or a line end.
std::string sim_faults_garbage(sim_faults *faults);

// One to three bytes of line noise (high bit set, so never CR, LF or "?").
std::string sim_faults_noise(sim_faults *faults);

// The --help text of the faults: their grammar, one entry a line.
std::string sim_fault_help();

// A line far longer than any ISP line, without its line end.
std::string sim_faults_long_line();
