/*
 * Turns malloc's null, even for zero bytes, into a printed error and an exit with status 1.
 */
#include "common/allocation.h"

#include <cstdio>
#include <cstdlib>

void exit_out_of_memory() {
    std::printf("Error: Out of memory\n");
    std::fflush(stdout);
    std::exit(1);
}

void *allocate_or_exit(size_t bytes) {
    void *memory = std::malloc(bytes);
    if (memory == nullptr) {
        exit_out_of_memory();
    }
    return memory;
}
