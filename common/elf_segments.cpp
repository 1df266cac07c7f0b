#include "common/elf_segments.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/elf_file.h"
#include "common/loader_file.h"
#include "common/memory.h"

namespace {

constexpr uint64_t PROGRAM_HEADER_READ = 20; // p_type to p_filesz
constexpr int32_t PROGRAM_HEADER_SIZE = 32;

struct program_header {
    uint32_t type;
    uint32_t offset;
    uint32_t paddr;
    uint32_t filesz;
};

program_header read_program_header(elf_stream *elf, uint64_t position) {
    std::fseek(elf->file, static_cast<long>(position), SEEK_SET);
    program_header header;
    header.type = static_cast<uint32_t>(elf->read32(elf->file));
    header.offset = static_cast<uint32_t>(elf->read32(elf->file));
    elf->read32(elf->file); // p_vaddr
    header.paddr = static_cast<uint32_t>(elf->read32(elf->file));
    header.filesz = static_cast<uint32_t>(elf->read32(elf->file));
    return header;
}

} // namespace

int32_t read_elf_segments(const char *filename, memory_image *memory) {
    image_clear(memory);
    FILE *file = std::fopen(filename, "rb");
    if (file == nullptr) {
        std::printf("Error: Could not open %s: %s\n", filename, std::strerror(errno));
        return -1;
    }
    elf_stream elf;
    int begun = elf_begin(&elf, file, memory);
    if (begun != 0) {
        return begun;
    }
    uint32_t phoff = elf_read32_at(&elf, 28);
    int32_t phentsize = static_cast<int32_t>(elf_read16_at(&elf, 42));
    int32_t phnum = elf.read16(file);
    if (phnum <= 0) {
        std::printf("ELF Error: no program headers\n");
        return loader_refuse(file, memory);
    }
    if (phentsize < PROGRAM_HEADER_SIZE) {
        std::printf("ELF Error: e_phentsize %d is too small for a program header\n", phentsize);
        return loader_refuse(file, memory);
    }
    if (!elf_table_fits(&elf, phoff, static_cast<uint64_t>(phnum), static_cast<uint64_t>(phentsize),
                        PROGRAM_HEADER_READ)) {
        std::printf("ELF Error: program header table lies outside the file\n");
        return loader_refuse(file, memory);
    }

    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
    for (int32_t index = 0; index < phnum; index++) {
        program_header header = read_program_header(
            &elf, phoff + static_cast<uint64_t>(index) * static_cast<uint64_t>(phentsize));
        if (header.type != ELF_PT_LOAD || header.filesz == 0) {
            continue;
        }
        uint64_t last = static_cast<uint64_t>(header.paddr) + header.filesz - 1;
        if (!elf_fits(&elf, header.offset, header.filesz)) {
            std::printf("ELF Error: segment %d lies outside the file\n", index);
            return loader_refuse(file, memory);
        }
        if (last > UINT32_MAX) {
            std::printf("ELF Error: segment %d runs past the end of the address space\n", index);
            return loader_refuse(file, memory);
        }
        if (!elf_claim(&elf, header.filesz)) {
            std::printf("ELF Error: segment %d overlaps other segments in the file\n", index);
            return loader_refuse(file, memory);
        }
        loader_copy(file, header.offset, header.filesz, memory, header.paddr);
        lowest = header.paddr < lowest ? header.paddr : lowest;
        highest = last > highest ? last : highest;
    }
    if (lowest == UINT64_MAX) {
        std::printf("ELF Error: no loadable segment\n");
        return loader_refuse(file, memory);
    }
    elf_end(&elf);
    memory->low_address = static_cast<uint32_t>(lowest);
    memory->high_address = static_cast<uint32_t>(highest);
    return 0;
}
