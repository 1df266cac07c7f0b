#include "programmer/operations/flash_plan.h"

#include <algorithm>

#include "common/memory.h"

namespace {

// True when a byte that a file supplied lies in the sector. The loaders write
// through image_write_byte, which widens the written span of the byte's page;
// a page spans two sectors, so its span says exactly which of them hold data.
static_assert(IMAGE_PAGE_SIZE == 2 * LPC_SECTOR_SIZE);
bool sector_has_data(memory_image *image, uint32_t sector) {
    const uint32_t first = sector * LPC_SECTOR_SIZE;
    const uint32_t last = first + LPC_SECTOR_SIZE - 1;
    if (!image_has_page(image, first)) {
        return false;
    }
    const uint32_t written_min = image_page_min(image, first);
    const uint32_t written_max = image_page_max(image, first);
    return written_min <= written_max && written_min <= last && written_max >= first;
}

bool block_is_erased(memory_image *image, uint32_t address) {
    for (uint32_t offset = 0; offset < LPC_COPY_UNIT; ++offset) {
        if (image_read_byte(image, address + offset) != LPC_ERASED_BYTE) {
            return false;
        }
    }
    return true;
}

// Covers [address, end), a whole number of blocks, with the largest copy
// sizes that it fills, none above largest.
std::vector<lpc_copy> split(uint32_t address, uint32_t end, uint32_t largest) {
    std::vector<lpc_copy> pieces;
    while (address < end) {
        for (const uint32_t size : LPC_COPY_SIZES) {
            if (size <= largest && size <= end - address) {
                pieces.push_back({address, size});
                address += size;
                break;
            }
        }
    }
    return pieces;
}

void add_chunks(std::vector<lpc_chunk> *chunks, uint32_t address, uint32_t end,
                uint32_t staging_size) {
    for (const lpc_copy &piece : split(address, end, staging_size)) {
        lpc_chunk chunk = {piece.address, piece.size, {piece}};
        if (piece.address == 0 && piece.size > LPC_COPY_UNIT) {
            chunk.copies = split(LPC_COPY_UNIT, piece.size, piece.size);
            chunk.copies.push_back({0, LPC_COPY_UNIT});
        }
        chunks->push_back(std::move(chunk));
    }
}

void plan_erase(lpc_flash_plan *plan, memory_image *image) {
    const uint32_t first = lpc_sector_of(image->low_address);
    const uint32_t last = lpc_sector_of(image->high_address);
    for (uint32_t sector = first; sector <= last; ++sector) {
        if (sector_has_data(image, sector)) {
            lpc_add_sector(&plan->erase, sector);
        }
    }
}

void plan_chunks(lpc_flash_plan *plan, memory_image *image, uint32_t staging_size) {
    std::vector<lpc_chunk> chunks;
    const uint32_t first_block = image->low_address / LPC_COPY_UNIT * LPC_COPY_UNIT;
    // 64-bit, so that a range ending at the top of the address space ends.
    const uint64_t end = static_cast<uint64_t>(image->high_address) + 1;
    uint64_t run_start = first_block;
    for (uint64_t block = first_block; block < end; block += LPC_COPY_UNIT) {
        const auto address = static_cast<uint32_t>(block);
        const bool erased = block_is_erased(image, address);
        if (erased || address % LPC_SECTOR_SIZE == 0) {
            add_chunks(&chunks, static_cast<uint32_t>(run_start), address, staging_size);
            run_start = erased ? block + LPC_COPY_UNIT : block;
        }
    }
    const uint64_t blocks_end = (end + LPC_COPY_UNIT - 1) / LPC_COPY_UNIT * LPC_COPY_UNIT;
    if (run_start < blocks_end) {
        add_chunks(&chunks, static_cast<uint32_t>(run_start), static_cast<uint32_t>(blocks_end),
                   staging_size);
    }
    const auto sector_0 =
        std::stable_partition(chunks.begin(), chunks.end(), [](const lpc_chunk &chunk) {
            return lpc_sector_of(chunk.address) != 0;
        });
    std::reverse(sector_0, chunks.end());
    plan->chunks = std::move(chunks);
    plan->program_bytes = 0;
    for (const lpc_chunk &chunk : plan->chunks) {
        plan->program_bytes += chunk.size;
    }
}

void plan_verify(lpc_flash_plan *plan, memory_image *image) {
    for (const lpc_sector_run &run : plan->erase) {
        const uint32_t first =
            std::max({image->low_address, run.first * LPC_SECTOR_SIZE, LPC_BOOT_VECTORS_SIZE}) &
            ~3u;
        const uint32_t last =
            std::min(image->high_address, (run.last + 1) * LPC_SECTOR_SIZE - 1) | 3u;
        if (first <= last) {
            plan->verify.push_back({first, last});
        }
    }
}

} // namespace

lpc_staging lpc_staging_area(uint32_t ram_size) {
    // The boot ROM's stack and IAP's bytes take the top of RAM.
    const uint64_t free_end = uint64_t{LPC_RAM_BASE} + ram_size - LPC_ROM_RAM_TOP_RESERVE;
    for (const uint32_t size : LPC_COPY_SIZES) {
        if (LPC_STAGING_ADDRESS + uint64_t{size} <= free_end) {
            return {LPC_STAGING_ADDRESS, size};
        }
    }
    const uint64_t low_end = std::min(free_end, uint64_t{LPC_ISP_RAM_FIRST});
    for (const uint32_t size : LPC_COPY_SIZES) {
        if (LPC_RAM_BASE + uint64_t{size} <= low_end) {
            return {LPC_RAM_BASE, size};
        }
    }
    return {LPC_STAGING_ADDRESS, 0};
}

void lpc_add_sector(std::vector<lpc_sector_run> *runs, uint32_t sector) {
    if (!runs->empty() && runs->back().last + 1 == sector) {
        runs->back().last = sector;
    } else {
        runs->push_back({sector, sector});
    }
}

std::vector<lpc_sector_run> lpc_erase_commands(const std::vector<lpc_sector_run> &runs) {
    std::vector<lpc_sector_run> commands;
    for (const lpc_sector_run &run : runs) {
        if (run.first == 0 && run.last > 0) {
            commands.push_back({0, 0});
            commands.push_back({1, run.last});
        } else {
            commands.push_back(run);
        }
    }
    return commands;
}

void lpc_plan_flash(lpc_flash_plan *plan, memory_image *image, uint32_t staging_size) {
    *plan = {};
    if (image->low_address > image->high_address) {
        return;
    }
    plan_erase(plan, image);
    plan_chunks(plan, image, staging_size);
    plan_verify(plan, image);
}
