#include "programmer/flash_report.h"

#include <cstdio>
#include <unistd.h>

#include "programmer/lpc_flash_plan.h"

namespace {

constexpr int bar_width = 40;

} // namespace

std::string flash_size_text(uint64_t bytes) {
    char text[48];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        const double kb = static_cast<double>(bytes) / 1024;
        // Only exact multiples drop the decimal: 4096 gives "4 KB", 1536 gives "1.5 KB".
        snprintf(text, sizeof text, bytes % 1024 == 0 ? "%.0f KB" : "%.1f KB", kb);
    } else {
        const double mb = static_cast<double>(bytes) / (1024 * 1024);
        snprintf(text, sizeof text, bytes % (1024 * 1024) == 0 ? "%.0f MB" : "%.1f MB", mb);
    }
    return text;
}

std::string flash_rate_text(uint64_t bytes, double seconds) {
    char text[96];
    // A time of zero gives a rate of 0 instead of a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    snprintf(text, sizeof text, "%llu bytes in %.2f s (%.1f KB/s)",
             static_cast<unsigned long long>(bytes), seconds, rate / 1024);
    return text;
}

std::string flash_progress_bar(uint64_t done, uint64_t total, int width) {
    const uint64_t filled = total == 0 ? width : done * width / total;
    const uint64_t percent = total == 0 ? 100 : done * 100 / total;
    std::string bar = "[";
    bar.append(filled, '#');
    bar.append(width - filled, '-');
    char numbers[64];
    snprintf(numbers, sizeof numbers, "] %3llu%%  %llu/%llu bytes",
             static_cast<unsigned long long>(percent), static_cast<unsigned long long>(done),
             static_cast<unsigned long long>(total));
    return bar + numbers;
}

void flash_progress_start(flash_progress *progress, uint64_t total, bool in_place_allowed) {
    *progress = {};
    progress->total = total;
    progress->in_place = in_place_allowed && isatty(STDOUT_FILENO) == 1;
    if (progress->in_place) {
        printf("\r%s", flash_progress_bar(0, total, bar_width).c_str());
        fflush(stdout);
        progress->drawn = true;
    }
}

void flash_progress_chunk(flash_progress *progress, uint32_t address, uint32_t size) {
    progress->done += size;
    if (progress->in_place) {
        printf("\r%s", flash_progress_bar(progress->done, progress->total, bar_width).c_str());
        fflush(stdout);
        progress->drawn = true;
        return;
    }
    const uint64_t percent = progress->total == 0 ? 100 : progress->done * 100 / progress->total;
    printf("  0x%08x  %4u bytes  sector %-2u %3llu%%\n", address, size, lpc_sector_of(address),
           static_cast<unsigned long long>(percent));
}

void flash_progress_end(flash_progress *progress) {
    if (progress->drawn) {
        printf("\n");
        progress->drawn = false;
    }
}

void flash_report_sectors(const char *what, const std::vector<lpc_sector_run> &runs) {
    std::string text;
    uint32_t sectors = 0;
    for (const lpc_sector_run &run : runs) {
        text += text.empty() ? "" : ", ";
        text += std::to_string(run.first);
        if (run.last != run.first) {
            text += " to " + std::to_string(run.last);
        }
        // Runs include both ends: 0 to 0 and 2 to 7 add 1 + 6 = 7 sectors.
        sectors += run.last - run.first + 1;
    }
    if (sectors > 0) {
        printf("%s sector%s %s (%s)\n", what, sectors == 1 ? "" : "s", text.c_str(),
               flash_size_text(uint64_t{sectors} * LPC_SECTOR_SIZE).c_str());
    }
}

uint32_t flash_copy_units(uint32_t first, uint32_t last) {
    // Both addresses are inclusive, and last must not be below first. Two neighbouring bytes on
    // either side of a unit boundary count as 2 units.
    return last / LPC_COPY_UNIT - first / LPC_COPY_UNIT + 1;
}

void flash_report_plan(const lpc_flash_plan &plan, uint32_t units, uint32_t chunk_size) {
    printf("Programming %s in %zu chunk%s of up to %u bytes",
           flash_size_text(plan.program_bytes).c_str(), plan.chunks.size(),
           plan.chunks.size() == 1 ? "" : "s", chunk_size);
    // Unsigned, so units must be at least what the plan programs: 10 units with 8 programmed
    // leaves 2 skipped.
    const uint32_t skipped = units - plan.program_bytes / LPC_COPY_UNIT;
    if (skipped > 0) {
        printf(", skipping %s of 0x%02X",
               flash_size_text(uint64_t{skipped} * LPC_COPY_UNIT).c_str(), LPC_ERASED_BYTE);
    }
    // Only the final chunk is looked at, and back() needs the check for an empty plan first. A
    // lone chunk has nothing to come after, so it gets no note.
    const bool sector_0 = !plan.chunks.empty() && lpc_sector_of(plan.chunks.back().address) == 0;
    printf("%s\n", sector_0 && plan.chunks.size() > 1 ? ", sector 0 last" : "");
}
