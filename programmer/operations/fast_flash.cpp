#include "programmer/operations/fast_flash.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/lpc_uart_divisors.h"
#include "common/memory.h"
#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/isp/commands.h"
#include "programmer/isp/exchange.h"
#include "programmer/isp/handshake.h"
#include "programmer/isp/transfer.h"
#include "programmer/operations/crc32.h"
#include "programmer/operations/fast_deflate.h"
#include "programmer/operations/fast_loader.h"
#include "programmer/operations/fast_loader_image.h"
#include "programmer/operations/flash_plan.h"
#include "programmer/operations/flash_report.h"
#include "programmer/operations/parts.h"

namespace {

// The link to the loader is gone, and with it the boot ROM's ISP.
__attribute__((format(printf, 2, 3))) void report_lost(const lpc_fast_request *request,
                                                       const char *format, ...) {
    char what[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    if (request->control) {
        message_warning("%s: the chip is no longer in the boot ROM's ISP; resetting it into ISP "
                        "(-control) to program it through the boot ROM",
                        what);
        return;
    }
    message_error("%s: the chip is no longer in the boot ROM's ISP", what);
    message_hint("Reset the board with the ISP pin low (or use -control) to return to the ISP, "
                 "then run -flash again.");
}

// The smallest chunk worth compressing: a part's RAM that keeps no larger
// one beside the inflater gets the loader without it.
constexpr uint32_t FAST_DEFLATED_CHUNK = 1024;
// What a chunk costs besides its bytes on the wire and its programming: the
// turnarounds of its two frames (write and copy), about 5 ms on the paced
// simulated chip, and as much on a USB adapter.
constexpr uint64_t CHUNK_OVERHEAD_US = 5000;
// The loader's inflater: about this many cycles a bit of the stream, and
// these for each byte it makes, its CRC32 included (as measured on the
// simulated chip's emulated Cortex-M0).
constexpr uint64_t INFLATE_CYCLES_PER_BIT = 30;
constexpr uint64_t INFLATE_CYCLES_PER_BYTE = 30;

// A ping's wait while the link looks for a loader left running: the loader
// may first have to give up on a frame that bytes at another rate began
// (FAST_GAP_MS), then answer (a millisecond on the wire).
constexpr int FIND_WAIT_MS = FAST_GAP_MS + 100;

// The divisors for baud from clock_hz with UARTCLKDIV 1; false when no legal
// ones give it within 0.2 %.
bool rate_at(uint32_t clock_hz, uint32_t baud, lpc_uart_rate *rate) {
    rate->baud = baud;
    return lpc_uart_divisors_for(clock_hz, baud, &rate->divisor, &rate->fraction) == 0;
}

// A rate the loader offers on clock_hz: above the boot ROM's, given by legal
// divisors, and one the link sets.
bool offered_at(uint32_t clock_hz, uint32_t baud) {
    lpc_uart_rate rate = {};
    return baud > std::ranges::max(LPC_ISP_BAUD_RATES) &&
           serial_baud_supported(static_cast<int>(baud)) && rate_at(clock_hz, baud, &rate);
}

// The fastest rate offered on clock_hz up to baud; false when there is none.
bool fastest_at(uint32_t clock_hz, uint32_t baud, lpc_uart_rate *rate) {
    bool found = false;
    for (uint32_t candidate : LPC_FAST_RATES) {
        if (candidate <= baud && offered_at(clock_hz, candidate)) {
            found = rate_at(clock_hz, candidate, rate);
        }
    }
    return found;
}

// The largest copy size that fits the loader's buffer; 0 when none does.
uint32_t chunk_size_for(uint32_t buffer_size) {
    for (uint32_t size : LPC_COPY_SIZES) {
        if (size <= buffer_size && size <= FAST_DATA_MAX) {
            return size;
        }
    }
    return 0;
}

// The largest copy size that room keeps compressed: the chunk, and its
// stream, which may overlap it (fast_inflates_in_place), with a sixteenth of
// the chunk to spare.
uint32_t deflated_chunk_for(uint32_t room) {
    return chunk_size_for(room / 17 * 16);
}

// How the chunks go into the loader's buffer.
struct chunk_choice {
    uint32_t buffer;
    uint32_t size;
    bool deflate;
    uint32_t deflate_top; // below the inflater's work: streams go up to here
};

chunk_choice choose_chunks(uint32_t buffer_address, uint32_t buffer_size, uint32_t clock_hz,
                           int baud, bool inflater, memory_image *image);

// Whether the loader's inflater, which comes last in its image, goes with
// it: when there is an image to program, the part's RAM keeps the inflater
// with its work and room for a compressed chunk of FAST_DEFLATED_CHUNK, and
// compressed chunks would come out ahead at the loader's rate and clock in
// the buffer that the loader will have (up to IAP's 32 bytes). Otherwise
// the rest of the image is shorter without it.
bool with_inflater(const lpc_fast_request *request) {
    const fast_loader_image &loader = FAST_LOADER_IMAGE;
    const uint64_t ram_end = uint64_t{LPC_RAM_BASE} + request->part->ram_size;
    const uint64_t needs = uint64_t{loader.end} + FAST_INFLATE_WORK_BYTES +
                           FAST_DEFLATED_CHUNK / 16 * 17 + LPC_IAP_RAM_TOP_BYTES;
    if (request->image == nullptr || needs > ram_end) {
        return false;
    }
    const auto buffer_size =
        static_cast<uint32_t>(ram_end - LPC_IAP_RAM_TOP_BYTES - loader.inflater);
    return choose_chunks(loader.inflater, buffer_size, LPC_PLL_MAIN_HZ,
                         static_cast<int>(request->baud), true, request->image)
        .deflate;
}

// The bytes of the loader's image that go into RAM: with its inflater, or
// all but it.
uint32_t loaded_size(bool inflater) {
    const fast_loader_image &loader = FAST_LOADER_IMAGE;
    return (inflater ? loader.end : loader.inflater) - loader.address;
}

// A little-endian word.
uint32_t first_word(const uint8_t *bytes) {
    return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Puts the loader's first `count` bytes, its parameters filled in, into RAM
// through the boot ROM and starts it with "G": the rest of the image (with
// its inflater or without) to come at `rate`, or nothing to come when count
// is all that goes. 0, or -1 after saying why, with *started telling whether
// "G" went out.
int go(serial_port *port, const lpc_fast_request *request, uint32_t count,
       const lpc_uart_rate *rate, bool inflater, bool *started) {
    const fast_loader_image &loader = FAST_LOADER_IMAGE;
    const bool same = rate == nullptr || static_cast<int>(rate->baud) == port->baud;
    const uint32_t rest = loaded_size(inflater) - count;
    const fast_params params = {
        .flash_size = request->part->flash_size,
        .ram_end = LPC_RAM_BASE + request->part->ram_size,
        .divisor = same ? uint32_t{FAST_RATE_AT_START} : rate->divisor,
        .fraction = same ? 0 : rate->fraction,
        .rest_bytes = rest,
        .rest_crc = crc32_of(loader.bytes + count, rest),
        .rest_head = rest >= 4 ? first_word(loader.bytes + count) : 0,
    };
    memory_image image = {};
    image_init(&image, 0xFFFFFFFF, 0);
    for (size_t i = 0; i < loader.size; ++i) {
        image_write_byte(&image, loader.address + static_cast<uint32_t>(i), loader.bytes[i]);
    }
    const uint32_t words[] = {params.flash_size, params.ram_end,  params.divisor,  params.fraction,
                              params.rest_bytes, params.rest_crc, params.rest_head};
    static_assert(sizeof words == sizeof(fast_params), "every word of fast_params");
    for (size_t i = 0; i < std::size(words); ++i) {
        image_write32(&image, loader.address + 4 * static_cast<uint32_t>(i), words[i]);
    }
    int result = -1;
    if (lpc_isp_unlock(port) != 0 || lpc_isp_write(port, loader.address, count) != 0 ||
        lpc_send_data(port, &image, loader.address, count) != 0) {
        message_error("the RAM loader could not be put into RAM; nothing was changed");
    } else {
        // Whatever "G" answered, the chip may have jumped.
        *started = true;
        result = lpc_isp_go(port, static_cast<int32_t>(loader.entry));
        if (result != 0) {
            report_lost(request, "the chip did not start the RAM loader (G; nothing was changed)");
        }
    }
    image_free(&image);
    return result;
}

// Puts the loader into RAM and starts it: its boot part through the boot
// ROM, the rest raw at the loader's rate, which its greeting confirms. When
// the rest does not come through, the boot ROM's ISP has the chip again: the
// loader but its inflater goes in through it and goes on at the boot ROM's
// rate. *inflater asks for the inflater with the rest, and tells whether it
// came. 0 once the loader has greeted, the link at the rate it then runs at;
// -1 after saying why, with *started telling whether "G" went out.
int start_loader(serial_port *port, const lpc_fast_request *request, fast_link *link,
                 fast_greeting *greeting, bool *started, bool *inflater) {
    const fast_loader_image &loader = FAST_LOADER_IMAGE;
    const uint32_t boot = loader.rest - loader.address;
    lpc_uart_rate fast = {};
    rate_at(LPC_PLL_MAIN_HZ, request->baud, &fast);
    const lpc_uart_rate *rate = &fast;
    const int isp_baud = port->baud;
    if (go(port, request, boot, rate, *inflater, started) != 0) {
        return -1;
    }
    switch (
        fast_send_rest(link, loader.bytes + boot, loaded_size(*inflater) - boot, rate, greeting)) {
    case FAST_RATE_CHANGED:
        return 0;
    case FAST_RATE_KEPT:
        if (static_cast<int>(rate->baud) != isp_baud) {
            message_warning("the RAM loader's change to %u baud was not confirmed at that rate; "
                            "going on at %d baud",
                            rate->baud, isp_baud);
        }
        return 0;
    case FAST_RATE_REFUSED:
    case FAST_RATE_LOST:
        break;
    }
    if (serial_set_baud(port, isp_baud) != 0 || lpc_synchronize(port) != 0) {
        report_lost(request,
                    "the link to the RAM loader was lost after its change to %u baud (nothing was "
                    "changed)",
                    rate->baud);
        return -1;
    }
    message_warning("the RAM loader did not come through whole at %u baud; putting all of it into "
                    "RAM through the boot ROM, to go on at %d baud",
                    rate->baud, isp_baud);
    *inflater = false;
    if (go(port, request, loaded_size(false), nullptr, false, started) != 0) {
        return -1;
    }
    // A greeting that came damaged, or not at all, is asked for again.
    if (fast_read_greeting(link, greeting) != 0 && fast_ping(link, greeting) != 0) {
        report_lost(request, "the RAM loader did not greet after G (nothing was changed)");
        return -1;
    }
    return 0;
}

// Where the link to the loader stands after its rate change. 0 to go on.
int change_rate(fast_link *link, const lpc_fast_request *request, const lpc_uart_rate *rate) {
    const uint32_t baud = rate->baud;
    if (static_cast<int>(baud) == link->port->baud) {
        return 0;
    }
    const int old_baud = link->port->baud;
    switch (fast_set_rate(link, rate)) {
    case FAST_RATE_CHANGED:
        return 0;
    case FAST_RATE_KEPT:
        message_warning("the RAM loader's change to %u baud was not confirmed at that rate; going "
                        "on at %d baud",
                        baud, old_baud);
        return 0;
    case FAST_RATE_REFUSED:
        message_warning("the RAM loader refused %u baud; going on at %d baud", baud, old_baud);
        return 0;
    case FAST_RATE_LOST:
        break;
    }
    report_lost(request,
                "the link to the RAM loader was lost after its change to %u baud (the flash "
                "holds the image)",
                baud);
    return -1;
}

// The loader greeted on the IRC, its PLL not locked: its divisors give other
// rates there. At the ISP's rate after such a start, the fastest of those
// up to the one asked for. 0 to go on.
int rate_on_irc(fast_link *link, const lpc_fast_request *request, const fast_greeting &greeting,
                int isp_baud) {
    lpc_uart_rate rate = {};
    if (greeting.clock_hz != LPC_IRC_HZ || link->port->baud != isp_baud ||
        !fastest_at(LPC_IRC_HZ, request->baud, &rate)) {
        return 0;
    }
    message_warning("the chip's PLL did not lock: the RAM loader runs on the 12 MHz IRC, which "
                    "gives %u baud at most (of the rates up to %u)",
                    rate.baud, request->baud);
    return change_rate(link, request, &rate);
}

// The image's count bytes from address, its fill where it has none.
std::vector<uint8_t> image_bytes(memory_image *image, uint32_t address, uint32_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(image_read_byte(image, address + i));
    }
    return bytes;
}

uint32_t image_crc(memory_image *image, uint32_t address, uint32_t count) {
    const std::vector<uint8_t> bytes = image_bytes(image, address, count);
    return crc32_of(bytes.data(), bytes.size());
}

// The part of the image's range that lies in the run of sectors; first above
// last when none does.
lpc_address_range image_range_in(const memory_image *image, const lpc_sector_run &sectors) {
    return {std::max(image->low_address, sectors.first * LPC_SECTOR_SIZE),
            std::min(image->high_address, (sectors.last + 1) * LPC_SECTOR_SIZE - 1)};
}

bool in_runs(const std::vector<lpc_sector_run> &runs, uint32_t sector) {
    return std::any_of(runs.begin(), runs.end(), [sector](const lpc_sector_run &run) {
        return sector >= run.first && sector <= run.last;
    });
}

struct flash_job {
    fast_link *link;
    memory_image *image;
    uint32_t buffer;
    bool quiet;
    // Compressed chunks: each one that shrinks and fits goes deflated, its
    // stream below deflate_top, the chunk inflated at buffer.
    bool deflate = false;
    uint32_t deflate_top = 0;
    uint64_t sent_bytes = 0; // the chunks' bytes as sent, deflated or plain
    uint32_t deflated_chunks = 0;
    flash_progress progress = {};
    bool sector_0_erased = false;
    bool vector_copy_started = false; // the copy to address 0 went out
    bool vector_copy_written = false;
    std::string lost = {}; // where the link was lost, for the caller to report
};

// Flash other than the image, or not vouched for, once the vector block went
// out: sector 0 erased again, so that a reset leaves the chip in ISP mode.
// The text that ends the error line; "" when the block had not gone out.
const char *unboot(flash_job *run) {
    if (!run->vector_copy_started) {
        return "";
    }
    const int erased = fast_erase(run->link, 0, 0);
    run->vector_copy_written = erased != 0;
    return flash_unbooted_text(erased);
}

// The chip's failure at address, as the loader reported it; a lost link is
// left for the caller. A copy to address 0 that failed erases sector 0 again.
int fail(flash_job &run, const char *step, uint32_t address) {
    const fast_link *link = run.link;
    const char *after =
        run.vector_copy_started && !run.vector_copy_written && !link->lost ? unboot(&run) : "";
    if (link->lost) {
        char where[160];
        snprintf(where, sizeof where,
                 "the RAM loader stopped answering during %s at 0x%08x (sector %u)", step, address,
                 lpc_sector_of(address));
        run.lost = where;
    } else if (link->status == FAST_DAMAGED) {
        message_error("flashing stopped at 0x%08x (sector %u): %s came damaged %d times in a "
                      "row%s",
                      address, lpc_sector_of(address), step, LPC_BLOCK_RETRIES + 1, after);
    } else if (link->status == FAST_IAP_FAILED) {
        message_error("flashing stopped at 0x%08x (sector %u): %s failed in IAP %u with %s "
                      "(%u)%s",
                      address, lpc_sector_of(address), step, link->iap_command,
                      lpc_status_name(static_cast<int>(link->iap_status)), link->iap_status, after);
    } else {
        message_error("flashing stopped at 0x%08x (sector %u): the RAM loader refused %s "
                      "(status %d)%s",
                      address, lpc_sector_of(address), step, link->status, after);
    }
    return -1;
}

// Which of the sectors that the image touches differ from it on the chip.
// With any of them, sector 0 too when the image holds it: it is erased first
// and written last, so that no valid vector table stands over half-written
// code.
int changed_sectors(flash_job *run, const lpc_flash_plan &plan,
                    std::vector<lpc_sector_run> *changed, std::vector<lpc_sector_run> *unchanged) {
    std::vector<uint32_t> differing;
    std::vector<uint32_t> same;
    for (const lpc_sector_run &sectors : plan.erase) {
        // One frame asks for the CRC32 of each sector of up to FAST_CRC_PIECES.
        for (uint32_t group = sectors.first; group <= sectors.last; group += FAST_CRC_PIECES) {
            const uint32_t pieces = std::min<uint32_t>(FAST_CRC_PIECES, sectors.last - group + 1);
            const uint32_t start = group * LPC_SECTOR_SIZE;
            std::vector<uint32_t> crcs;
            if (fast_crc(run->link, start, pieces * LPC_SECTOR_SIZE, LPC_SECTOR_SIZE, &crcs) != 0) {
                return fail(*run, "the CRC32 of the sectors", start);
            }
            for (uint32_t i = 0; i < pieces; ++i) {
                const uint32_t address = start + i * LPC_SECTOR_SIZE;
                const bool same_crc = crcs[i] == image_crc(run->image, address, LPC_SECTOR_SIZE);
                (same_crc ? same : differing).push_back(group + i);
            }
        }
    }
    const bool holds_sector_0 = !plan.erase.empty() && plan.erase.front().first == 0;
    if (!differing.empty() && holds_sector_0 && differing.front() != 0) {
        differing.insert(differing.begin(), 0);
        same.erase(same.begin());
    }
    for (uint32_t sector : differing) {
        lpc_add_sector(changed, sector);
    }
    for (uint32_t sector : same) {
        lpc_add_sector(unchanged, sector);
    }
    return 0;
}

// Erases the runs in order, sector 0 on its own first.
int erase_runs(flash_job *run, const std::vector<lpc_sector_run> &runs) {
    for (const lpc_sector_run &sectors : lpc_erase_commands(runs)) {
        if (fast_erase(run->link, sectors.first, sectors.last) != 0) {
            return fail(*run, "the erase", sectors.first * LPC_SECTOR_SIZE);
        }
        run->sector_0_erased = run->sector_0_erased || sectors.first == 0;
    }
    return 0;
}

// Erases the changed sectors that are not blank, sector 0 first.
int erase_changed(flash_job *run, const std::vector<lpc_sector_run> &changed) {
    std::vector<lpc_sector_run> to_erase;
    std::vector<lpc_sector_run> blank;
    for (const lpc_sector_run &sectors : changed) {
        for (uint32_t sector = sectors.first; sector <= sectors.last; ++sector) {
            bool is_blank = false;
            if (fast_blank_check(run->link, sector, sector, &is_blank) != 0) {
                return fail(*run, "the blank check", sector * LPC_SECTOR_SIZE);
            }
            lpc_add_sector(is_blank ? &blank : &to_erase, sector);
        }
    }
    // A blank sector 0 holds no valid code either.
    run->sector_0_erased = in_runs(blank, 0);
    if (erase_runs(run, to_erase) != 0) {
        return -1;
    }
    if (!run->quiet) {
        flash_report_sectors("Blank already, not erased:", blank);
        flash_report_sectors("Erased", to_erase);
    }
    return 0;
}

// Where FAST_WRITE_DEFLATED stores a stream of `bytes` with its header: as
// high as it goes below top, word-aligned; 0 when it does not fit at all.
uint32_t stored_at(uint32_t top, size_t bytes) {
    const uint64_t size = (FAST_DEFLATED_HEADER_BYTES + bytes + 3) & ~uint64_t{3};
    return size <= top ? static_cast<uint32_t>(top - size) : 0;
}

// Deflates the chunk's bytes, to be inflated at `to`, into *stream, and
// where it goes below top into *stored: true when it shrinks and inflates
// there (false: the chunk goes plain).
bool deflate_chunk(const std::vector<uint8_t> &bytes, uint32_t to, uint32_t top,
                   std::vector<uint8_t> *stream, uint32_t *stored) {
    if (!fast_deflate(bytes.data(), bytes.size(), stream)) {
        return false;
    }
    *stored = stored_at(top, stream->size());
    return *stored >= to &&
           fast_inflates_in_place(bytes.data(), bytes.size(), *stream, *stored - to);
}

// The chunk's bytes into the loader's buffer: deflated when that shrinks
// them and the stream fits beside them; plain otherwise, and from the first
// chunk that the loader could not inflate on (said once). 0 or -1.
int write_chunk(flash_job *run, const lpc_chunk &chunk, const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> stream;
    uint32_t stored = 0;
    if (run->deflate && deflate_chunk(bytes, run->buffer, run->deflate_top, &stream, &stored)) {
        if (fast_write_deflated(run->link, stored, run->buffer, bytes.data(), chunk.size, stream) ==
            0) {
            run->sent_bytes += stream.size();
            run->deflated_chunks += 1;
            return 0;
        }
        if (run->link->status != FAST_INFLATE_FAILED) {
            return -1;
        }
        message_warning("the RAM loader could not inflate the compressed chunk at 0x%08x; "
                        "sending the chunks plain",
                        chunk.address);
        run->deflate = false;
    }
    run->sent_bytes += chunk.size;
    return fast_write(run->link, run->buffer, bytes.data(), chunk.size);
}

int check_crc(flash_job *run, const lpc_address_range &range);

// The image's range in sector 0 from `first` on.
lpc_address_range sector_0_range(const memory_image *image, uint32_t first) {
    return {std::max(image->low_address, first),
            std::min(image->high_address, LPC_SECTOR_SIZE - 1)};
}

// Writes the chunk to the loader's buffer and copies it to flash, each copy
// compared on the chip. Before the vector block of the chunk at 0 goes in,
// the CRC32 of sector 0's other bytes is checked, as a cell may give way
// after the compare of its own copy; after it, all of sector 0's.
int program_chunk(flash_job *run, const lpc_chunk &chunk) {
    // A signal stops the run between two chunks; the loader then hands the
    // chip back to the boot ROM's ISP, as after a failure.
    if (interrupt_signal() != 0) {
        interrupt_report("at 0x%08x, before the RAM loader got its data", chunk.address);
        flash_report_interrupted(chunk.address);
        return -1;
    }
    const std::vector<uint8_t> bytes = image_bytes(run->image, chunk.address, chunk.size);
    if (write_chunk(run, chunk, bytes) != 0) {
        return fail(*run, "the write to RAM", chunk.address);
    }
    flash_progress_add(&run->progress, chunk.size);
    for (const lpc_copy &copy : chunk.copies) {
        if (copy.address == 0 && check_crc(run, sector_0_range(run->image, LPC_COPY_UNIT)) != 0) {
            return -1;
        }
        const uint32_t source = run->buffer + (copy.address - chunk.address);
        run->vector_copy_started = run->vector_copy_started || copy.address == 0;
        if (fast_copy(run->link, copy.address, source, copy.size) != 0) {
            return fail(*run, "the copy to flash", copy.address);
        }
        run->vector_copy_written = run->vector_copy_written || copy.address == 0;
    }
    return chunk.address == 0 ? check_crc(run, sector_0_range(run->image, 0)) : 0;
}

uint32_t sectors_in(const std::vector<lpc_sector_run> &runs) {
    uint32_t count = 0;
    for (const lpc_sector_run &sectors : runs) {
        count += sectors.last - sectors.first + 1;
    }
    return count;
}

// The plan's chunks in the changed sectors, in the plan's order.
lpc_flash_plan changed_plan(const lpc_flash_plan &plan,
                            const std::vector<lpc_sector_run> &changed) {
    lpc_flash_plan kept = {.erase = changed, .chunks = {}, .program_bytes = 0, .verify = {}};
    for (const lpc_chunk &chunk : plan.chunks) {
        if (in_runs(changed, lpc_sector_of(chunk.address))) {
            kept.chunks.push_back(chunk);
            kept.program_bytes += chunk.size;
        }
    }
    return kept;
}

// The copy units of the image's range within the changed sectors.
uint32_t changed_units(const memory_image *image, const std::vector<lpc_sector_run> &changed) {
    uint32_t units = 0;
    for (const lpc_sector_run &sectors : changed) {
        const lpc_address_range range = image_range_in(image, sectors);
        units += range.first <= range.last ? flash_copy_units(range.first, range.last) : 0;
    }
    return units;
}

// The sectors to rewrite, by CRC32 against the image, and those of them to
// erase; with erase_all the whole flash, none skipped.
int choose_sectors(flash_job *run, const lpc_flash_plan &plan, const lpc_fast_request *request,
                   std::vector<lpc_sector_run> *changed) {
    if (request->erase_all) {
        const uint32_t last = request->part->flash_size / LPC_SECTOR_SIZE - 1;
        *changed = {{0, last}};
        if (erase_runs(run, *changed) != 0) {
            return -1;
        }
        if (!run->quiet) {
            flash_report_sectors("Erased", *changed);
        }
        return 0;
    }
    std::vector<lpc_sector_run> unchanged;
    if (changed_sectors(run, plan, changed, &unchanged) != 0) {
        return -1;
    }
    if (!run->quiet) {
        flash_report_sectors("Unchanged (CRC32 as the image's):", unchanged);
    }
    return changed->empty() ? 0 : erase_changed(run, *changed);
}

// After a CRC32 that disagrees: the range read back, to name the bytes that
// differ. False when the read-back failed.
bool read_back_differences(flash_job *run, const lpc_address_range &range,
                           flash_differences *differences) {
    std::vector<uint8_t> bytes(FAST_DATA_MAX);
    for (uint64_t at = range.first; at <= range.last; at += FAST_DATA_MAX) {
        const auto first = static_cast<uint32_t>(at);
        const uint32_t count = std::min<uint32_t>(FAST_DATA_MAX, range.last - first + 1);
        if (fast_read(run->link, first, count, bytes.data()) != 0) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            flash_compare_byte(differences, first + i, bytes[i],
                               image_read_byte(run->image, first + i));
        }
    }
    return true;
}

// The chip's CRC32 of the range against the image's. On a mismatch the bytes
// are read back to name them, and once the vector block went out sector 0 is
// erased again; then one error line, and what the read-back found. 0 when
// they agree, or the range is empty.
int check_crc(flash_job *run, const lpc_address_range &range) {
    if (range.first > range.last) {
        return 0;
    }
    const uint32_t count = range.last - range.first + 1;
    std::vector<uint32_t> crc;
    if (fast_crc(run->link, range.first, count, count, &crc) != 0) {
        return fail(*run, "the CRC32 of the image's range", range.first);
    }
    const uint32_t expected = image_crc(run->image, range.first, count);
    if (crc[0] == expected) {
        return 0;
    }
    flash_differences differences = {};
    const bool read = read_back_differences(run, range, &differences);
    const char *after = run->link->lost ? "" : unboot(run);
    message_error("the CRC32 of flash from 0x%08x to 0x%08x is 0x%08x, the image's 0x%08x%s",
                  range.first, range.last, crc[0], expected, after);
    if (!read) {
        message_hint("Reading the range back, to name the bytes that differ, failed.");
    } else if (differences.count == 0) {
        message_hint("Read back, 0x%08x to 0x%08x matches the image: the flash does not read the "
                     "same twice.",
                     range.first, range.last);
    }
    flash_report_differences(differences, range.first, range.last);
    return -1;
}

// -verify: the CRC32 on the chip of the image's range within each run of
// sectors it touches (the sectors between keep what they held).
int verify_crc(flash_job *run, const lpc_flash_plan &plan) {
    std::vector<lpc_address_range> ranges;
    for (const lpc_sector_run &sectors : plan.erase) {
        ranges.push_back(image_range_in(run->image, sectors));
    }
    for (const lpc_address_range &range : ranges) {
        if (check_crc(run, range) != 0) {
            return -1;
        }
    }
    for (const lpc_address_range &range : ranges) {
        if (!run->quiet) {
            printf("Verified 0x%08x to 0x%08x by CRC32 on the chip: it matches the image\n",
                   range.first, range.last);
        }
    }
    return 0;
}

int program(flash_job *run, const lpc_flash_plan &plan, uint32_t chunk_size,
            const lpc_fast_request *request) {
    std::vector<lpc_sector_run> changed;
    if (choose_sectors(run, plan, request, &changed) != 0) {
        return -1;
    }
    const lpc_flash_plan work = changed_plan(plan, changed);
    if (request->stats != nullptr) {
        *request->stats = {.bytes_written = work.program_bytes,
                           .sectors_skipped = sectors_in(plan.erase) - sectors_in(changed)};
    }
    if (!work.chunks.empty() && !run->quiet) {
        flash_report_plan(work, changed_units(run->image, changed), chunk_size);
    }
    const flash_progress_mode mode = flash_progress_mode_for(request->quiet, request->verbose);
    if (flash_progress_program(&run->progress, work, mode, [run](const lpc_chunk &chunk) {
            return program_chunk(run, chunk);
        }) != 0) {
        return -1;
    }
    if (work.program_bytes > 0 && !run->quiet) {
        if (run->deflated_chunks > 0) {
            printf("Sent %s for %s: %u chunk%s compressed\n",
                   flash_size_text(run->sent_bytes).c_str(),
                   flash_size_text(work.program_bytes).c_str(), run->deflated_chunks,
                   run->deflated_chunks == 1 ? "" : "s");
        }
        printf("Compared %s of flash with the data sent (on the chip, IAP compare)\n",
               flash_size_text(work.program_bytes).c_str());
    }
    return request->verify ? verify_crc(run, plan) : 0;
}

// Hands the chip back to the boot ROM's ISP, which then waits for the
// handshake, and the link back to the ISP's rate. The loader answers before
// it leaves, so an answer lost on its way may hide a chip in the boot ROM: the
// handshake tells. 0, or -1 after saying so.
int back_to_isp(fast_link *link, int isp_baud) {
    const bool answered = fast_reinvoke_isp(link) == 0;
    const bool at_isp_rate =
        link->port->baud == isp_baud || serial_set_baud(link->port, isp_baud) == 0;
    if (at_isp_rate && (answered || lpc_synchronize(link->port) == 0)) {
        return 0;
    }
    message_error("the RAM loader did not hand the chip back to the boot ROM's ISP");
    message_hint("Reset the board with the ISP pin low to reach the ISP again.");
    return -1;
}

// -boot without -control: only the loader can start the code.
bool boots_by_loader(const lpc_fast_request *request) {
    return request->next == LPC_NEXT_RESET && !request->control;
}

// The loader's system reset: the boot ROM starts the code from its vectors
// when the ISP pin is high. The link goes back to the ISP's rate, the one the
// code most likely speaks. 0, or -1 after saying so.
int start_code(fast_link *link, const lpc_fast_request *request, int isp_baud) {
    // First back to the ISP's rate, confirmed, so that the link hears the
    // code's first words at the rate it most likely speaks.
    const lpc_uart_rate at_start = {static_cast<uint32_t>(isp_baud), FAST_RATE_AT_START, 0};
    if (change_rate(link, request, &at_start) != 0) {
        return -1;
    }
    if (!request->quiet) {
        message_note("Starting the code: a system reset from the RAM loader (the chip runs it "
                     "when its ISP pin is high)");
    }
    if (fast_run(link) != 0 ||
        (link->port->baud != isp_baud && serial_set_baud(link->port, isp_baud) != 0)) {
        message_error("the RAM loader did not start the code by a reset");
        message_hint("Reset the board with the ISP pin high to start it.");
        return -1;
    }
    return 0;
}

// The loader cannot do the work, and nothing was changed: the boot ROM's
// path programs the image, unless only the loader could start the code after
// it (-boot without -control).
lpc_fast_outcome boot_rom_instead(const lpc_fast_request *request, const char *reason) {
    if (boots_by_loader(request)) {
        message_error("-fast: %s, and without the loader -boot needs -control; nothing was "
                      "changed",
                      reason);
        message_hint("Add -control, or leave out -boot and reset the chip with its ISP pin "
                     "high afterwards.");
        return LPC_FAST_DONE;
    }
    if (!request->quiet) {
        message_note("-fast: %s; programming through the boot ROM instead", reason);
    }
    return LPC_FAST_NOT_STARTED;
}

// Microseconds that the plan's chunks take: sent_bytes on the wire, the
// chunks' turnarounds, and the inflating of streams of stream_bytes into
// inflated_bytes on the chip's clock.
uint64_t send_us(const lpc_flash_plan &plan, uint64_t sent_bytes, uint64_t stream_bytes,
                 uint64_t inflated_bytes, int baud, uint32_t clock_hz) {
    const uint64_t cycles =
        stream_bytes * 8 * INFLATE_CYCLES_PER_BIT + inflated_bytes * INFLATE_CYCLES_PER_BYTE;
    return sent_bytes * 10'000'000 / static_cast<uint64_t>(baud) +
           plan.chunks.size() * CHUNK_OVERHEAD_US + cycles / (clock_hz / 1000000);
}

// Plain chunks as large as the buffer takes, or, when the loader has its
// inflater, compressed ones above it: whichever sends the image sooner, by
// its bytes on the wire at baud, its chunks' turnarounds and the inflater's
// time on the chip's clock.
chunk_choice choose_chunks(uint32_t buffer_address, uint32_t buffer_size, uint32_t clock_hz,
                           int baud, bool inflater, memory_image *image) {
    const chunk_choice plain = {buffer_address, chunk_size_for(buffer_size), false, 0};
    const uint32_t start = FAST_LOADER_IMAGE.end;
    const uint64_t buffer_end = uint64_t{buffer_address} + buffer_size;
    if (!inflater || buffer_end < start + FAST_INFLATE_WORK_BYTES + 2) {
        return plain;
    }
    const auto top = static_cast<uint32_t>(buffer_end - FAST_INFLATE_WORK_BYTES);
    const chunk_choice deflated = {start, deflated_chunk_for(top - start), true, top};
    if (deflated.size == 0 || plain.size == 0) {
        return deflated.size == 0 ? plain : deflated;
    }
    lpc_flash_plan plain_plan;
    lpc_plan_flash(&plain_plan, image, plain.size);
    lpc_flash_plan deflated_plan;
    lpc_plan_flash(&deflated_plan, image, deflated.size);
    uint64_t sent = 0;
    uint64_t streams = 0;
    uint64_t inflated = 0;
    for (const lpc_chunk &chunk : deflated_plan.chunks) {
        const std::vector<uint8_t> bytes = image_bytes(image, chunk.address, chunk.size);
        std::vector<uint8_t> stream;
        uint32_t stored = 0;
        const bool deflates = deflate_chunk(bytes, start, top, &stream, &stored);
        streams += deflates ? stream.size() : 0;
        inflated += deflates ? chunk.size : 0;
        sent += deflates ? stream.size() : chunk.size;
    }
    return send_us(deflated_plan, sent, streams, inflated, baud, clock_hz) <
                   send_us(plain_plan, plain_plan.program_bytes, 0, 0, baud, clock_hz)
               ? deflated
               : plain;
}

// What comes before the loader's work: the checks that it can run, then its
// start (the link to it at its rate). LPC_FAST_DONE once it greeted;
// LPC_FAST_NOT_STARTED with *reason (nothing was done: the chip is in the ISP
// as before); LPC_FAST_LOST after saying why, *started telling whether "G"
// went out (if not, nothing was changed). *inflater tells whether the
// loader's inflater came.
lpc_fast_outcome open_loader(serial_port *port, const lpc_fast_request *request, fast_link *link,
                             fast_greeting *greeting, std::string *reason, bool *started,
                             bool *inflater) {
    const lpc_part *part = request->part;
    if (part->ram_size < LPC_FAST_MIN_RAM) {
        *reason = "the part's " + flash_size_text(part->ram_size) +
                  " of RAM cannot hold the RAM loader (it needs " +
                  flash_size_text(LPC_FAST_MIN_RAM) + ")";
        return LPC_FAST_NOT_STARTED;
    }
    // Code read protection makes the boot ROM refuse "G".
    const int compared = lpc_isp_probe_read_protection(port);
    if (compared == LPC_CODE_READ_PROTECTION_ENABLED) {
        *reason = "the chip's code read protection refuses G, which would start the RAM loader";
        return LPC_FAST_NOT_STARTED;
    }
    if (compared != 0) {
        message_error("the chip did not answer a comparison (M) of its flash; nothing was changed");
        return LPC_FAST_LOST;
    }
    const int isp_baud = port->baud;
    link->port = port;
    *inflater = with_inflater(request);
    if (start_loader(port, request, link, greeting, started, inflater) != 0 ||
        rate_on_irc(link, request, *greeting, isp_baud) != 0) {
        return LPC_FAST_LOST;
    }
    return LPC_FAST_DONE;
}

} // namespace

bool lpc_fast_baud_supported(uint32_t baud) {
    return std::ranges::find(LPC_FAST_RATES, baud) != std::end(LPC_FAST_RATES) &&
           offered_at(LPC_PLL_MAIN_HZ, baud);
}

int lpc_fast_find_loader(serial_port *port) {
    const int isp_baud = port->baud > 0 ? port->baud : SERIAL_DEFAULT_BAUD;
    // Each rate the loader may have been left at: the default first, then
    // those of its PLL and of the IRC, then the boot ROM's.
    std::vector<int> rates = {static_cast<int>(LPC_FAST_DEFAULT_BAUD)};
    for (uint32_t clock_hz : {LPC_PLL_MAIN_HZ, LPC_IRC_HZ}) {
        for (uint32_t baud : LPC_FAST_RATES) {
            if (offered_at(clock_hz, baud) && std::ranges::find(rates, baud) == rates.end()) {
                rates.push_back(static_cast<int>(baud));
            }
        }
    }
    rates.push_back(isp_baud);
    // The loader's frames carry DC1 and DC3 as they are.
    if (serial_set_xon_xoff(port, false) != 0) {
        return -1;
    }
    // A frame that the handshake's bytes began for the loader ends first.
    serial_drain_input(port, FAST_GAP_MS + FAST_QUIET_MS, 4 * FAST_GAP_MS);
    fast_link link = {.port = port};
    for (int baud : rates) {
        if (serial_set_baud(port, baud) != 0) {
            continue;
        }
        serial_discard_input(port);
        fast_greeting greeting = {};
        // An answer that came damaged is asked for again at the same rate.
        if (fast_probe(&link, FIND_WAIT_MS, &greeting) != 0 &&
            (link.lost || fast_ping(&link, &greeting) != 0)) {
            continue;
        }
        // Handed back, or its answer lost on the way: the handshake tells.
        fast_reinvoke_isp(&link);
        serial_set_baud(port, isp_baud);
        if (!port->quiet) {
            message_note("A RAM loader that an earlier run left running answered at %d baud; it "
                         "handed the chip back to the boot ROM's ISP.",
                         baud);
        }
        return 0;
    }
    serial_set_baud(port, isp_baud);
    return -1;
}

lpc_fast_outcome lpc_fast_program(serial_port *port, const lpc_fast_request *request, int *result) {
    *result = -1;
    fast_link link = {.port = port};
    fast_greeting greeting = {};
    const int isp_baud = port->baud;
    std::string reason;
    bool started = false;
    bool inflater = false;
    switch (open_loader(port, request, &link, &greeting, &reason, &started, &inflater)) {
    case LPC_FAST_NOT_STARTED:
        return boot_rom_instead(request, reason.c_str());
    case LPC_FAST_LOST:
        return started ? LPC_FAST_LOST : LPC_FAST_DONE;
    case LPC_FAST_DONE:
        break;
    }
    const chunk_choice chunks =
        choose_chunks(greeting.buffer_address, greeting.buffer_size, greeting.clock_hz, port->baud,
                      inflater, request->image);
    const uint32_t chunk_size = chunks.size;
    if (chunk_size == 0) {
        if (back_to_isp(&link, isp_baud) != 0 || lpc_synchronize(port) != 0) {
            return LPC_FAST_LOST;
        }
        return boot_rom_instead(request, "the RAM loader has no room for a copy");
    }
    if (!request->quiet) {
        printf("RAM loader: %u bytes at 0x%08x, chunks of up to %u bytes%s, %d baud\n",
               loaded_size(inflater), FAST_LOADER_IMAGE.address, chunk_size,
               chunks.deflate ? ", compressed" : "", port->baud);
    }
    lpc_flash_plan plan;
    lpc_plan_flash(&plan, request->image, chunk_size);
    flash_job run = {.link = &link,
                     .image = request->image,
                     .buffer = chunks.buffer,
                     .quiet = request->quiet,
                     .deflate = chunks.deflate,
                     .deflate_top = chunks.deflate_top};
    const int programmed = program(&run, plan, chunk_size, request);
    // A link lost under -control is not the end: the boot ROM's path then
    // programs sector 0 again.
    const bool recovered_by_reset = link.lost && request->control;
    if (programmed != 0 && run.sector_0_erased && !run.vector_copy_written && !recovered_by_reset) {
        flash_report_sector_0_blank();
    }
    if (programmed != 0 && link.lost) {
        report_lost(request, "%s", run.lost.c_str());
        return LPC_FAST_LOST;
    }
    if (link.resends > 0 && !request->quiet) {
        message_note("-fast: %d frame%s sent again after damage on the line", link.resends,
                     link.resends == 1 ? " was" : "s were");
    }
    if (programmed == 0 && boots_by_loader(request)) {
        *result = start_code(&link, request, isp_baud);
        return LPC_FAST_DONE;
    }
    int back = back_to_isp(&link, isp_baud);
    if (back == 0 && programmed == 0 && request->next == LPC_NEXT_GO) {
        back = lpc_synchronize(port);
    }
    *result = programmed == 0 && back == 0 ? 0 : -1;
    return LPC_FAST_DONE;
}

lpc_fast_outcome lpc_fast_start(serial_port *port, const lpc_fast_request *request, fast_link *link,
                                fast_greeting *greeting, std::string *reason) {
    bool started = false;
    bool inflater = false;
    return open_loader(port, request, link, greeting, reason, &started, &inflater);
}

int lpc_fast_back_to_isp(fast_link *link, int isp_baud) {
    return back_to_isp(link, isp_baud);
}
