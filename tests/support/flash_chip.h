// The built simulated chip with its flash and state kept in files, for
// end-to-end runs that look at the flash byte for byte afterwards.
#pragma once

#include <string>
#include <vector>

#include "tests/support/sim_device.h"
#include "tests/support/temp_dir.h"

class flash_chip {
  public:
    enum pacing { fast, paced };

    // Starts lorva_sim with these options and this flash ("" for erased):
    // fast answers at once (no pacing, no busy times); paced moves the bytes
    // at the line's rate, as a board does.
    explicit flash_chip(const std::vector<std::string> &options = {}, const std::string &flash = "",
                        pacing speed = fast);

    const std::string &path() const { return device_.path(); }
    const sim_device &device() const { return device_; }
    std::string state() const { return read_file(state_file_); }

    // Stops the chip, which saves its flash, and returns what it saved.
    std::string saved_flash();

  private:
    std::vector<std::string> sim_options(const std::vector<std::string> &options,
                                         const std::string &flash, pacing speed) const;

    temp_dir scratch_;
    std::string flash_file_;
    std::string state_file_;
    sim_device device_;
};

// The first address at which found and expected differ, for a readable
// failure; "none" when they are the same.
std::string first_difference(const std::string &found, const std::string &expected);

#define EXPECT_FLASH(found, expected) EXPECT_EQ(first_difference(found, expected), "none")
