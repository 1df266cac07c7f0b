#include "common/bin_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/loader_file.h"
#include "common/memory.h"

int32_t read_bin(const char *filename, memory_image *memory, uint32_t address) {
    image_clear(memory);
    FILE *file = std::fopen(filename, "rb");
    if (file == nullptr) {
        std::printf("Error: Could not open %s: %s\n", filename, std::strerror(errno));
        return -1;
    }
    uint64_t length = 0;
    if (loader_file_length(file, &length) != 0) {
        std::printf("Error: %s is not a regular file\n", filename);
        return loader_refuse(file, memory);
    }
    if (length == 0) {
        std::printf("Error: %s is empty\n", filename);
        return loader_refuse(file, memory);
    }
    uint64_t last = address + length - 1;
    if (last > UINT32_MAX) {
        std::printf("Error: %s (%llu bytes) does not fit in the address space from 0x%08x\n",
                    filename, static_cast<unsigned long long>(length), address);
        return loader_refuse(file, memory);
    }
    if (loader_copy(file, 0, length, memory, address) != length) {
        std::printf("Error: Could not read %s\n", filename);
        return loader_refuse(file, memory);
    }
    std::fclose(file);
    memory->low_address = address;
    memory->high_address = static_cast<uint32_t>(last);
    return 0;
}
