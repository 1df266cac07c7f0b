/*
 * Runs the simulated chip on files in a scratch directory and compares flash images. The
 * constructor starts the chip, and saved_flash ends it, since the flash file is read only after
 * the stop.
 */
#include "tests/support/flash_chip.h"

#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>

// sim_options runs while device_ is being initialized and uses scratch_ and both paths, so the
// class must declare device_ after them.
flash_chip::flash_chip(const std::vector<std::string> &options, const std::string &flash,
                       pacing speed)
    : flash_file_(scratch_.file("flash.bin")), state_file_(scratch_.file("state.txt")),
      device_(sim_options(options, flash, speed)) {}

std::vector<std::string> flash_chip::sim_options(const std::vector<std::string> &options,
                                                 const std::string &flash, pacing speed) const {
    // For erased flash no file is written.
    if (!flash.empty()) {
        scratch_.write_file("flash.bin", flash);
    }
    std::vector<std::string> all = {"--flash", flash_file_, "--state", state_file_};
    if (speed == fast) {
        all.insert(all.begin(), "--fast");
    }
    all.insert(all.end(), options.begin(), options.end());
    return all;
}

std::string flash_chip::saved_flash() {
    EXPECT_EQ(device_.stop(), 0);
    return read_file(flash_file_);
}

std::string first_difference(const std::string &found, const std::string &expected) {
    // Equal sizes let the loop index both strings with one counter.
    if (found.size() != expected.size()) {
        return "sizes " + std::to_string(found.size()) + " and " + std::to_string(expected.size());
    }
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i] != expected[i]) {
            char text[64];
            snprintf(text, sizeof text, "0x%05zx: 0x%02x instead of 0x%02x", i,
                     static_cast<uint8_t>(found[i]), static_cast<uint8_t>(expected[i]));
            return text;
        }
    }
    return "none";
}
