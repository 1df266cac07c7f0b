// What the file loaders share: the length of a regular file, a stretch of its
// bytes copied into a memory image, and the end of a load they refuse. For
// the loaders of -flash also: a file read whole into memory, bytes placed and
// marked with where they came from, and the reasons for refusing a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct memory_image;

// Stores the length of the open file into *length: 0, or -1 when it is no
// regular file (a device or a pipe has no length to check offsets against and
// may supply bytes without end).
int loader_file_length(FILE *file, uint64_t *length);

// Writes the length bytes of the file from offset on into the image, from
// address on. Returns the number of bytes copied: fewer than length only when
// the file ended early or could not be read.
uint64_t loader_copy(FILE *file, uint64_t offset, uint64_t length, memory_image *memory,
                     uint32_t address);

// Closes the file and sets both of the image's bounds to 0xFFFFFFFF, the mark
// that nothing was loaded. Returns -1.
int32_t loader_refuse(FILE *file, memory_image *memory);

// Why a file was refused. line and column count from 1 and say where in a
// text file; 0 where they do not apply.
struct loader_error {
    std::string reason;
    int line;
    int column;
};

// Sets *error and returns -1: how the loaders refuse a file.
int loader_fail(loader_error *error, std::string reason, int line = 0, int column = 0);

// The text that a printf format makes of the values, for a reason.
__attribute__((format(printf, 1, 2))) std::string loader_text(const char *format, ...);

// What a file that is shorter or longer than it was when its size was taken
// is refused with.
extern const char LOADER_FILE_CHANGED[];

// The most that -flash and -write read of a file: far more than any image for
// these parts' memory takes, an ELF file's debugging information included.
constexpr uint64_t LOADER_MAX_FILE_BYTES = 64u << 20;

// Reads the whole regular file into bytes at once, so that what is loaded
// cannot change under the loader. 0; or -1 with the reason when the file
// cannot be opened or read, is no regular file, holds more than max_bytes,
// or changed while it was read.
int loader_read_file(const char *path, uint64_t max_bytes, std::vector<uint8_t> *bytes,
                     loader_error *error);

// Sets the reason for refusing data from first to last when last lies at or
// beyond flash_end, the end of the largest flash; 0, or -1 when it does.
int loader_check_flash(uint32_t first, uint64_t last, uint64_t flash_end, loader_error *error);

// Writes count bytes from address on, each marked with source (a number > 0
// that names where it came from: a line, a segment), up to the first byte
// that an earlier source has already supplied. 0; or -1 with the address of
// that byte in *clash (its marker names the earlier source). The image must
// carry markers.
int loader_supply(memory_image *memory, uint32_t address, const uint8_t *bytes, size_t count,
                  int32_t source, uint32_t *clash);
