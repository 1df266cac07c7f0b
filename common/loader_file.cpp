#include "common/loader_file.h"

#include <cstdio>
#include <sys/stat.h>

#include "common/memory.h"

int loader_file_length(FILE *file, uint64_t *length) {
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    *length = static_cast<uint64_t>(status.st_size);
    return 0;
}

uint64_t loader_copy(FILE *file, uint64_t offset, uint64_t length, memory_image *memory,
                     uint32_t address) {
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
        return 0;
    }
    unsigned char chunk[4096];
    uint64_t done = 0;
    while (done < length) {
        size_t want = length - done < sizeof(chunk) ? length - done : sizeof(chunk);
        size_t got = std::fread(chunk, 1, want, file);
        if (got == 0) {
            break;
        }
        for (size_t i = 0; i < got; i++) {
            image_write_byte(memory, address + static_cast<uint32_t>(done + i), chunk[i]);
        }
        done += got;
    }
    return done;
}

int32_t loader_refuse(FILE *file, memory_image *memory) {
    memory->low_address = 0xFFFFFFFF;
    memory->high_address = 0xFFFFFFFF;
    std::fclose(file);
    return -1;
}

int loader_check_path(const char *path) {
    struct stat status;
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        printf("Error: %s is not a file (a device, a pipe or a folder)\n", path);
        return -1;
    }
    return 0;
}
