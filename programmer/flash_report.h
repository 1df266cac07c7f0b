// The report that "-flash" and "-erase" print instead of the exchange: sizes
// and rates as people read them, and a progress display that redraws one
// line on a terminal and prints one line per chunk anywhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct lpc_flash_plan;
struct lpc_sector_run;

// "448 bytes", "4 KB", "1.5 KB", "2 MB".
std::string flash_size_text(uint64_t bytes);

// "448 bytes in 0.41 s (1.1 KB/s)".
std::string flash_rate_text(uint64_t bytes, double seconds);

// "[##########----------]  50%  16384/32768 bytes", the bar width characters
// wide.
std::string flash_progress_bar(uint64_t done, uint64_t total, int width);

struct flash_progress {
    bool in_place; // redraw one line (a terminal) instead of a line per chunk
    uint64_t done;
    uint64_t total;
    bool drawn; // an in-place line is on the screen and not yet ended
};

// Starts a display of total bytes; in place only when standard output is a
// terminal and in_place_allowed (traces would break the line up).
void flash_progress_start(flash_progress *progress, uint64_t total, bool in_place_allowed);

// Counts a chunk of size bytes at address as done.
void flash_progress_chunk(flash_progress *progress, uint32_t address, uint32_t size);

// Ends the in-place line, if one is drawn, so that what follows starts on a
// line of its own.
void flash_progress_end(flash_progress *progress);

// "<what> sectors 0, 2 to 7 (28 KB)": nothing when runs is empty.
void flash_report_sectors(const char *what, const std::vector<lpc_sector_run> &runs);

// The copy units (LPC_COPY_UNIT bytes) that the addresses first to last touch.
uint32_t flash_copy_units(uint32_t first, uint32_t last);

// "Programming 8 KB in 2 chunks of up to 4096 bytes", with the copy units of
// erased bytes the plan skips of the `units` it was made from, and whether
// sector 0 comes last.
void flash_report_plan(const lpc_flash_plan &plan, uint32_t units, uint32_t chunk_size);
