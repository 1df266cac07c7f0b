/*
 * Reads and patches the boot ROM's words in a flash image, four single-byte accesses to a word.
 * The checksum is stored only once the markers show words 0 to 6 complete, so the files must be
 * loaded before it is set. The protection lookup changes nothing.
 */
#include "programmer/operations/boot_words.h"

#include "common/memory.h"

namespace {

constexpr lpc_crp_level crp_levels[] = {
    {LPC_CRP1_WORD, "CRP1",
     "ISP could no longer read memory, compare or start code, nor write sector 0 without erasing "
     "the whole flash"},
    {LPC_CRP2_WORD, "CRP2",
     "ISP could no longer read, write, compare or start code; only erasing the whole flash would "
     "unlock the chip"},
    {LPC_CRP3_WORD, "CRP3",
     "the chip would never enter ISP again: it could NEVER be reprogrammed over ISP"},
    {LPC_NO_ISP_WORD, "NO_ISP",
     "the ISP entry pin would be ignored: once the code is in place, ISP could not be reached to "
     "reprogram the chip unless that code calls it"},
};

// How many of the bytes from first to end - 1 a file supplied.
uint32_t supplied(memory_image *image, uint32_t first, uint32_t end) {
    uint32_t count = 0;
    for (uint32_t address = first; address < end; ++address) {
        // A marker of -1 means that no file gave the byte.
        count += image_get_marker(image, address) != -1 ? 1 : 0;
    }
    return count;
}

// Stores the lowest byte first: 0x12345678 goes in as 78, 56, 34, 12, the order lpc_read_word
// expects.
void write_word(memory_image *image, uint32_t address, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) {
        image_write_byte(image, address + i, static_cast<int>((value >> (8 * i)) & 0xFF));
    }
}

} // namespace

uint32_t lpc_read_word(memory_image *image, uint32_t address) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(image_read_byte(image, address + i)) << (8 * i);
    }
    return value;
}

lpc_vector_supply lpc_image_vectors(memory_image *image) {
    if (supplied(image, LPC_FLASH_BASE, LPC_FLASH_BASE + LPC_SECTOR_SIZE) == 0) {
        return LPC_VECTORS_NONE;
    }
    // The address serves as a byte count, 0x1C or 28 for seven words, which holds only with flash
    // based at 0.
    const uint32_t words_0_to_6 = LPC_VECTOR_CHECKSUM_ADDRESS;
    return supplied(image, LPC_FLASH_BASE, LPC_FLASH_BASE + words_0_to_6) == words_0_to_6
               ? LPC_VECTORS_COMPLETE
               : LPC_VECTORS_PARTIAL;
}

int lpc_set_vector_checksum(memory_image *image, uint32_t *old_value, uint32_t *new_value) {
    if (lpc_image_vectors(image) != LPC_VECTORS_COMPLETE) {
        return 0;
    }
    // Unsigned sums wrap at 32 bits: a sum of 0x10002000 gives the checksum 0xEFFFE000, and the
    // eight words add up to 0.
    uint32_t sum = 0;
    for (uint32_t address = LPC_FLASH_BASE; address < LPC_VECTOR_CHECKSUM_ADDRESS; address += 4) {
        sum += lpc_read_word(image, address);
    }
    *old_value = lpc_read_word(image, LPC_VECTOR_CHECKSUM_ADDRESS);
    *new_value = 0u - sum;
    write_word(image, LPC_VECTOR_CHECKSUM_ADDRESS, *new_value);
    return 1;
}

const lpc_crp_level *lpc_image_crp(memory_image *image) {
    // Bytes the image leaves out are erased flash, and no level is all ones.
    const uint32_t word = lpc_read_word(image, LPC_CRP_ADDRESS);
    for (const lpc_crp_level &level : crp_levels) {
        if (level.word == word) {
            // Points into the constant table, so it stays valid and the caller must not free it.
            return &level;
        }
    }
    return nullptr;
}
