// The report that "-flash" and "-erase" print instead of the exchange: sizes
// and rates as people read them, and a progress display that redraws one
// line on a terminal and prints one line per chunk anywhere else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct lpc_chunk;
struct lpc_flash_plan;
struct lpc_sector_run;

// "448 bytes", "4 KB", "1.5 KB", "2 MB".
std::string flash_size_text(uint64_t bytes);

// "448 bytes in 0.41 s (1.1 KB/s)".
std::string flash_rate_text(uint64_t bytes, double seconds);

// The in-place progress line of a phase ("Programming", "Verifying"), at most
// columns - 1 characters long, so that a terminal never wraps it:
// "Programming [#####-----]  50%  16384/32768 bytes" where there is room, with
// a narrower bar, then without the byte counts, then without the bar as the
// width shrinks.
std::string flash_progress_line(const char *phase, uint64_t done, uint64_t total, int columns);

enum flash_progress_mode {
    FLASH_PROGRESS_OFF,      // nothing (-quiet)
    FLASH_PROGRESS_LINES,    // a line per chunk: a pipe, a file, or among trace lines
    FLASH_PROGRESS_IN_PLACE, // one line redrawn as every block goes
};

// In place when standard output is a terminal and no trace lines break the
// line up; a line per chunk otherwise; nothing when quiet.
flash_progress_mode flash_progress_mode_for(bool quiet, bool traced);

struct flash_progress {
    flash_progress_mode mode;
    const char *phase;
    uint64_t done;
    uint64_t total;
};

// Starts a display of a phase of total bytes.
void flash_progress_start(flash_progress *progress, const char *phase, uint64_t total,
                          flash_progress_mode mode);

// Counts bytes as done: a block the chip took or sent. In place, redraws the
// line to fit the terminal's width as it is now.
void flash_progress_add(flash_progress *progress, uint32_t bytes);

// A chunk of size bytes at address is through; a line per chunk says so.
void flash_progress_chunk(flash_progress *progress, uint32_t address, uint32_t size);

// Ends the in-place line, if one is drawn and no message has ended it, so
// that what follows starts on a line of its own.
void flash_progress_end(flash_progress *progress);

// The "Programming" phase: program runs on each of the plan's chunks in
// order, the display moving with them (program counts the blocks within a
// chunk with flash_progress_add). 0, or -1 at the first chunk that fails.
int flash_progress_program(flash_progress *progress, const lpc_flash_plan &plan,
                           flash_progress_mode mode,
                           const std::function<int(const lpc_chunk &)> &program);

// "flashing stopped at <address> (sector N) by SIGINT": the error line of a
// run that a signal stopped (base/interrupt.h).
void flash_report_interrupted(uint32_t address);

// The hint after a failure that erased sector 0 before its vector table was
// written again.
void flash_report_sector_0_blank();

// The end of the error line after flash was found other than the image once
// the vector block went in, which erased sector 0 again: erased 0 when that
// worked, -1 when it failed.
const char *flash_unbooted_text(int erased);

// "<what> sectors 0, 2 to 7 (28 KB)": nothing when runs is empty.
void flash_report_sectors(const char *what, const std::vector<lpc_sector_run> &runs);

// The copy units (LPC_COPY_UNIT bytes) that the addresses first to last touch.
uint32_t flash_copy_units(uint32_t first, uint32_t last);

// "Programming 8 KB in 2 chunks of up to 4096 bytes", with the copy units of
// erased bytes the plan skips of the `units` it was made from, and whether
// sector 0 comes last.
void flash_report_plan(const lpc_flash_plan &plan, uint32_t units, uint32_t chunk_size);

// The bytes a read-back found other than the image's.
struct flash_differences {
    uint32_t count;
    uint32_t first; // the address of the first of them
    int found;      // what flash holds there
    int expected;   // and what the image has
};

// Counts found, the byte at `at`, when it is not the image's `expected`.
void flash_compare_byte(flash_differences *differences, uint32_t at, int found, int expected);

// The lines after the error of a comparison that found differences between
// first and last: the first byte that differs, and how many do.
void flash_report_differences(const flash_differences &differences, uint32_t first, uint32_t last);
