// How an image is put into an LPC111x's flash: which sectors to erase, which
// chunks to stage in RAM and copy, in what order, and how big the staging
// buffer may be on a part with a given amount of RAM.
#pragma once

#include <cstdint>
#include <vector>

#include "common/lpc_facts.h"

struct memory_image;

// Where the copies are staged in the chip's RAM before they go to flash.
struct lpc_staging {
    uint32_t address;
    uint32_t size; // a copy size (4096, 1024, 512 or 256 bytes); 0: none fits
};

// The largest copy size whose buffer fits between LPC_STAGING_ADDRESS and
// RAM top - LPC_ROM_RAM_TOP_RESERVE. A part whose RAM has no room there for
// even 256 bytes (the LPC1110's 1 KB) stages at the start of RAM instead,
// below the boot ROM's work area (256 bytes: the largest copy size in its
// LPC_LOW_STAGING_BYTES), which under code read protection CRP1 "W" may not
// reach. Size 0 when neither fits.
lpc_staging lpc_staging_area(uint32_t ram_size);

struct lpc_sector_run {
    uint32_t first; // sector numbers
    uint32_t last;
};

// Adds sector to runs in ascending order: it extends the last run when it
// follows it, and starts a new one otherwise.
void lpc_add_sector(std::vector<lpc_sector_run> *runs, uint32_t sector);

struct lpc_address_range {
    uint32_t first; // addresses, both included
    uint32_t last;
};

// One copy from the staging buffer to flash: size is a copy size (4096, 1024,
// 512 or 256), address a multiple of LPC_COPY_UNIT.
struct lpc_copy {
    uint32_t address;
    uint32_t size;
};

// A piece of the image inside one sector, staged in RAM at once and copied to
// flash in one copy, or, for the piece that holds the vector table, in several
// that leave the table's block for last.
struct lpc_chunk {
    uint32_t address;
    uint32_t size;
    std::vector<lpc_copy> copies;
};

struct lpc_flash_plan {
    std::vector<lpc_sector_run> erase;     // ascending, so sector 0 goes first
    std::vector<lpc_chunk> chunks;         // in programming order: address 0 last
    uint32_t program_bytes;                // the chunks' sizes added up
    std::vector<lpc_address_range> verify; // the image's range within each erased run
};

// Plans the image's range low_address to high_address, which must lie in
// flash. A sector is erased when the image holds a byte that a file supplied
// in it; copy units (LPC_COPY_UNIT bytes) that are all erased bytes are not
// programmed. Chunks are at most staging_size bytes and never pad a run of
// copy units: a run is split into the largest copy sizes that it fills. Sector 0
// comes last, from its top down, and the copy unit at address 0, which holds the
// vector table and its checksum, is the very last copy: until it is in place,
// the chip boots into ISP, so a lost link or power leaves it reprogrammable.
// verify holds byte ranges (first and last address), 4-byte aligned, that
// skip the first LPC_BOOT_VECTORS_SIZE bytes of flash.
void lpc_plan_flash(lpc_flash_plan *plan, memory_image *image, uint32_t staging_size);

// The erase commands for runs of sectors, in their order: one for each run,
// but a run that begins at sector 0 erases sector 0 on its own first. While
// one command erases several sectors, none of them is defined until it ends;
// so sector 0, whose vector table decides whether a reset starts the code, is
// blank before any other sector is touched.
std::vector<lpc_sector_run> lpc_erase_commands(const std::vector<lpc_sector_run> &runs);

inline uint32_t lpc_sector_of(uint32_t address) {
    return address / LPC_SECTOR_SIZE;
}
