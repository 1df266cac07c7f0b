// -report FILE: one JSON object per board and run, appended as one line
// (JSON Lines) whatever the run's result, so that a production line keeps
// which chip got which image.
#pragma once

#include <cstdint>
#include <string>

#include "programmer/isp/commands.h"
#include "programmer/operations/flash_next.h"

struct report_record {
    std::string port;
    std::string usb_serial; // "" when not a USB adapter or it has none
    std::string command;    // "-flash", "-info", "-erase", "-read"
    lpc_identity identity;  // read after the handshake; known false when not
    std::string image_file; // -flash's file or -read's output; "" for none
    std::string image_sha256;
    bool has_range; // first and last hold the image's flash range
    uint32_t first;
    uint32_t last;
    bool flashed; // stats hold what -flash did
    lpc_flash_stats stats;
    double seconds;     // from the start of the run to its end
    std::string result; // "ok", or the error line that ended the run
};

// The SHA-256 of a file's bytes in lower-case hex, or "" when it cannot be
// read.
std::string report_file_sha256(const char *path);

// The record as one line of JSON, without the line feed; `time` is the
// record's moment in UTC, ISO 8601.
std::string report_json(const report_record *record, const std::string &time);

// Appends the record to the file at path (created with mode 0644 when
// missing), as one write, so that the boards of one run never mix their
// lines. 0, or -1 after an error.
int report_append(const char *path, const report_record *record);

// Opens the report for appending (creating it, empty, with mode 0644 when
// missing) and closes it again: 0, or -1 after an error line, so that a run
// finds out before it starts that its line could not be kept.
int report_check(const char *path);

// The current time in UTC, ISO 8601 to the second: "2027-01-03T05:40:00Z".
std::string report_time_now();
