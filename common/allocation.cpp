#include "common/allocation.h"

#include <cstdio>
#include <cstdlib>

void *allocate_or_exit(size_t bytes) {
    void *memory = std::malloc(bytes);
    if (memory == nullptr) {
        std::printf("Error: Out of memory\n");
        std::fflush(stdout);
        std::exit(1);
    }
    return memory;
}
