/*
 * Compares the chip's anomaly record before and after a run by parsing its state file. The state
 * holds a total and a list of lines, and the total noted at construction marks where the new ones
 * begin. The run helpers build a witness, run the program and then check the record, so the order
 * of these steps matters.
 */
#include "tests/support/sim_witness.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"

namespace {

struct anomaly_record {
    uint64_t count = 0;
    std::vector<std::string> kept; // the "anomaly ..." lines
};

anomaly_record record_of(const std::string &state) {
    anomaly_record record;
    std::istringstream lines(state);
    std::string line;
    while (std::getline(lines, line)) {
        // The total and the single records differ at the seventh letter, so neither prefix matches
        // the other: "anomalies 12" sets the count to 12.
        if (line.rfind("anomalies ", 0) == 0) {
            record.count = std::stoull(line.substr(10));
        } else if (line.rfind("anomaly ", 0) == 0) {
            record.kept.push_back(line);
        }
    }
    return record;
}

} // namespace

sim_witness::sim_witness(const sim_device &chip)
    : chip_(chip), before_(record_of(chip.state()).count) {}

std::string sim_witness::recorded(const char *known) const {
    const anomaly_record now = record_of(chip_.state());
    std::string text;
    for (size_t i = before_; i < now.kept.size(); ++i) {
        if (known == nullptr || now.kept[i].rfind("anomaly " + std::string(known) + " ", 0) != 0) {
            text += now.kept[i] + "\n";
        }
    }
    // Beyond what the chip keeps, only the number is known.
    const uint64_t seen = std::max<uint64_t>(before_, now.kept.size());
    // With before_ 3, 5 kept and a count of 9, 4 more are reported; with before_ 7, it is 2. Their
    // kind is unknown, so known cannot leave them out.
    if (now.count > seen) {
        text += std::to_string(now.count - seen) + " more anomalies, not kept\n";
    }
    return text;
}

void sim_witness::expect_clean(bool succeeded, const std::string &what, const char *known) const {
    // A run that failed may leave anomalies, since it claimed nothing.
    if (succeeded) {
        EXPECT_EQ(recorded(known), "")
            << what << " succeeded, but the simulated chip saw the host do what a real chip "
            << "would punish";
    }
}

prog_run run_on_chip(const sim_device &chip, const std::vector<std::string> &words,
                     const char *known) {
    const prog_run result = run_lorva_prog(chip, words, known);
    EXPECT_FALSE(result.timed_out) << quoted_arguments(words);
    EXPECT_EQ(result.banner, lorva_prog_banner);
    return result;
}

prog_run run_lorva_prog(const sim_device &chip, const std::vector<std::string> &words,
                        const char *known, int timeout_ms) {
    // Must be made before the run, or the run's own anomalies would count as old. The call below
    // takes a path and is another overload, not a recursion.
    const sim_witness witness(chip);
    prog_run result = run_lorva_prog(chip.path(), words, timeout_ms);
    witness.expect_clean(result.status == 0, "lorva_prog " + quoted_arguments(words), known);
    return result;
}

// An empty record gives true, as no line speaks against it.
bool only_recovery_anomalies(const std::string &recorded) {
    std::istringstream lines(recorded);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("anomaly data_line ", 0) != 0 && line.rfind("anomaly checksum ", 0) != 0) {
            return false;
        }
    }
    return true;
}
