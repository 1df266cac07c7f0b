// The simulated chip's files: the flash contents and the state text, written
// through a temporary file and a rename so that a reader never sees half of one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Loads a raw flash image into `flash` (already sized and erased): bytes the
// file does not supply stay as they are. A missing file loads nothing; a file
// longer than the flash is refused. Returns 0, or -1 with a message in `error`.
int sim_file_load_flash(const std::string &path, std::vector<uint8_t> *flash, std::string *error);

// Replaces the file at `path` with `data`. Returns 0, or -1 with a message.
int sim_file_replace(const std::string &path, const void *data, size_t size, std::string *error);

// "`what`: " and the text of errno, for a failed system call.
std::string sim_system_failure(const std::string &what);
