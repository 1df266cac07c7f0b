/*
 * Loads an ELF file by its section headers. read_elf checks the header and the places of the
 * tables, then makes two passes over the sections: find_symbol_names locates the symbol names, and
 * load_sections copies contents and hands symbol tables to elf_collect_symbols. The passes are
 * separate because a symbol table may come before its string table. The elf_loader carries the
 * state between the steps, including a name buffer that each read_section_name call overwrites.
 * Values read from the file are used only after elf_check_intact or a range check has passed them.
 */
#include "common/elf_reader.h"

#include <cstdio>
#include <cstring>

#include "common/elf_file.h"
#include "common/elf_symbols.h"
#include "common/loader_file.h"
#include "common/memory.h"

namespace {

// Marks a bound not yet set. Without an executable section both bounds keep it, and read_elf
// returns it as -1.
constexpr uint32_t none = 0xFFFFFFFF;
constexpr int max_section_name = 31;
// Six fields of 4 bytes, the part of each entry that read_section_header takes.
constexpr uint64_t section_header_read = 24; // sh_name to sh_size

// Pairs an e_machine number with the code stored in *cpu_type. Codes may repeat: 8 and 10 both
// give 18.
struct cpu_code {
    int32_t machine;
    uint8_t code;
};

constexpr cpu_code cpu_codes[] = {
    {4, 8},       // Motorola 68000
    {8, 18},      // MIPS
    {10, 18},     // MIPS RS3000, little-endian
    {20, 22},     // PowerPC
    {23, 13},     // IBM SPU/SPC
    {40, 11},     // ARM
    {71, 7},      // Motorola 68HC08
    {83, 12},     // Atmel AVR
    {105, 0},     // TI MSP430
    {118, 14},    // Microchip dsPIC30F
    {165, 9},     // Intel 8051
    {186, 26},    // STMicroelectronics STM8
    {220, 32},    // Zilog Z80
    {243, 25},    // RISC-V
    {0x1223, 16}, // Adapteva Epiphany
};

// The first six fields of a section header in file order, which read_section_header relies on when
// it fills them by position.
struct section_header {
    uint32_t name;
    uint32_t type;
    uint32_t flags;
    uint32_t addr;
    uint32_t offset;
    uint32_t size;
};

struct elf_loader {
    elf_stream elf;
    memory_image *memory;
    uint32_t shoff;
    uint32_t shentsize;
    uint32_t shnum;
    // Both are file offsets, to which a section's or a symbol's name offset is added.
    uint32_t shstrtab_offset;
    uint32_t strtab_offset;
    // Inclusive bounds of the executable sections.
    uint32_t lowest;
    uint32_t highest;
    // The name read last, cut to 31 characters; copy_section's messages and the tests in
    // load_sections use it.
    char name[max_section_name + 1];
};

// Null for an unlisted machine. A file that ends before the field gives a negative number, which
// matches no entry.
const cpu_code *find_cpu(int32_t machine) {
    for (const cpu_code &entry : cpu_codes) {
        if (entry.machine == machine) {
            return &entry;
        }
    }
    return nullptr;
}

section_header read_section_header(elf_loader *loader, uint32_t index) {
    // Widened before multiplying so that the product cannot wrap. Index 3 with 40-byte entries
    // from 0x1000 gives 0x1078.
    const uint64_t at = loader->shoff + static_cast<uint64_t>(index) * loader->shentsize;
    uint32_t fields[6];
    elf_read32s_at(&loader->elf, at, fields, 6);
    return {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

// Reads the section's name into loader->name; -1 with a message when the name
// does not lie inside the file.
int read_section_name(elf_loader *loader, uint32_t index, const section_header &header) {
    uint64_t offset = static_cast<uint64_t>(loader->shstrtab_offset) + header.name;
    if (elf_read_string(&loader->elf, offset, loader->name, max_section_name) != 0) {
        // Prints its own message when the file shrank, so only one of the two reasons appears.
        if (elf_check_intact(&loader->elf) == 0) {
            std::printf("ELF Error: name of section %u lies outside the file\n", index);
        }
        return -1;
    }
    return 0;
}

// Needs the section's name in loader->name. The range and the budget are checked before the copy,
// so a refused section puts nothing into the image.
int copy_section(elf_loader *loader, const section_header &header) {
    if (!elf_fits(&loader->elf, header.offset, header.size)) {
        std::printf("ELF Error: section %s lies outside the file\n", loader->name);
        return -1;
    }
    if (!elf_claim(&loader->elf, header.size)) {
        std::printf("ELF Error: section %s overlaps other sections in the file\n", loader->name);
        return -1;
    }
    // The range was found inside the file, so a short copy is taken as a file that shrank: with
    // cut_off set, elf_check_intact prints the message and returns -1.
    if (loader_copy(loader->elf.file, header.offset, header.size, loader->memory, header.addr) !=
        header.size) {
        loader->elf.cut_off = true;
        return elf_check_intact(&loader->elf);
    }
    std::printf("Loaded %d %s bytes from 0x%04x\n", static_cast<int>(header.size), loader->name,
                header.addr);
    return 0;
}

void widen_bounds(elf_loader *loader, const section_header &header) {
    // Inclusive: 0x100 bytes from 0x8000 end at 0x80FF.
    uint32_t last = header.addr + header.size - 1;
    if (loader->lowest == none || header.addr < loader->lowest) {
        loader->lowest = header.addr;
    }
    // The test for none is needed here: it is the largest 32-bit value, so no address would
    // compare greater.
    if (loader->highest == none || last > loader->highest) {
        loader->highest = last;
    }
}

// The symbol names live in the first string table named exactly ".strtab";
// without one their offsets count from the start of the file.
int find_symbol_names(elf_loader *loader) {
    loader->strtab_offset = 0;
    for (uint32_t index = 0; index < loader->shnum; index++) {
        section_header header = read_section_header(loader, index);
        if (elf_check_intact(&loader->elf) != 0) {
            return -1;
        }
        if (header.type != ELF_SHT_STRTAB) {
            continue;
        }
        // Names are read for string tables only, up to the match; one that cannot be read refuses
        // the file.
        if (read_section_name(loader, index, header) != 0) {
            return -1;
        }
        if (std::strcmp(loader->name, ".strtab") == 0) {
            loader->strtab_offset = header.offset;
            return 0;
        }
    }
    return 0;
}

int load_sections(elf_loader *loader, symbol_table *symbols) {
    for (uint32_t index = 0; index < loader->shnum; index++) {
        section_header header = read_section_header(loader, index);
        // The name must be readable even for a section that is then skipped.
        if (elf_check_intact(&loader->elf) != 0 || read_section_name(loader, index, header) != 0) {
            return -1;
        }
        int status = 0;
        // The first matching branch wins, so a section is copied at most once. An executable
        // section named .data widens the bounds; one that is not executable is copied without
        // touching them.
        if ((header.flags & ELF_SHF_EXECINSTR) != 0) {
            widen_bounds(loader, header);
            status = copy_section(loader, header);
        } else if (std::strncmp(loader->name, ".data", 5) == 0 ||
                   std::strcmp(loader->name, ".vectors") == 0) {
            status = copy_section(loader, header);
        } else if (header.type == ELF_SHT_SYMTAB && symbols != nullptr) {
            status = elf_collect_symbols(&loader->elf, loader->name, header.offset, header.size,
                                         loader->strtab_offset, symbols);
        }
        if (status != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace

int32_t read_elf(const char *filename, memory_image *memory, uint8_t *cpu_type,
                 symbol_table *symbols) {
    image_clear(memory);
    FILE *file = std::fopen(filename, "rb");
    if (file == nullptr) {
        return -1;
    }
    elf_loader loader{};
    loader.memory = memory;
    // elf_begin has closed the file when it fails, so its result is returned directly.
    int begun = elf_begin(&loader.elf, file, memory);
    if (begun != 0) {
        return begun;
    }
    elf_stream *elf = &loader.elf;

    const cpu_code *cpu = find_cpu(static_cast<int32_t>(elf_read16_at(elf, 18)));
    if (elf_check_intact(elf) != 0) {
        return loader_refuse(file, memory);
    }
    if (cpu == nullptr) {
        std::printf("ELF Error: e_machine unknown\n");
        elf_end(elf);
        return -1;
    }
    *cpu_type = cpu->code;

    loader.shoff = elf_read32_at(elf, 32);
    // Kept signed so that a field beyond the end of the file shows as a negative number.
    int32_t shentsize = static_cast<int32_t>(elf_read16_at(elf, 46));
    int32_t shnum = static_cast<int32_t>(elf_read16_at(elf, 48));
    int32_t shstrndx = static_cast<int32_t>(elf_read16_at(elf, 50));
    if (elf_check_intact(elf) != 0) {
        return loader_refuse(file, memory);
    }
    // A count that reads as negative comes from a file cut short in the header.
    if (shnum <= 0) {
        return loader_refuse(file, memory);
    }
    // shentsize needs no sign test: it precedes shnum, so a file that holds shnum holds it too.
    loader.shentsize = static_cast<uint32_t>(shentsize);
    loader.shnum = static_cast<uint32_t>(shnum);
    if (!elf_table_fits(elf, loader.shoff, loader.shnum, loader.shentsize, section_header_read)) {
        std::printf("ELF Error: section header table lies outside the file\n");
        return loader_refuse(file, memory);
    }
    // Offset and size of the name table are the 8 bytes at 16 in its header. With shoff 0x1000,
    // 40-byte entries and shstrndx 5, the header is at 0x10C8 and those fields at 0x10D8.
    uint64_t names_header = loader.shoff + static_cast<uint64_t>(shstrndx) * loader.shentsize;
    if (shstrndx < 0 || !elf_fits(elf, names_header + 16, 8)) {
        std::printf("ELF Error: section-name table header lies outside the file\n");
        return loader_refuse(file, memory);
    }
    loader.shstrtab_offset = elf_read32_at(elf, names_header + 16);
    uint32_t names_size = elf_read32_at(elf, names_header + 20);
    if (elf_check_intact(elf) != 0) {
        return loader_refuse(file, memory);
    }
    if (!elf_fits(elf, loader.shstrtab_offset, names_size)) {
        std::printf("ELF Error: section-name table lies outside the file\n");
        return loader_refuse(file, memory);
    }

    loader.lowest = none;
    loader.highest = none;
    if (find_symbol_names(&loader) != 0 || load_sections(&loader, symbols) != 0) {
        return loader_refuse(file, memory);
    }
    // Stored only after both passes have succeeded.
    memory->low_address = loader.lowest;
    memory->high_address = loader.highest;
    elf_end(elf);
    return static_cast<int32_t>(loader.lowest);
}
