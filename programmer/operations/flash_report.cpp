/*
 * Turns the numbers of a flash run into text: sizes, rates, the announcement of a plan, a progress
 * display and hints after a failure. A caller starts a flash_progress, adds bytes as blocks go
 * through, reports finished chunks and ends it; flash_progress_program wraps that sequence around
 * a plan's chunks. The mode stored at the start decides what prints: in place, start and add
 * redraw one line through draw, while in line mode flash_progress_chunk prints. The message layer
 * is told of an open line, so the text that follows can start on its own.
 */
#include "programmer/operations/flash_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/operations/flash_plan.h"

namespace {

// Limits for the cells between the brackets. A layout that leaves fewer than the narrowest gives
// up the byte counts first, then the bar.
constexpr int widest_bar = 40;
constexpr int narrowest_bar = 10;
// Where the terminal does not tell its width.
constexpr int default_columns = 80;

#if defined(_WIN32)

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    // Fails when standard output is no console, such as a file or a pipe.
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return default_columns;
    }
    // The visible window counts, not the buffer, which may be wider. Both edges are included,
    // hence the 1.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// A console that takes the escape sequence which clears the rest of a line.
bool output_redraws() {
    DWORD mode = 0;
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // _isatty also accepts character devices that are no console, and GetConsoleMode weeds those
    // out. The new flag is added to the current mode so that the console's other settings stay; if
    // the console refuses it, the escape sequence in draw would show as text.
    return _isatty(_fileno(stdout)) && GetConsoleMode(out, &mode) &&
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

#else

int terminal_columns() {
    winsize size = {};
    // A terminal whose size was never set reports success with 0 columns.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return default_columns;
    }
    return size.ws_col;
}

bool output_redraws() {
    return isatty(STDOUT_FILENO) == 1;
}

#endif

void draw(flash_progress *progress) {
    // Back to the start of the line, the new text, and the rest of the line
    // cleared in case the text got shorter.
    printf("\r%s\033[K",
           flash_progress_line(progress->phase, progress->done, progress->total, terminal_columns())
               .c_str());
    // The text has no newline, so without a flush it could sit in stdout's buffer.
    fflush(stdout);
    message_hold_line();
}

} // namespace

std::string flash_size_text(uint64_t bytes) {
    char text[48];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        // Whether decimals show depends on the exact byte count, not on the rounded value: 4096
        // gives "4 KB", 4097 gives "4.0 KB".
        const double kb = static_cast<double>(bytes) / 1024;
        snprintf(text, sizeof text, bytes % 1024 == 0 ? "%.0f KB" : "%.1f KB", kb);
    } else {
        const double mb = static_cast<double>(bytes) / (1024 * 1024);
        snprintf(text, sizeof text, bytes % (1024 * 1024) == 0 ? "%.0f MB" : "%.1f MB", mb);
    }
    return text;
}

std::string flash_rate_text(uint64_t bytes, double seconds) {
    char text[96];
    // A duration of 0 gives a rate of 0 instead of a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    snprintf(text, sizeof text, "%llu bytes in %.2f s (%.1f KB/s)",
             static_cast<unsigned long long>(bytes), seconds, rate / 1024);
    return text;
}

std::string flash_progress_line(const char *phase, uint64_t done, uint64_t total, int columns) {
    // A phase with nothing to do counts as finished. The division rounds down, so 100 appears only
    // once done reaches total; done must not exceed total, or the filled part of the bar would
    // outgrow its width.
    const uint64_t percent = total == 0 ? 100 : done * 100 / total;
    char label[32];
    // Padded to the length of "Programming", so that the bars of shorter phases line up with it.
    snprintf(label, sizeof label, "%-11s ", phase);
    char numbers[32];
    snprintf(numbers, sizeof numbers, " %3llu%%", static_cast<unsigned long long>(percent));
    char counts[48];
    snprintf(counts, sizeof counts, "  %llu/%llu bytes", static_cast<unsigned long long>(done),
             static_cast<unsigned long long>(total));
    // The bar is as wide at the end as at the start: room is kept for the
    // widest counts of the phase.
    char widest_counts[48];
    snprintf(widest_counts, sizeof widest_counts, "  %llu/%llu bytes",
             static_cast<unsigned long long>(total), static_cast<unsigned long long>(total));
    const int room = std::max(columns - 1, 1);
    for (const bool with_counts : {true, false}) {
        const std::string after = std::string("]") + numbers + (with_counts ? counts : "");
        const int kept =
            static_cast<int>(strlen(numbers) + (with_counts ? strlen(widest_counts) : 0));
        // The 2 is for the brackets. "Programming" with a total of 32768 has a 12-character label,
        // 5 for the percentage and 19 for the counts. At 80 columns that leaves 79 - 12 - 2 - 24 =
        // 41, capped to 40. At 40 columns it leaves 1, so the second pass drops the counts and
        // gets 39 - 12 - 2 - 5 = 20.
        const int width = std::min(widest_bar, room - static_cast<int>(strlen(label)) - 2 - kept);
        if (width >= narrowest_bar) {
            const uint64_t filled = total == 0 ? width : done * width / total;
            return label + std::string("[") + std::string(filled, '#') +
                   std::string(width - filled, '-') + after;
        }
    }
    // Skips the leading space of numbers, since the label already ends in one.
    const std::string short_line = std::string(label) + (numbers + 1);
    if (static_cast<int>(short_line.size()) <= room) {
        return short_line;
    }
    return std::string(numbers + 1).substr(0, static_cast<size_t>(room));
}

flash_progress_mode flash_progress_mode_for(bool quiet, bool traced) {
    if (quiet) {
        return FLASH_PROGRESS_OFF;
    }
    // output_redraws comes last because on Windows it also changes the console's mode; a quiet or
    // traced run leaves that alone.
    return !traced && output_redraws() ? FLASH_PROGRESS_IN_PLACE : FLASH_PROGRESS_LINES;
}

void flash_progress_start(flash_progress *progress, const char *phase, uint64_t total,
                          flash_progress_mode mode) {
    *progress = {};
    progress->mode = mode;
    // Only the pointer is kept, so the text must outlive the display.
    progress->phase = phase;
    progress->total = total;
    if (mode == FLASH_PROGRESS_IN_PLACE) {
        draw(progress);
    }
}

void flash_progress_add(flash_progress *progress, uint32_t bytes) {
    // Counted in every mode, because the line per chunk takes its percentage from done.
    progress->done += bytes;
    if (progress->mode == FLASH_PROGRESS_IN_PLACE) {
        draw(progress);
    }
}

void flash_progress_chunk(flash_progress *progress, uint32_t address, uint32_t size) {
    if (progress->mode != FLASH_PROGRESS_LINES) {
        return;
    }
    const uint64_t percent = progress->total == 0 ? 100 : progress->done * 100 / progress->total;
    printf("  0x%08x  %4u bytes  sector %-2u %3llu%%\n", address, size, lpc_sector_of(address),
           static_cast<unsigned long long>(percent));
}

void flash_progress_end(flash_progress *) {
    message_end_held_line();
}

int flash_progress_program(flash_progress *progress, const lpc_flash_plan &plan,
                           flash_progress_mode mode,
                           const std::function<int(const lpc_chunk &)> &program) {
    flash_progress_start(progress, "Programming", plan.program_bytes, mode);
    int result = 0;
    for (const lpc_chunk &chunk : plan.chunks) {
        // A failed chunk gets no line of its own, and the loop is left by break so that the
        // display is still ended before the caller prints an error.
        if (program(chunk) != 0) {
            result = -1;
            break;
        }
        flash_progress_chunk(progress, chunk.address, chunk.size);
    }
    flash_progress_end(progress);
    return result;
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
        // Both ends belong to the run: 2 to 7 adds 6 sectors.
        sectors += run.last - run.first + 1;
    }
    if (sectors > 0) {
        printf("%s sector%s %s (%s)\n", what, sectors == 1 ? "" : "s", text.c_str(),
               flash_size_text(uint64_t{sectors} * LPC_SECTOR_SIZE).c_str());
    }
}

uint32_t flash_copy_units(uint32_t first, uint32_t last) {
    // Each end is divided before subtracting, so partly touched units count whole. With units of
    // 256 bytes, 0x0F0 to 0x210 touches units 0 to 2, which makes 3. last must not be below first.
    return last / LPC_COPY_UNIT - first / LPC_COPY_UNIT + 1;
}

void flash_report_plan(const lpc_flash_plan &plan, uint32_t units, uint32_t chunk_size) {
    printf("Programming %s in %zu chunk%s of up to %u bytes",
           flash_size_text(plan.program_bytes).c_str(), plan.chunks.size(),
           plan.chunks.size() == 1 ? "" : "s", chunk_size);
    // units must come from the image that the plan was made from; a smaller number would wrap
    // around. 10 units with 8 programmed leave 2 skipped.
    const uint32_t skipped = units - plan.program_bytes / LPC_COPY_UNIT;
    if (skipped > 0) {
        printf(", skipping %s of 0x%02X",
               flash_size_text(uint64_t{skipped} * LPC_COPY_UNIT).c_str(), LPC_ERASED_BYTE);
    }
    // The plan puts sector 0 at the end, so looking at the last chunk is enough. With a single
    // chunk there is nothing for it to come after, and the remark is left out.
    const bool sector_0 = !plan.chunks.empty() && lpc_sector_of(plan.chunks.back().address) == 0;
    printf("%s\n", sector_0 && plan.chunks.size() > 1 ? ", sector 0 last" : "");
}

void flash_compare_byte(flash_differences *differences, uint32_t at, int found, int expected) {
    if (found == expected) {
        return;
    }
    if (differences->count == 0) {
        *differences = {0, at, found, expected};
    }
    // The first difference has just reset the record with a count of 0, so this makes it 1. Later
    // ones only raise the count, which keeps the address and values of the first one reported.
    ++differences->count;
}

void flash_report_differences(const flash_differences &differences, uint32_t first, uint32_t last) {
    if (differences.count > 0) {
        message_hint("flash at 0x%08x holds 0x%02x where the image has 0x%02x", differences.first,
                     differences.found, differences.expected);
        message_hint("%u bytes between 0x%08x and 0x%08x differ from the image", differences.count,
                     first, last);
    }
}

void flash_report_interrupted(uint32_t address) {
    message_error("flashing stopped at 0x%08x (sector %u) by %s", address, lpc_sector_of(address),
                  interrupt_name());
}

void flash_report_sector_0_blank() {
    message_hint("Sector 0 holds no valid code yet, so the chip starts in ISP mode after a reset; "
                 "run -flash again.");
}

const char *flash_unbooted_text(int erased) {
    return erased == 0 ? "; sector 0 was erased again"
                       : "; erasing sector 0 again failed too, so a reset may start code that "
                         "differs from the image";
}
