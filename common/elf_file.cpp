/*
 * Gives the ELF loaders checked access to an open file through an elf_stream. elf_begin takes the
 * file's length, checks the identification and picks the field readers, so it must succeed before
 * the other calls; elf_end closes the file. A field read seeks, reads, and then compares the
 * stream's state with that length. A short read inside the length sets cut_off, which stays set,
 * so callers can make several reads and ask elf_check_intact once before using the values.
 */
#include "common/elf_file.h"

#include <algorithm>
#include <cstring>

#include "common/loader_file.h"
#include "common/memory.h"

namespace {

constexpr int EI_NIDENT = 16;
constexpr unsigned char elf_magic[4] = {0x7F, 'E', 'L', 'F'};
constexpr int EI_CLASS = 4;
constexpr int EI_DATA = 5;
constexpr unsigned char ELFCLASS32 = 1;
constexpr unsigned char ELFDATA2LSB = 1;
constexpr unsigned char ELFDATA2MSB = 2;

// A byte past the end reads as EOF (-1): as unsigned, all bits set.
uint32_t next_byte(FILE *file) {
    return static_cast<uint32_t>(std::getc(file));
}

} // namespace

// The bytes are read in separate statements because the operands of a single expression could be
// evaluated in either order. If the file ends after a first byte 0x28, the result is 0xFFFFFF28:
// negative, which a complete field cannot be.
int32_t read_int16_le(FILE *file) {
    uint32_t value = next_byte(file);
    value |= next_byte(file) << 8;
    return static_cast<int32_t>(value);
}

int32_t read_int32_le(FILE *file) {
    uint32_t value = next_byte(file);
    value |= next_byte(file) << 8;
    value |= next_byte(file) << 16;
    value |= next_byte(file) << 24;
    return static_cast<int32_t>(value);
}

// The low byte comes last here, so a missing second byte turns the whole value into -1.
int32_t read_int16_be(FILE *file) {
    uint32_t value = next_byte(file) << 8;
    value |= next_byte(file);
    return static_cast<int32_t>(value);
}

int32_t read_int32_be(FILE *file) {
    uint32_t value = next_byte(file) << 24;
    value |= next_byte(file) << 16;
    value |= next_byte(file) << 8;
    value |= next_byte(file);
    return static_cast<int32_t>(value);
}

int elf_begin(elf_stream *elf, FILE *file, memory_image *memory) {
    // Without a length every offset lies outside: nothing is read.
    elf->size = 0;
    loader_file_length(file, &elf->size);
    elf->cut_off = false;
    // A file shorter than the identification leaves zeros in its place.
    unsigned char ident[EI_NIDENT] = {};
    size_t got = std::fread(ident, 1, sizeof(ident), file);
    if (got < sizeof(elf_magic) || std::memcmp(ident, elf_magic, sizeof(elf_magic)) != 0) {
        std::fclose(file);
        return -2;
    }
    // Tells a short file from a shrinking one: 10 bytes read from a file of 10 is complete, 10
    // read from a file of 100 is cut off.
    elf->cut_off = got < std::min<uint64_t>(sizeof(ident), elf->size);
    if (elf_check_intact(elf) != 0) {
        std::fclose(file);
        return -1;
    }
    if (ident[EI_CLASS] != ELFCLASS32) {
        std::printf("ELF Error: e_ident shows incorrect type\n");
        std::fclose(file);
        return -1;
    }
    if (ident[EI_DATA] == ELFDATA2LSB) {
        elf->read16 = read_int16_le;
        elf->read32 = read_int32_le;
        memory->endian = 0;
    } else if (ident[EI_DATA] == ELFDATA2MSB) {
        elf->read16 = read_int16_be;
        elf->read32 = read_int32_be;
        memory->endian = 1;
    } else {
        std::printf("ELF Error: EI_DATA incorrect data encoding\n");
        std::fclose(file);
        return -1;
    }
    // Set only on success; the failures above have closed the file already.
    elf->file = file;
    elf->claimed = 0;
    return 0;
}

void elf_end(elf_stream *elf) {
    std::fclose(elf->file);
    elf->file = nullptr;
}

namespace {

// Seeks to offset for width bytes of fields; the reads follow.
void seek_fields(elf_stream *elf, uint64_t offset) {
    // An end or error flag left by an earlier read would otherwise be blamed on this one by
    // check_fields.
    std::clearerr(elf->file);
    std::fseek(elf->file, static_cast<long>(offset), SEEK_SET);
}

// After the reads: a field inside the file's length that met its end means
// that the file shrank.
void check_fields(elf_stream *elf, uint64_t offset, uint64_t width) {
    // A field that crosses the recorded end is expected to come up short: with size 50, 4 bytes at
    // 48 end at 52 and leave cut_off alone.
    if (offset + width <= elf->size && (std::feof(elf->file) || std::ferror(elf->file))) {
        elf->cut_off = true;
    }
}

uint32_t read_field_at(elf_stream *elf, uint64_t offset, uint64_t width, elf_field_reader read) {
    seek_fields(elf, offset);
    const auto value = static_cast<uint32_t>(read(elf->file));
    check_fields(elf, offset, width);
    return value;
}

// Has the signature read_field_at expects; a single byte needs no byte order.
int32_t read_int8(FILE *file) {
    return static_cast<int32_t>(next_byte(file));
}

} // namespace

uint32_t elf_read32_at(elf_stream *elf, uint64_t offset) {
    return read_field_at(elf, offset, 4, elf->read32);
}

uint32_t elf_read16_at(elf_stream *elf, uint64_t offset) {
    return read_field_at(elf, offset, 2, elf->read16);
}

uint32_t elf_read8_at(elf_stream *elf, uint64_t offset) {
    return read_field_at(elf, offset, 1, read_int8);
}

void elf_read32s_at(elf_stream *elf, uint64_t offset, uint32_t *values, int count) {
    seek_fields(elf, offset);
    for (int i = 0; i < count; i++) {
        values[i] = static_cast<uint32_t>(elf->read32(elf->file));
    }
    // The run is judged as a whole, against the end of its last field.
    check_fields(elf, offset, 4 * static_cast<uint64_t>(count));
}

int elf_check_intact(const elf_stream *elf) {
    if (!elf->cut_off) {
        return 0;
    }
    std::printf("ELF Error: %s\n", LOADER_FILE_CHANGED);
    return -1;
}

// Subtracts instead of adding: once offset <= size holds, size - offset cannot wrap, while offset
// + length could.
bool elf_fits(const elf_stream *elf, uint64_t offset, uint64_t length) {
    // No bytes lie outside the file, wherever they are said to start.
    return length == 0 || (offset <= elf->size && length <= elf->size - offset);
}

// The second check matters when entries are smaller than what is read from them: 3 entries of 10
// bytes at 100 end at 130, but reading 24 bytes of the last one reaches 144.
bool elf_table_fits(const elf_stream *elf, uint64_t offset, uint64_t count, uint64_t entry_size,
                    uint64_t read_size) {
    // Also keeps count - 1 below from wrapping.
    if (count == 0) {
        return true;
    }
    return elf_fits(elf, offset, count * entry_size) &&
           elf_fits(elf, offset + (count - 1) * entry_size, read_size);
}

// claimed stays at or below size, so the subtraction cannot wrap. With size 100 and 70 claimed, 30
// more are granted; 31 are refused and leave claimed as it was.
bool elf_claim(elf_stream *elf, uint64_t length) {
    if (length > elf->size - elf->claimed) {
        return false;
    }
    elf->claimed += length;
    return true;
}

// The buffer must hold max_chars + 1 bytes, as a name of full length is followed by its
// terminator.
int elf_read_string(elf_stream *elf, uint64_t offset, char *buffer, int max_chars) {
    buffer[0] = '\0';
    if (offset >= elf->size) {
        return -1;
    }
    std::fseek(elf->file, static_cast<long>(offset), SEEK_SET);
    for (int i = 0; i < max_chars; i++) {
        int c = std::getc(elf->file);
        if (c == EOF) {
            buffer[i] = '\0';
            // With size 100 and offset 98, an end at i = 2 is the known end of the file; an end at
            // i = 1 means that the file shrank.
            elf->cut_off = elf->cut_off || offset + static_cast<uint64_t>(i) < elf->size;
            return -1;
        }
        buffer[i] = static_cast<char>(c);
        if (c == 0) {
            return 0;
        }
    }
    buffer[max_chars] = '\0';
    return 0;
}
