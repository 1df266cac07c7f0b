// ELF32 file access shared by the ELF loaders: the field readers, the
// identification check, and reads that are checked against the file's length.
#pragma once

#include <cstdint>
#include <cstdio>

struct memory_image;

// Each reader puts a value together from bytes read one by one at the current
// stream position; a byte past the end of the file counts as -1, which sets
// every bit from that byte's position upward.
int32_t read_int16_le(FILE *file);
int32_t read_int32_le(FILE *file);
int32_t read_int16_be(FILE *file);
int32_t read_int32_be(FILE *file);

using elf_field_reader = int32_t (*)(FILE *file);

constexpr uint32_t ELF_SHT_SYMTAB = 2;
constexpr uint32_t ELF_SHT_STRTAB = 3;
constexpr uint32_t ELF_SHF_EXECINSTR = 0x4;
constexpr uint32_t ELF_PT_LOAD = 1;

struct elf_stream {
    FILE *file;
    uint64_t size; // length of the file in bytes
    elf_field_reader read16;
    elf_field_reader read32;
    uint64_t claimed; // bytes of section or segment data taken so far
    // A read inside the length came up short: the file shrank (or failed)
    // after its length was taken.
    bool cut_off;
};

// Checks the identification of an open file and chooses the field readers:
// 0 when it is a 32-bit ELF file of a known byte order (the image's endian
// set from it); -2 without the ELF magic (no message); -1 with a message
// otherwise. Closes the file on failure.
int elf_begin(elf_stream *elf, FILE *file, memory_image *memory);
void elf_end(elf_stream *elf);

// The field at offset, put together by the chosen reader (all ones from the
// first byte past the end of the file on). A field inside the file's length
// that cannot be read sets cut_off.
uint32_t elf_read32_at(elf_stream *elf, uint64_t offset);
uint32_t elf_read16_at(elf_stream *elf, uint64_t offset);
uint32_t elf_read8_at(elf_stream *elf, uint64_t offset);
// The count 32-bit fields from offset on, read in one pass.
void elf_read32s_at(elf_stream *elf, uint64_t offset, uint32_t *values, int count);

// 0 while every read inside the file's length got its bytes; -1 with the
// message "ELF Error: the file changed or was cut off while being read" once
// one did not.
int elf_check_intact(const elf_stream *elf);

// True when the bytes [offset, offset + length) lie inside the file; always
// for length 0.
bool elf_fits(const elf_stream *elf, uint64_t offset, uint64_t length);

// True when a table of count entries of entry_size bytes starting at offset,
// of which read_size bytes are read per entry, lies inside the file.
bool elf_table_fits(const elf_stream *elf, uint64_t offset, uint64_t count, uint64_t entry_size,
                    uint64_t read_size);

// Takes length bytes from the file's budget of data. No byte of a well-formed
// file belongs to two sections (or two segments), so their sizes never add up
// to more than the file holds; past that, the file is refused.
bool elf_claim(elf_stream *elf, uint64_t length);

// Reads the NUL-terminated string at offset into buffer, cut to max_chars
// characters. -1 when it starts or runs past the end of the file (or was
// cut off: see elf_check_intact).
int elf_read_string(elf_stream *elf, uint64_t offset, char *buffer, int max_chars);
