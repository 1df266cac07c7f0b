// Builds small ELF32 files in memory for the loader tests: sections, program
// headers and symbol tables, in either byte order, with any header field or
// section field forged to show how the loaders handle malformed files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elf_test {

constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHF_WRITE = 0x1;
constexpr uint32_t SHF_ALLOC = 0x2;
constexpr uint32_t SHF_EXECINSTR = 0x4;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_NOTE = 4;
constexpr uint16_t EM_ARM = 40;

// One section as the test wants it described. The optional fields change only the section header;
// build() still writes data in full where it would lie anyway. Four bytes of data with size set to
// 0x1000 therefore give a header that claims far more than was written.
struct section {
    std::string name;
    uint32_t type = SHT_PROGBITS;
    uint32_t flags = 0;
    uint32_t addr = 0;
    std::vector<uint8_t> data;
    std::optional<uint32_t> size;        // sh_size instead of the data's length
    std::optional<uint32_t> offset;      // sh_offset instead of where the data lies
    std::optional<uint32_t> name_offset; // sh_name instead of the name's offset
};

// Leaves the three optional fields empty, so the header tells the truth until a test sets one of
// them on the result.
inline section make_section(std::string name, uint32_t type, uint32_t flags, uint32_t addr,
                            std::vector<uint8_t> data) {
    section s;
    s.name = std::move(name);
    s.type = type;
    s.flags = flags;
    s.addr = addr;
    s.data = std::move(data);
    return s;
}

inline section exec_section(std::string name, uint32_t addr, std::vector<uint8_t> data) {
    return make_section(std::move(name), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, addr,
                        std::move(data));
}

// The type can be replaced, but the bytes passed in are written to the file whatever it is, even
// for SHT_NOBITS.
inline section data_section(std::string name, uint32_t addr, std::vector<uint8_t> data,
                            uint32_t type = SHT_PROGBITS) {
    return make_section(std::move(name), type, SHF_ALLOC | SHF_WRITE, addr, std::move(data));
}

// One program header and its bytes. As with sections, the optional fields alter the header and not
// the data. A memsz above the data's length describes memory that extends past the bytes held in
// the file.
struct segment {
    uint32_t type = PT_LOAD;
    uint32_t vaddr = 0;
    uint32_t paddr = 0;
    std::vector<uint8_t> data;
    std::optional<uint32_t> memsz;  // the data's length unless given
    std::optional<uint32_t> filesz; // p_filesz instead of the data's length
    std::optional<uint32_t> offset; // p_offset instead of where the data lies
};

// Uses one address for both vaddr and paddr. A test that needs them to differ, as for data stored
// in flash and run from RAM, changes vaddr afterwards.
inline segment make_segment(uint32_t type, uint32_t paddr, std::vector<uint8_t> data) {
    segment s;
    s.type = type;
    s.vaddr = paddr;
    s.paddr = paddr;
    s.data = std::move(data);
    return s;
}

struct symbol {
    std::string name;
    uint32_t value = 0;
    uint8_t info = 0x12; // global function
    // Index 1 is the first section added to the builder, because the null section takes index 0.
    uint16_t shndx = 1;
    std::optional<uint32_t> name_offset; // st_name instead of the name's offset

    symbol(std::string n, uint32_t v, uint8_t i) : name(std::move(n)), value(v), info(i) {}
};

// Bytes of count copies of value, or of a counting pattern starting at first.
inline std::vector<uint8_t> bytes_of(size_t count, int value) {
    return std::vector<uint8_t>(count, static_cast<uint8_t>(value));
}
// Steps by 7 and wraps at 256: from 0x80 the bytes run 0x80, 0x87, 0x8E. As 7 is odd, 256 bytes
// pass before the pattern repeats, so data copied from a slightly wrong offset does not compare
// equal.
inline std::vector<uint8_t> pattern(size_t count, uint8_t first = 0) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++) {
        bytes[i] = static_cast<uint8_t>(first + i * 7);
    }
    return bytes;
}

// Holds the description of a file; build() turns it into bytes without changing it, so one builder
// can be altered and built again. The optional fields replace single values in the ELF header and
// move nothing: with shoff forged, the section header table is still written at its usual place.
// Set data_encoding before calling symbol_entries, which encodes at once, while the other fields
// are read only in build().
struct elf_builder {
    uint8_t elf_class = 1;     // 1: 32-bit, 2: 64-bit
    uint8_t data_encoding = 1; // 1: little-endian, 2: big-endian
    uint16_t machine = EM_ARM;
    std::vector<section> sections; // after the null section at index 0
    std::vector<segment> segments;
    bool section_names = true; // a ".shstrtab" as the last section
    std::optional<uint32_t> shoff;
    std::optional<uint16_t> shentsize;
    std::optional<uint16_t> shnum;
    std::optional<uint16_t> shstrndx;
    std::optional<uint32_t> phoff;
    std::optional<uint16_t> phentsize;
    std::optional<uint16_t> phnum;

    // Adds a section and returns its index.
    size_t add(section s) {
        sections.push_back(std::move(s));
        // The size after the push equals the new section's index, since the null section comes
        // first: the first call returns 1.
        return sections.size();
    }

    // Adds the symbol tables' string table, ".strtab", holding names.
    void add_strtab(const std::vector<uint8_t> &names) {
        add(make_section(".strtab", SHT_STRTAB, 0, 0, names));
    }

    // Encodes symbols as the data of a symbol table section, appending their
    // names to strings (which should start with a NUL for the null entry).
    std::vector<uint8_t> symbol_entries(const std::vector<symbol> &symbols,
                                        std::vector<uint8_t> &strings) const {
        std::vector<uint8_t> entries;
        for (const symbol &s : symbols) {
            // The name starts where strings ends now, so this must be read before appending. If
            // strings holds one NUL, "main" gets offset 1 and the next name offset 6. Call
            // add_strtab only after the last name is in, because it copies the bytes.
            uint32_t name = static_cast<uint32_t>(strings.size());
            strings.insert(strings.end(), s.name.begin(), s.name.end());
            strings.push_back(0);
            put32(entries, s.name_offset.value_or(name));
            put32(entries, s.value);
            put32(entries, 0); // st_size
            entries.push_back(s.info);
            entries.push_back(0); // st_other
            put16(entries, s.shndx);
        }
        return entries;
    }

    // Lays the file out as ELF header, program headers, section data, segment data, section names,
    // padding and section headers. Space for the two leading headers is reserved first and filled
    // in last, when the offsets they refer to are known.
    std::vector<uint8_t> build() const {
        std::vector<uint8_t> file(52, 0);
        const uint32_t ph_start = static_cast<uint32_t>(file.size());
        // A program header is 32 bytes long. The space must match what the loop below produces, as
        // the copy into it does not resize the file.
        file.resize(file.size() + 32 * segments.size(), 0);

        std::vector<uint32_t> section_offsets;
        for (const section &s : sections) {
            // Taken before the data is appended. Without segments the first section lies at offset
            // 52, right behind the ELF header; an empty section gets the offset of whatever
            // follows it.
            section_offsets.push_back(static_cast<uint32_t>(file.size()));
            file.insert(file.end(), s.data.begin(), s.data.end());
        }
        std::vector<uint32_t> segment_offsets;
        // Segments bring their own bytes and do not share those of the sections, unless a test
        // forges an offset.
        for (const segment &s : segments) {
            segment_offsets.push_back(static_cast<uint32_t>(file.size()));
            file.insert(file.end(), s.data.begin(), s.data.end());
        }

        // The leading NUL makes offset 0 the empty name, which the zeroed null section refers to.
        std::vector<uint8_t> names(1, 0);
        std::vector<uint32_t> name_offsets;
        for (const section &s : sections) {
            name_offsets.push_back(static_cast<uint32_t>(names.size()));
            names.insert(names.end(), s.name.begin(), s.name.end());
            names.push_back(0);
        }
        const uint32_t shstrtab_name = static_cast<uint32_t>(names.size());
        const std::string shstrtab = ".shstrtab";
        names.insert(names.end(), shstrtab.begin(), shstrtab.end());
        names.push_back(0);
        const uint32_t names_offset = static_cast<uint32_t>(file.size());
        if (section_names) {
            file.insert(file.end(), names.begin(), names.end());
        }
        // Aligns the section header table to 4 bytes.
        while (file.size() % 4 != 0) {
            file.push_back(0);
        }

        const uint32_t table = static_cast<uint32_t>(file.size());
        std::vector<uint8_t> headers(40, 0); // the null section
        for (size_t i = 0; i < sections.size(); i++) {
            const section &s = sections[i];
            put_section(headers, s.name_offset.value_or(name_offsets[i]), s.type, s.flags, s.addr,
                        s.offset.value_or(section_offsets[i]),
                        s.size.value_or(static_cast<uint32_t>(s.data.size())));
        }
        if (section_names) {
            put_section(headers, shstrtab_name, SHT_STRTAB, 0, 0, names_offset,
                        static_cast<uint32_t>(names.size()));
        }
        file.insert(file.end(), headers.begin(), headers.end());
        // Counts the null section and, if present, .shstrtab. Two added sections give 4 headers,
        // with the name table at index 3.
        const uint16_t count = static_cast<uint16_t>(headers.size() / 40);

        std::vector<uint8_t> program;
        for (size_t i = 0; i < segments.size(); i++) {
            const segment &s = segments[i];
            const uint32_t length = static_cast<uint32_t>(s.data.size());
            put32(program, s.type);
            put32(program, s.offset.value_or(segment_offsets[i]));
            put32(program, s.vaddr);
            put32(program, s.paddr);
            put32(program, s.filesz.value_or(length));
            put32(program, s.memsz.value_or(length));
            put32(program, 5); // p_flags: read, execute
            put32(program, 4); // p_align
        }
        // Eight 4-byte fields per segment fill the reserved space exactly.
        std::copy(program.begin(), program.end(), file.begin() + ph_start);

        // The ELF magic, class, byte order and version 1; the rest of the 16 identification bytes
        // stay zero.
        std::vector<uint8_t> header = {0x7F, 'E', 'L', 'F', elf_class, data_encoding, 1};
        header.resize(16, 0);
        put16(header, 2); // e_type: executable
        put16(header, machine);
        put32(header, 1); // e_version
        put32(header, 0); // e_entry
        put32(header, phoff.value_or(segments.empty() ? 0 : ph_start));
        put32(header, shoff.value_or(table));
        put32(header, 0);  // e_flags
        put16(header, 52); // e_ehsize
        put16(header, phentsize.value_or(32));
        put16(header, phnum.value_or(static_cast<uint16_t>(segments.size())));
        put16(header, shentsize.value_or(40));
        put16(header, shnum.value_or(count));
        // The name table is the last header when the builder writes one; otherwise the index is 0,
        // which means no name table.
        put16(header, shstrndx.value_or(section_names ? count - 1 : 0));
        std::copy(header.begin(), header.end(), file.begin());
        return file;
    }

    void put16(std::vector<uint8_t> &out, uint32_t value) const {
        // Any value but 2 gives little-endian fields, so a file with a forged encoding of 0 or 3
        // is still well formed in the rest of its header.
        if (data_encoding == 2) {
            out.push_back(static_cast<uint8_t>(value >> 8));
            out.push_back(static_cast<uint8_t>(value));
        } else {
            out.push_back(static_cast<uint8_t>(value));
            out.push_back(static_cast<uint8_t>(value >> 8));
        }
    }

    void put32(std::vector<uint8_t> &out, uint32_t value) const {
        // Orders the two halves here and leaves the bytes within each to put16. 0x12345678 becomes
        // 12 34 56 78 in big-endian and 78 56 34 12 in little-endian.
        if (data_encoding == 2) {
            put16(out, value >> 16);
            put16(out, value & 0xFFFF);
        } else {
            put16(out, value & 0xFFFF);
            put16(out, value >> 16);
        }
    }

  private:
    // Appends ten 4-byte fields, the 40 bytes that build() divides by to count the headers.
    void put_section(std::vector<uint8_t> &out, uint32_t name, uint32_t type, uint32_t flags,
                     uint32_t addr, uint32_t offset, uint32_t size) const {
        put32(out, name);
        put32(out, type);
        put32(out, flags);
        put32(out, addr);
        put32(out, offset);
        put32(out, size);
        put32(out, 0); // sh_link
        put32(out, 0); // sh_info
        put32(out, 4); // sh_addralign
        // The entry size: 16 is the length of one record from symbol_entries.
        put32(out, type == SHT_SYMTAB ? 16 : 0);
    }
};

} // namespace elf_test
