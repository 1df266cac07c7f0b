// An output file that appears whole or not at all: the text goes into a
// temporary file in the same folder, which replaces the named file only once
// it is complete and on disk. An existing file is never left half-written,
// and a failed or interrupted run leaves no temporary file behind.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

struct output_file {
    std::string name;      // as the user gave it, for messages
    std::string target;    // the file that gets replaced: name with symbolic links resolved
    std::string temporary; // the file being written, next to target
    FILE *stream;          // open on temporary while the output is pending
    mode_t mode;           // permissions for the finished file
    bool existed;          // name was there before: a failure must leave it as it was
};

// Checks that name can be written (an existing regular file the user may
// write, or a new file in an existing folder) and creates the temporary file.
// Returns 0 with file->stream open for writing; otherwise prints (on
// standard error) "Error: Cannot open output file <name>" and why, and
// returns -1.
// While the output is pending, a signal that ends the program at once
// (base/interrupt.h) removes the temporary file first.
int output_file_open(output_file *file, const char *name);

// Drops the pending output: closes the stream and removes the temporary
// file, so that the named file stays as it was, or absent.
void output_file_discard(output_file *file);

// Flushes and syncs the text, closes the stream and renames the temporary
// file into place. Returns 0, or -1 after printing "Error: Cannot write
// output file <name>" and why; the temporary file is then removed and an
// existing file keeps its old contents.
int output_file_commit(output_file *file);
