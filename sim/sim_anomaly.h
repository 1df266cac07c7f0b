// The simulated chip as a witness: everything a host does that a real boot
// ROM would punish, or that shows a fault of the host, is recorded here, so
// that a run which looks fine against the simulated chip cannot hide a
// mistake that would break it on a board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum sim_anomaly_kind {
    SIM_ANOMALY_DATA_LINE,   // a "W" data line that does not carry what it announces
    SIM_ANOMALY_CHECKSUM,    // a checksum line that does not match the bytes sent
    SIM_ANOMALY_UNERASED,    // "C" onto flash that is not erased
    SIM_ANOMALY_ROM_RAM,     // "W" into the RAM the boot ROM uses itself
    SIM_ANOMALY_IN_TRANSFER, // a command, or another line, in the middle of a transfer
    SIM_ANOMALY_BAUD,        // bytes at another rate than the handshake's, without a new one
    SIM_ANOMALY_FREQUENCY,   // a clock frequency line that is not a number
    SIM_ANOMALY_OVERRUN,     // bytes lost to a full receive buffer: the host sent on after XOFF
    // The LF after the CR of a "G" line that the chip took at its CR: the
    // code that "G" started receives it.
    SIM_ANOMALY_GO_LINE_END,
    SIM_ANOMALY_DIVISOR, // UART0 divisors that break the fractional divider's rule
    SIM_ANOMALY_CLOCK,   // IAP 57 with the clocks not as the boot ROM left them
    SIM_ANOMALY_REMAP,   // IAP 57 with the flash, not the boot ROM, mapped at 0 (SYSMEMREMAP)
};

struct sim_anomaly {
    sim_anomaly_kind kind;
    std::string text;
};

// The record keeps the first SIM_ANOMALY_KEPT anomalies and counts them all.
constexpr size_t SIM_ANOMALY_KEPT = 32;

struct sim_anomalies {
    std::vector<sim_anomaly> kept;
    uint64_t count = 0;
};

void sim_anomaly_record(sim_anomalies *anomalies, sim_anomaly_kind kind, const std::string &text);

// The kind's name in the state text, such as "data_line".
const char *sim_anomaly_kind_name(sim_anomaly_kind kind);

// An address or word as the records write it: 0x and eight digits.
std::string sim_hex(uint32_t value);

// The record as state lines: "anomalies N", then "anomaly KIND TEXT" for
// each one kept.
std::string sim_anomalies_state(const sim_anomalies *anomalies);
