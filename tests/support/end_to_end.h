// Helpers for end-to-end runs of the built programs: test data, Intel HEX
// files, and lorva_prog run on a device. Safe to use from several threads;
// nothing here reports to GoogleTest itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"

// The built lorva_prog.
extern const std::string lorva_prog_path;

// The seven lines with which every run of lorva_prog begins.
extern const std::string lorva_prog_banner;

// Bytes without a pattern that a misplaced block could match.
std::string random_bytes(size_t length, uint32_t seed);

// True when every byte is 0xFF, the erased value of flash.
bool erased(const std::string &bytes);

// The little-endian word at address of bytes, and its replacement.
uint32_t word_at(const std::string &bytes, uint32_t address);
void put_word(std::string *bytes, uint32_t address, uint32_t value);

// The word sum of the vector table in flash: 0 when a reset would start the
// code.
uint32_t vector_sum(const std::string &flash);

// What flash holds after "-flash" of image at address: what it held before
// (by default an LPC1114's 32 KB, erased) elsewhere, and the vector table's
// checksum word completed when the image starts at 0.
std::string flash_after(const std::string &image, uint32_t address = 0,
                        std::string flash = std::string(32768, '\xff'));

// Writes bytes from address on as an Intel HEX file; false when it cannot.
bool write_hex_file(const std::string &path, uint32_t address, const std::string &bytes);

// What an Intel HEX file holds: its lowest address and the bytes from there
// to its highest one (none for a file without data). False when the file does
// not load.
bool read_hex_file(const std::string &path, uint32_t *address, std::string *bytes);

// A run of lorva_prog: what the process printed, with the banner (the first
// seven lines of standard output) split off.
struct prog_run {
    std::string banner; // as printed: lorva_prog_banner when all is well
    std::string out;    // standard output after the banner
    std::string err;
    int status = -1; // as in process_result
    int signal = 0;
    bool timed_out = false;
};

// The lines of a run that say what failed: those that begin with "Error:",
// on either stream, but for the fixed error lines of each exchange with the
// chip on standard output, which are its trace ("Error: lpc_send_command(...",
// a checksum failure, a read error, a serial port problem).
int error_lines(const prog_run &run);

// Splits the banner off the standard output of a run of lorva_prog. Output
// of fewer than seven lines is all banner.
prog_run split_banner(const process_result &result);

// Runs lorva_prog with arguments, feeding input to its standard input. A run
// still going after timeout_ms is killed (a hang guard, not a measurement).
prog_run run_prog(const std::vector<std::string> &arguments, const std::string &input = "",
                  int timeout_ms = 60000);

// Runs lorva_prog -lpc -port device, then words.
prog_run run_lorva_prog(const std::string &device, const std::vector<std::string> &words,
                        int timeout_ms = 60000);
