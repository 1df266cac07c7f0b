// The simulated chip as the witness of a run: what it recorded, while the run
// went on, of the things a host does that a real boot ROM would punish (the
// anomalies of sim/README.md). A run that ends with status 0 claims success,
// and a successful run must leave nothing in the record. Reports to
// GoogleTest; safe to use from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/end_to_end.h"
#include "tests/support/sim_device.h"

class sim_witness {
  public:
    // Takes note of the record as it stands.
    explicit sim_witness(const sim_device &chip);

    // The "anomaly KIND TEXT" lines recorded since, one a line, those of the
    // kind `known` (such as "rom_ram") left out; "" when there are none.
    std::string recorded(const char *known = nullptr) const;

    // Fails the test when `succeeded` and the chip recorded anything since
    // (but anomalies of the kind `known`); `what` names the run.
    void expect_clean(bool succeeded, const std::string &what, const char *known = nullptr) const;

  private:
    const sim_device &chip_;
    uint64_t before_;
};

// Runs lorva_prog -lpc -port on the chip's device, then words (see
// run_lorva_prog in end_to_end.h), with the chip as witness: a run that ends
// with status 0 and left anomalies (but of the kind `known`) fails the test.
prog_run run_lorva_prog(const sim_device &chip, const std::vector<std::string> &words,
                        const char *known = nullptr, int timeout_ms = 60000);

// run_lorva_prog with the chip as witness, which must also end before the
// hang guard and print the banner; the run's out is what follows the banner,
// its err the error lines, hints and warnings.
prog_run run_on_chip(const sim_device &chip, const std::vector<std::string> &words,
                     const char *known = nullptr);

// True when a record holds only what a chip that a stopped run left in the
// middle of a "W" records as the next run's handshake ends that transfer:
// its lines taken for data ("?" and the probe make one data line), and the
// checksums of the blocks they went into, which cannot be known.
bool only_recovery_anomalies(const std::string &recorded);
