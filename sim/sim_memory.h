// The simulated chip's memories: flash, RAM and the boot ROM, with the
// boot-loader remap of the first 512 bytes and NOR-flash programming.
#pragma once

#include <cstdint>
#include <vector>

#include "common/lpc_facts.h"

enum sim_region { SIM_REGION_NONE, SIM_REGION_FLASH, SIM_REGION_RAM, SIM_REGION_ROM };

struct sim_memory {
    std::vector<uint8_t> flash;
    std::vector<uint8_t> ram;
    std::vector<uint8_t> rom;
    // The memory remap: the boot ROM's vectors show at 0 (as in ISP mode), or flash does.
    bool rom_at_zero = true;
};

// Erased flash, zeroed RAM, and the boot ROM image (the same for every part
// but for the stack pointer in its vectors, at the top of the part's RAM).
void sim_memory_init(sim_memory *memory, uint32_t flash_size, uint32_t ram_size);

// The region that holds every byte of [address, address + count), or
// SIM_REGION_NONE; a count of 0 asks about `address` alone.
sim_region sim_memory_region(const sim_memory *memory, uint32_t address, uint32_t count);

// A byte as the ISP commands and IAP see it: flash addresses below 512 read
// the boot ROM's vectors while they are mapped there. The address must lie in
// a region.
uint8_t sim_memory_read(const sim_memory *memory, uint32_t address);

// The little-endian word whose bytes sim_memory_read gives from `address` on.
uint32_t sim_memory_read_word(const sim_memory *memory, uint32_t address);

// Stores a little-endian word at a RAM address whose four bytes lie in RAM.
void sim_memory_write_ram_word(sim_memory *memory, uint32_t address, uint32_t word);

// The little-endian word at flash `offset` as really stored (no remap).
uint32_t sim_memory_flash_word(const sim_memory *memory, uint32_t offset);

// The ROM's test for valid user code: the first eight words of flash sum to 0.
bool sim_memory_valid_code(const sim_memory *memory);

// Whether a RAM address belongs to the boot ROM's own variables or stack.
bool sim_memory_rom_owned(const sim_memory *memory, uint32_t address);

// Leaves the boot ROM's own RAM as the ROM does when it starts: its variables
// and stack hold a fixed, non-zero pattern.
void sim_memory_boot_rom_ram(sim_memory *memory);

uint32_t sim_memory_sector_count(const sim_memory *memory);

// Sets every byte of sectors first..last (valid numbers) to 0xFF.
void sim_memory_erase(sim_memory *memory, uint32_t first, uint32_t last);

// Programs `count` bytes of RAM at ram_address into flash at flash_address,
// as NOR flash does: each byte becomes old AND new. Ranges must be valid.
void sim_memory_program(sim_memory *memory, uint32_t flash_address, uint32_t ram_address,
                        uint32_t count);
