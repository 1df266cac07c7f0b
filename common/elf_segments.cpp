/*
 * Loads a 32-bit ARM executable from a buffer by its program headers, placing the file bytes of
 * each loadable segment at its physical address. read_elf_segments checks the magic, header
 * length, machine and table ranges in that order, since each step reads bytes that an earlier one
 * has shown to exist. Each segment is then checked against the file and the flash before it is
 * stored, and the image's bounds are set once the loop is through. A missing magic gives -2; other
 * failures leave a reason in *error.
 */
#include "common/elf_segments.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/elf_file.h"
#include "common/memory.h"

namespace {

constexpr uint8_t elf_magic[4] = {0x7F, 'E', 'L', 'F'};
constexpr size_t EI_CLASS = 4;
constexpr size_t EI_DATA = 5;
constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint8_t ELFDATA2MSB = 2;
constexpr size_t e_machine_at = 18;
constexpr uint16_t EM_ARM = 40;
// Covers the fixed offsets read below, the last being e_shnum at 48 to 49.
constexpr size_t elf_header_size = 52;
constexpr uint32_t program_header_size = 32;

// Machines whose executables are likely to be handed to -flash by mistake.
struct elf_machine {
    uint16_t number;
    const char *name;
};
constexpr elf_machine machines[] = {
    {2, "SPARC"},       {3, "x86"},        {4, "Motorola 68000"}, {8, "MIPS"},    {20, "PowerPC"},
    {21, "PowerPC 64"}, {22, "IBM S/390"}, {40, "ARM"},           {42, "SuperH"}, {43, "SPARC V9"},
    {50, "IA-64"},      {62, "x86-64"},    {83, "AVR"},           {94, "Xtensa"}, {105, "MSP430"},
    {183, "AArch64"},   {243, "RISC-V"},   {258, "LoongArch"},
};

// Takes up to 4 bytes: 0x34 0x12 gives 0x34 | 0x12 << 8 = 0x1234. Each byte is widened to unsigned
// first, as a shift by 24 could overflow a signed int.
uint32_t little_endian(const uint8_t *bytes, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; i++) {
        value |= uint32_t{bytes[i]} << (8 * i);
    }
    return value;
}

// "x86-64, 64-bit, little-endian": the machine, class and byte order that the
// identification and e_machine (in the file's own byte order) give.
std::string describe(const uint8_t *bytes) {
    const uint8_t *machine_field = bytes + e_machine_at;
    // Bytes 0x00 0x15 in a big-endian file give 21, PowerPC 64; read the other way round they
    // would give 5376 and match nothing.
    const uint16_t machine = bytes[EI_DATA] == ELFDATA2MSB
                                 ? static_cast<uint16_t>(machine_field[0] << 8 | machine_field[1])
                                 : static_cast<uint16_t>(little_endian(machine_field, 2));
    // Stays when the table lacks the number, so 5000 is reported as "machine 5000".
    std::string text = loader_text("machine %u", machine);
    for (const elf_machine &known : machines) {
        if (known.number == machine) {
            text = known.name;
        }
    }
    const uint8_t elf_class = bytes[EI_CLASS];
    text += elf_class == ELFCLASS32   ? ", 32-bit"
            : elf_class == ELFCLASS64 ? ", 64-bit"
                                      : loader_text(", ELF class %u", elf_class);
    const uint8_t order = bytes[EI_DATA];
    text += order == ELFDATA2LSB   ? ", little-endian"
            : order == ELFDATA2MSB ? ", big-endian"
                                   : loader_text(", byte order %u", order);
    return text;
}

// The byte order is tested before e_machine, since little_endian reads that field correctly only
// in a little-endian file. The caller must have checked the header's length.
bool is_arm_executable(const uint8_t *bytes) {
    return bytes[EI_CLASS] == ELFCLASS32 && bytes[EI_DATA] == ELFDATA2LSB &&
           little_endian(bytes + e_machine_at, 2) == EM_ARM;
}

// The section header table, which -flash does not read, lies inside the
// file: a linker writes it after the segments, so a file cut off in a copy or
// a download loses it first.
bool section_headers_inside(const uint8_t *bytes, size_t size) {
    const uint32_t shoff = little_endian(bytes + 32, 4);
    const uint32_t shentsize = little_endian(bytes + 46, 2);
    const uint32_t shnum = little_endian(bytes + 48, 2);
    // A file without sections has no table to lose. Otherwise 10 headers of 40 bytes from 1000
    // need a file of at least 1400 bytes; the sum is 64-bit, so a large shoff cannot wrap.
    return shnum == 0 || uint64_t{shoff} + uint64_t{shnum} * shentsize <= size;
}

// Leaves out the virtual address and the memory size: data goes where it is stored in flash, not
// where it runs, and zero-filled memory beyond filesz is not written.
struct program_header {
    uint32_t type;
    uint32_t offset;
    uint32_t paddr;
    uint32_t filesz;
};

// Jumps from 4 to 12 because the virtual address lies at 8.
program_header read_program_header(const uint8_t *at) {
    return {little_endian(at, 4), little_endian(at + 4, 4), little_endian(at + 12, 4),
            little_endian(at + 16, 4)};
}

} // namespace

int32_t read_elf_segments(const uint8_t *bytes, size_t size, memory_image *memory,
                          uint64_t flash_end, loader_error *error) {
    image_clear(memory);
    // The length is tested first so that memcmp stays inside the buffer.
    if (size < sizeof(elf_magic) || std::memcmp(bytes, elf_magic, sizeof(elf_magic)) != 0) {
        return -2;
    }
    if (size < elf_header_size) {
        return loader_fail(error, loader_text("the ELF header is cut off (%zu of %zu bytes)", size,
                                              elf_header_size));
    }
    // describe reads bytes up to 19, which the header length check above has ensured.
    if (!is_arm_executable(bytes)) {
        return loader_fail(error, "an ELF file for another machine (" + describe(bytes) +
                                      "): -flash takes a 32-bit little-endian ARM executable");
    }
    const uint32_t phoff = little_endian(bytes + 28, 4);
    const uint32_t phentsize = little_endian(bytes + 42, 2);
    const uint32_t phnum = little_endian(bytes + 44, 2);
    if (phnum == 0) {
        return loader_fail(error, "no program headers");
    }
    // Larger entries are accepted: the loop steps by phentsize and reads only the fields it knows.
    if (phentsize < program_header_size) {
        return loader_fail(
            error, loader_text("e_phentsize %u is too small for a program header", phentsize));
    }
    if (uint64_t{phoff} + uint64_t{phnum} * phentsize > size) {
        return loader_fail(error, "program header table lies outside the file");
    }
    if (!section_headers_inside(bytes, size)) {
        return loader_fail(
            error, "the section header table lies outside the file: the file may be cut off");
    }

    // No 32-bit address can equal this start value, so finding it unchanged after the loop means
    // that nothing was loaded.
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
    uint64_t claimed = 0; // file bytes taken by the segments so far
    for (uint32_t index = 0; index < phnum; index++) {
        const program_header header =
            read_program_header(bytes + phoff + uint64_t{index} * phentsize);
        // Skipping empty segments also keeps the computation of last, which subtracts 1, from
        // going below the start address.
        if (header.type != ELF_PT_LOAD || header.filesz == 0) {
            continue;
        }
        if (uint64_t{header.offset} + header.filesz > size) {
            return loader_fail(error, loader_text("segment %u lies outside the file", index));
        }
        // Inclusive and 64-bit: 0x200 bytes at 0x10000 end at 0x101FF, and a segment that passes
        // 0xFFFFFFFF does not wrap to a low address.
        const uint64_t last = uint64_t{header.paddr} + header.filesz - 1;
        if (loader_check_flash(header.paddr, last, flash_end, error) != 0) {
            // The flash check knows only addresses, so the segment's number is put in front of its
            // reason.
            error->reason = loader_text("segment %u: ", index) + error->reason;
            return -1;
        }
        // No byte of a well-formed file belongs to two segments, so their
        // sizes never add up to more than the file holds.
        claimed += header.filesz;
        if (claimed > size) {
            return loader_fail(
                error, loader_text("segment %u overlaps other segments in the file", index));
        }
        uint32_t clash = 0;
        // Bytes are marked with the segment's index plus one. On a clash the marker already there
        // names the earlier segment: marker 3 is reported as segment 2.
        if (loader_supply(memory, header.paddr, bytes + header.offset, header.filesz,
                          static_cast<int32_t>(index + 1), &clash) != 0) {
            return loader_fail(error,
                               loader_text("segments %d and %u both put data at 0x%08x",
                                           image_get_marker(memory, clash) - 1, index, clash));
        }
        // Segments may come in any address order, so both ends are compared each time.
        lowest = std::min<uint64_t>(lowest, header.paddr);
        highest = std::max(highest, last);
    }
    if (lowest == UINT64_MAX) {
        return loader_fail(error, "no loadable segment");
    }
    memory->low_address = static_cast<uint32_t>(lowest);
    memory->high_address = static_cast<uint32_t>(highest);
    return 0;
}
