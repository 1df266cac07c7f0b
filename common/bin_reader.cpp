/*
 * Copies a non-empty buffer into the cleared image once its address range has passed the flash
 * check.
 */
#include "common/bin_reader.h"

#include "common/memory.h"

int32_t read_bin(const uint8_t *bytes, size_t size, memory_image *memory, uint32_t address,
                 uint64_t flash_end, loader_error *error) {
    image_clear(memory);
    if (size == 0) {
        return loader_fail(error, "the file is empty");
    }
    // Computed in 64 bits so that a range past 0xFFFFFFFF does not wrap before the check.
    const uint64_t last = uint64_t{address} + size - 1;
    if (loader_check_flash(address, last, flash_end, error) != 0) {
        return -1;
    }
    uint32_t clash = 0;
    loader_supply(memory, address, bytes, size, 1, &clash);
    memory->low_address = address;
    memory->high_address = static_cast<uint32_t>(last);
    return 0;
}
