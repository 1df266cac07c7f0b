/*
 * Keeps a capped list of anomalies beside an uncapped count, and turns both into state text.
 */
#include "sim/sim_anomaly.h"

#include <cstdio>

void sim_anomaly_record(sim_anomalies *anomalies, sim_anomaly_kind kind, const std::string &text) {
    // Counted before the cap is tested: after 40 records the count is 40 while kept holds the
    // first 32.
    anomalies->count++;
    if (anomalies->kept.size() < SIM_ANOMALY_KEPT) {
        anomalies->kept.push_back({kind, text});
    }
}

const char *sim_anomaly_kind_name(sim_anomaly_kind kind) {
    // Indexed by the enum's value, so the order must match sim_anomaly_kind: SIM_ANOMALY_BAUD is 5
    // and gives "baud".
    static const char *const names[] = {"data_line",   "checksum", "unerased",  "rom_ram",
                                        "in_transfer", "baud",     "frequency", "overrun",
                                        "go_line_end", "divisor",  "clock",     "remap"};
    return names[kind];
}

std::string sim_anomalies_state(const sim_anomalies *anomalies) {
    std::string text = "anomalies " + std::to_string(anomalies->count) + "\n";
    for (const sim_anomaly &anomaly : anomalies->kept) {
        text += std::string("anomaly ") + sim_anomaly_kind_name(anomaly.kind) + " " + anomaly.text +
                "\n";
    }
    return text;
}

std::string sim_hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}
