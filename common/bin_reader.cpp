#include "common/bin_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/memory.h"

namespace {

int32_t refuse(FILE *file, memory_image *memory) {
    memory->low_address = 0xFFFFFFFF;
    memory->high_address = 0xFFFFFFFF;
    std::fclose(file);
    return -1;
}

} // namespace

int32_t read_bin(const char *filename, memory_image *memory, uint32_t address) {
    image_clear(memory);
    FILE *file = std::fopen(filename, "rb");
    if (file == nullptr) {
        std::printf("Error: Could not open %s: %s\n", filename, std::strerror(errno));
        return -1;
    }
    // The length must be known before reading: a device or a pipe could
    // supply bytes without end.
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        std::printf("Error: %s is not a regular file\n", filename);
        return refuse(file, memory);
    }
    uint64_t length = static_cast<uint64_t>(status.st_size);
    if (length == 0) {
        std::printf("Error: %s is empty\n", filename);
        return refuse(file, memory);
    }
    uint64_t last = address + length - 1;
    if (last > UINT32_MAX) {
        std::printf("Error: %s (%llu bytes) does not fit in the address space from 0x%08x\n",
                    filename, static_cast<unsigned long long>(length), address);
        return refuse(file, memory);
    }
    unsigned char chunk[4096];
    for (uint64_t done = 0; done < length;) {
        uint64_t want = length - done < sizeof(chunk) ? length - done : sizeof(chunk);
        size_t got = std::fread(chunk, 1, want, file);
        if (got == 0) {
            std::printf("Error: Could not read %s\n", filename);
            return refuse(file, memory);
        }
        for (size_t i = 0; i < got; i++) {
            image_write_byte(memory, static_cast<uint32_t>(address + done + i), chunk[i]);
        }
        done += got;
    }
    std::fclose(file);
    memory->low_address = address;
    memory->high_address = static_cast<uint32_t>(last);
    return 0;
}
