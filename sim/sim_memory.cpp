/*
 * Keeps the chip's flash, RAM and boot ROM as three byte vectors and answers reads and writes by
 * chip address. sim_memory_init must run first, since the other functions index the vectors at the
 * sizes it gives them. Reads go through sim_memory_region, then through the remap that can lay the
 * ROM's vectors over the start of flash; sim_memory_flash_word, erasing and programming work on
 * the stored flash whatever the remap says.
 */
#include "sim/sim_memory.h"

#include <cstddef>

namespace {

// A fixed, made-up boot ROM: a vector table of handler addresses inside the
// ROM, then a pseudo-random filler that never changes between runs. Its
// stack starts below the 32 bytes at the top of RAM that IAP uses.
std::vector<uint8_t> make_rom(uint32_t ram_size) {
    std::vector<uint8_t> rom(LPC_ROM_SIZE);
    // The shifts and XORs below turn a non-zero state into another non-zero one, so the seed must
    // not be 0: the filler would then be all zeros.
    uint32_t state = 0x4C4F5256;
    for (uint32_t offset = 0; offset < LPC_ROM_SIZE; offset += 4) {
        uint32_t word;
        uint32_t index = offset / 4;
        if (index == 0) {
            word = LPC_RAM_BASE + ram_size - LPC_IAP_RAM_TOP_BYTES; // initial stack pointer
        } else if (index < 48) {
            // Entry 1 gives LPC_ROM_BASE + 0x211: handler slots are 16 bytes apart, and the set
            // low bit marks Thumb code.
            word = LPC_ROM_BASE + 0x200 + index * 0x10 + 1; // Thumb handlers
        } else {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            word = state;
        }
        for (int k = 0; k < 4; k++) {
            rom[offset + k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }
    return rom;
}

// Works in 64 bits so that a range at the top of the address space cannot wrap: address 0xFFFFFFFF
// with count 2 ends at 0x100000001 and is refused.
bool inside(uint32_t address, uint32_t count, uint32_t base, size_t size) {
    uint64_t first = address;
    uint64_t end = first + (count == 0 ? 1 : count);
    return first >= base && end <= base + static_cast<uint64_t>(size);
}

} // namespace

void sim_memory_init(sim_memory *memory, uint32_t flash_size, uint32_t ram_size) {
    memory->flash.assign(flash_size, LPC_ERASED_BYTE);
    memory->ram.assign(ram_size, 0);
    memory->rom = make_rom(ram_size);
}

sim_region sim_memory_region(const sim_memory *memory, uint32_t address, uint32_t count) {
    if (inside(address, count, LPC_FLASH_BASE, memory->flash.size())) {
        return SIM_REGION_FLASH;
    }
    if (inside(address, count, LPC_RAM_BASE, memory->ram.size())) {
        return SIM_REGION_RAM;
    }
    if (inside(address, count, LPC_ROM_BASE, memory->rom.size())) {
        return SIM_REGION_ROM;
    }
    return SIM_REGION_NONE;
}

uint8_t sim_memory_read(const sim_memory *memory, uint32_t address) {
    switch (sim_memory_region(memory, address, 1)) {
    case SIM_REGION_FLASH:
        // The remap is decided for each byte, so a word read across the end of the vectors mixes
        // ROM and flash bytes.
        return address < LPC_BOOT_VECTORS_SIZE && memory->rom_at_zero ? memory->rom[address]
                                                                      : memory->flash[address];
    case SIM_REGION_RAM:
        return memory->ram[address - LPC_RAM_BASE];
    case SIM_REGION_ROM:
        return memory->rom[address - LPC_ROM_BASE];
    case SIM_REGION_NONE:
        break;
    }
    return 0;
}

uint32_t sim_memory_read_word(const sim_memory *memory, uint32_t address) {
    uint32_t word = 0;
    for (int k = 3; k >= 0; k--) {
        word = (word << 8) | sim_memory_read(memory, address + static_cast<uint32_t>(k));
    }
    return word;
}

void sim_memory_write_ram_word(sim_memory *memory, uint32_t address, uint32_t word) {
    for (uint32_t k = 0; k < 4; k++) {
        memory->ram[address - LPC_RAM_BASE + k] = static_cast<uint8_t>(word >> (8 * k));
    }
}

uint32_t sim_memory_flash_word(const sim_memory *memory, uint32_t offset) {
    uint32_t word = 0;
    for (int k = 3; k >= 0; k--) {
        word = (word << 8) | memory->flash[offset + k];
    }
    return word;
}

bool sim_memory_valid_code(const sim_memory *memory) {
    // The sum wraps at 32 bits. Erased flash fails the test: eight words of 0xFFFFFFFF add up to
    // 0xFFFFFFF8.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < LPC_VECTOR_WORDS; i++) {
        sum += sim_memory_flash_word(memory, 4 * i);
    }
    return sum == 0;
}

bool sim_memory_rom_owned(const sim_memory *memory, uint32_t address) {
    uint32_t ram_end = LPC_RAM_BASE + static_cast<uint32_t>(memory->ram.size());
    if (address >= LPC_ISP_RAM_FIRST && address <= LPC_ISP_RAM_LAST) {
        return true;
    }
    return address < ram_end && address >= ram_end - LPC_ROM_RAM_TOP_RESERVE;
}

void sim_memory_boot_rom_ram(sim_memory *memory) {
    uint32_t state = 0x524F4D21;
    for (uint32_t i = 0; i < memory->ram.size(); i++) {
        if (sim_memory_rom_owned(memory, LPC_RAM_BASE + i)) {
            // The state advances only for bytes the ROM owns; the rest of RAM keeps its contents,
            // as over a reset. The top byte is used because the low bits of such a generator
            // repeat quickly.
            state = state * 1664525u + 1013904223u;
            memory->ram[i] = static_cast<uint8_t>(state >> 24);
        }
    }
}

uint32_t sim_memory_sector_count(const sim_memory *memory) {
    return static_cast<uint32_t>(memory->flash.size() / LPC_SECTOR_SIZE);
}

void sim_memory_erase(sim_memory *memory, uint32_t first, uint32_t last) {
    // The end is exclusive: with 4 KB sectors, first 2 and last 3 clear 0x2000 to 0x3FFF.
    for (uint32_t i = first * LPC_SECTOR_SIZE; i < (last + 1) * LPC_SECTOR_SIZE; i++) {
        memory->flash[i] = LPC_ERASED_BYTE;
    }
}

void sim_memory_program(sim_memory *memory, uint32_t flash_address, uint32_t ram_address,
                        uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        // Programming can only clear bits: 0x0F written over 0xF0 leaves 0x00, so a sector must be
        // erased before new data reads back unchanged.
        memory->flash[flash_address + i] &= memory->ram[ram_address - LPC_RAM_BASE + i];
    }
}
