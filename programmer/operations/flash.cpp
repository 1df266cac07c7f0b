#include "programmer/operations/flash.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/memory.h"
#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/isp/commands.h"
#include "programmer/isp/control.h"
#include "programmer/isp/handshake.h"
#include "programmer/isp/link.h"
#include "programmer/isp/transfer.h"
#include "programmer/line/serial.h"
#include "programmer/operations/fast_flash.h"
#include "programmer/operations/flash_plan.h"
#include "programmer/operations/flash_report.h"
#include "programmer/operations/parts.h"

namespace {

using flash_clock = std::chrono::steady_clock;

double seconds_since(flash_clock::time_point start) {
    return std::chrono::duration<double>(flash_clock::now() - start).count();
}

// The part, from the table, or nullptr after saying why not.
const lpc_part *identify(serial_port *port, bool quiet) {
    uint32_t id = 0;
    const lpc_answer answer = lpc_isp_part_id(port, &id);
    if (answer == LPC_ANSWER_REFUSED) {
        message_error("the chip did not tell its part ID; nothing was changed");
        return nullptr;
    }
    if (answer == LPC_ANSWER_DAMAGED) {
        message_error("no part ID came from the chip; nothing was changed");
        return nullptr;
    }
    const lpc_part *part = lpc_find_part(id);
    if (part == nullptr) {
        message_error("unknown part ID 0x%08x: the size of its flash and RAM is not known, so "
                      "nothing was changed",
                      id);
        return nullptr;
    }
    if (!quiet) {
        printf("Part: %08x (%s), %s flash, %s RAM\n", id, part->name,
               flash_size_text(part->flash_size).c_str(), flash_size_text(part->ram_size).c_str());
    }
    return part;
}

// "U": the flash commands are locked until then.
int unlock(serial_port *port) {
    if (lpc_isp_unlock(port) != 0) {
        message_error("the chip refused to unlock flash commands; nothing was changed");
        return -1;
    }
    return 0;
}

int erase_sectors(serial_port *port, uint32_t first, uint32_t last) {
    if (lpc_isp_prepare(port, first, last) != 0) {
        return -1;
    }
    return lpc_isp_erase(port, first, last);
}

void print_erase_failure(uint32_t first, uint32_t last) {
    message_error("erasing sectors %u to %u (0x%08x to 0x%08x) failed", first, last,
                  first * LPC_SECTOR_SIZE, (last + 1) * LPC_SECTOR_SIZE - 1);
}

// Erases the runs in order, sector 0 on its own first (with one_command,
// each run with one command), and says which. *sector_0_erased tells whether
// sector 0 was, also when a later command failed. 0 or -1.
int erase_runs(serial_port *port, const std::vector<lpc_sector_run> &runs, bool quiet,
               bool *sector_0_erased, bool one_command = false) {
    *sector_0_erased = false;
    for (const lpc_sector_run &command : one_command ? runs : lpc_erase_commands(runs)) {
        if (erase_sectors(port, command.first, command.last) != 0) {
            print_erase_failure(command.first, command.last);
            return -1;
        }
        *sector_0_erased = *sector_0_erased || command.first == 0;
    }
    if (!quiet) {
        flash_report_sectors("Erased", runs);
    }
    return 0;
}

// Erases the whole flash (the one run in `whole`) as erase_runs does. The
// boot ROM erases sector 0 of a chip under code read protection only
// together with all the others: one command then, which lifts the
// protection at the next reset.
int erase_whole_flash(serial_port *port, const std::vector<lpc_sector_run> &whole, bool quiet,
                      bool *sector_0_erased) {
    *sector_0_erased = false;
    const int protection = lpc_isp_probe_read_protection(port);
    if (protection != 0 && protection != LPC_CODE_READ_PROTECTION_ENABLED) {
        message_error("the chip did not answer a comparison (M) of its flash; nothing was erased");
        return -1;
    }
    return erase_runs(port, whole, quiet, sector_0_erased, protection != 0);
}

struct flash_run {
    serial_port *port;
    memory_image *image;
    lpc_staging staging;
    flash_progress progress = {};     // of the phase under way
    bool sector_0_erased = false;     // from then on the chip holds no valid code...
    bool vector_copy_written = false; // ...until the copy to address 0 has gone through
    bool vector_copy_started = false; // the copy to address 0 went out
    // A comparison found flash other than the image, or did not vouch for
    // bytes copied, or the copy to address 0 failed.
    bool unequal = false;
    const char *failed_step = nullptr; // what went wrong, for the error line
    uint32_t failed_address = 0;
    // What a read-back that failed found, between the range's bounds.
    flash_differences differences = {};
    lpc_address_range differences_range = {};
    // After a failure once the vector block went out: 0 when sector 0 was
    // erased again, -1 when that failed too.
    int unbooted = 1;
    // Bytes compared with the data sent (M), and those that the chip's code
    // read protection kept from comparing, from its first refusal on.
    uint64_t compared = 0;
    uint64_t not_compared = 0;
};

int fail(flash_run *run, const char *step, uint32_t address) {
    run->failed_step = step;
    run->failed_address = address;
    return -1;
}

void count_block(void *context, uint32_t bytes) {
    flash_progress_add(static_cast<flash_progress *>(context), bytes);
}

// The progress of the phase under way moves with every block transferred.
lpc_transfer_observer progress_observer(flash_run *run) {
    return {count_block, &run->progress};
}

// Compares count bytes of flash from first with what was staged for them.
// Once the chip's code read protection has refused a comparison, none is
// asked for again; the bytes are counted as not compared.
int compare_chunk(flash_run *run, const lpc_chunk &chunk, uint32_t first, uint32_t count) {
    if (run->not_compared == 0) {
        const uint32_t staged = run->staging.address + (first - chunk.address);
        const int compared = lpc_isp_compare(run->port, first, staged, count);
        if (compared == 0) {
            run->compared += count;
            return 0;
        }
        if (compared != LPC_CODE_READ_PROTECTION_ENABLED) {
            run->unequal = true;
            return fail(run, "the comparison of flash with the data sent (M)", first);
        }
    }
    run->not_compared += count;
    return 0;
}

// Compares the staged chunk with flash, but for the bytes that read as the
// boot ROM's vectors in ISP mode.
int compare_staged(flash_run *run, const lpc_chunk &chunk) {
    const uint32_t first = std::max(chunk.address, LPC_BOOT_VECTORS_SIZE);
    const uint32_t end = chunk.address + chunk.size;
    return first < end ? compare_chunk(run, chunk, first, end - first) : 0;
}

int verify_range(flash_run *run, const lpc_address_range &range,
                 const lpc_transfer_observer *observer);

// Before the vector block of the chunk at 0 goes in, the rest of sector 0 is
// compared once more, since a cell may give way after the compare of its own
// copy: a valid vector checksum then stands only over bytes compared equal to
// the image. The chunk's bytes by M; the image's others in sector 0, no
// longer staged, read back (unless the code read protection refuses both).
int check_sector_0(flash_run *run, const lpc_chunk &chunk) {
    if (compare_staged(run, chunk) != 0) {
        return -1;
    }
    const uint32_t first = std::max(chunk.size, LPC_BOOT_VECTORS_SIZE);
    const uint32_t last = std::min(run->image->high_address, LPC_SECTOR_SIZE - 1) | 3u;
    if (run->not_compared > 0 || first > last) {
        return 0;
    }
    return verify_range(run, {first, last}, nullptr);
}

// Stages the chunk in RAM, copies it to flash and compares the two, except for
// the bytes that read as the boot ROM's vectors in ISP mode; for the chunk at
// 0 also before its vector block.
int program_chunk(flash_run *run, const lpc_chunk &chunk) {
    serial_port *port = run->port;
    if (lpc_isp_write(port, run->staging.address, chunk.size) != 0) {
        return fail(run, "the write to RAM (W)", chunk.address);
    }
    const lpc_transfer_observer observer = progress_observer(run);
    if (lpc_send_data(port, run->image, chunk.address, chunk.size, &observer) != 0) {
        return fail(run, "sending the data", chunk.address);
    }
    for (const lpc_copy &copy : chunk.copies) {
        if (copy.address == 0 && check_sector_0(run, chunk) != 0) {
            return -1;
        }
        const uint32_t sector = lpc_sector_of(copy.address);
        if (lpc_isp_prepare(port, sector, sector) != 0) {
            return fail(run, "preparing the sector (P)", copy.address);
        }
        const uint32_t source = run->staging.address + (copy.address - chunk.address);
        run->vector_copy_started = run->vector_copy_started || copy.address == 0;
        if (lpc_isp_copy(port, copy.address, source, copy.size) != 0) {
            run->unequal = true;
            return fail(run, "the copy to flash (C)", copy.address);
        }
        run->vector_copy_written = run->vector_copy_written || copy.address == 0;
    }
    return compare_staged(run, chunk);
}

// Reads the range back and compares it with the image; observer (if any)
// follows the blocks.
int verify_range(flash_run *run, const lpc_address_range &range,
                 const lpc_transfer_observer *observer) {
    const uint32_t count = range.last - range.first + 1;
    if (lpc_isp_read(run->port, range.first, count) != 0) {
        return fail(run, "the read-back (R)", range.first);
    }
    memory_image readback = {};
    image_init(&readback, 0xFFFFFFFF, 1);
    int result = 0;
    if (lpc_receive_data(run->port, &readback, range.first, count, observer) != 0) {
        result = fail(run, "receiving the read-back", range.first);
    }
    flash_differences differences = {};
    for (uint64_t address = range.first; result == 0 && address <= range.last; ++address) {
        const auto at = static_cast<uint32_t>(address);
        flash_compare_byte(&differences, at, image_read_byte(&readback, at),
                           image_read_byte(run->image, at));
    }
    image_free(&readback);
    if (differences.count > 0) {
        run->unequal = true;
        run->differences = differences;
        run->differences_range = range;
        return fail(run, "the comparison of the read-back with the image", differences.first);
    }
    return result;
}

void print_checks(const flash_run &run, const lpc_flash_plan &plan, bool verify) {
    bool boot_vectors = false;
    for (const lpc_chunk &chunk : plan.chunks) {
        boot_vectors = boot_vectors || chunk.address < LPC_BOOT_VECTORS_SIZE;
    }
    if (run.compared > 0) {
        printf("Compared %s of flash with the data sent (M)\n",
               flash_size_text(run.compared).c_str());
    }
    if (boot_vectors) {
        printf("0x%08x to 0x%08x read as the boot ROM in ISP mode, so only the chip's copy "
               "status vouches for them\n",
               LPC_FLASH_BASE, LPC_FLASH_BASE + LPC_BOOT_VECTORS_SIZE - 1);
    }
    if (!verify) {
        return;
    }
    for (const lpc_address_range &range : plan.verify) {
        printf("Verified 0x%08x to 0x%08x by reading it back: it matches the image\n", range.first,
               range.last);
    }
    if (plan.verify.empty()) {
        printf("Nothing to read back outside the first %u bytes\n", LPC_BOOT_VECTORS_SIZE);
    }
}

uint64_t verify_bytes(const lpc_flash_plan &plan) {
    uint64_t bytes = 0;
    for (const lpc_address_range &range : plan.verify) {
        bytes += uint64_t{range.last} - range.first + 1;
    }
    return bytes;
}

// Reads every range back, a phase of its own on a terminal.
int verify_ranges(flash_run *run, const lpc_flash_plan &plan, flash_progress_mode mode) {
    flash_progress_start(&run->progress, "Verifying", verify_bytes(plan),
                         mode == FLASH_PROGRESS_IN_PLACE ? mode : FLASH_PROGRESS_OFF);
    int result = 0;
    const lpc_transfer_observer observer = progress_observer(run);
    for (const lpc_address_range &range : plan.verify) {
        if (verify_range(run, range, &observer) != 0) {
            result = -1;
            break;
        }
    }
    flash_progress_end(&run->progress);
    return result;
}

// The warning, quiet or not, for what the chip's code read protection kept
// from being compared.
void warn_not_compared(const flash_run &run) {
    if (run.not_compared > 0) {
        message_warning("%s of flash could not be compared with the data sent: the chip's code "
                        "read protection refuses the comparison (M), so only the chip's copy "
                        "status vouches for them",
                        flash_size_text(run.not_compared).c_str());
    }
}

int program(flash_run *run, const lpc_flash_plan &plan, const lpc_flash_options *options) {
    if (unlock(run->port) != 0) {
        return -1;
    }
    const bool quiet = options->quiet;
    const int erased = options->erase_all
                           ? erase_whole_flash(run->port, plan.erase, quiet, &run->sector_0_erased)
                           : erase_runs(run->port, plan.erase, quiet, &run->sector_0_erased);
    if (erased != 0) {
        return -1;
    }
    if (!quiet) {
        flash_report_plan(plan, flash_copy_units(run->image->low_address, run->image->high_address),
                          run->staging.size);
    }
    const flash_progress_mode mode = flash_progress_mode_for(quiet, options->verbose);
    // The progress moves with every block the chip takes.
    if (flash_progress_program(&run->progress, plan, mode, [run](const lpc_chunk &chunk) {
            return program_chunk(run, chunk);
        }) != 0) {
        return -1;
    }
    if (options->verify && verify_ranges(run, plan, mode) != 0) {
        return -1;
    }
    if (!quiet) {
        print_checks(*run, plan, options->verify);
    }
    warn_not_compared(*run);
    return 0;
}

// Flash other than the image once the vector block went out: a reset would
// start it, so sector 0 is erased again and the chip stays in ISP mode.
void unboot(flash_run *run) {
    if (!run->vector_copy_started || !run->unequal || interrupt_signal() != 0) {
        return;
    }
    run->unbooted = erase_sectors(run->port, 0, 0);
    run->vector_copy_written = run->unbooted != 0;
}

// What the step that failed left behind. An erase failure has said where.
void print_failure(const flash_run &run) {
    const char *after = run.unbooted == 1 ? "" : flash_unbooted_text(run.unbooted);
    if (run.failed_step != nullptr && interrupt_signal() != 0) {
        flash_report_interrupted(run.failed_address);
    } else if (run.failed_step != nullptr) {
        message_error("flashing stopped at 0x%08x (sector %u): %s failed%s", run.failed_address,
                      lpc_sector_of(run.failed_address), run.failed_step, after);
    }
    flash_report_differences(run.differences, run.differences_range.first,
                             run.differences_range.last);
    if (run.sector_0_erased && !run.vector_copy_written) {
        flash_report_sector_0_blank();
    }
}

lpc_sector_run whole_flash(const lpc_part *part) {
    return {0, part->flash_size / LPC_SECTOR_SIZE - 1};
}

// The checks of the image and the part that must pass before anything on the
// chip changes; where the copies are staged, or size 0 after an error.
lpc_staging checked_staging(const lpc_part *part, const memory_image *image) {
    // Bounds the wrong way round come from records spread over the whole
    // address space; they cannot fit either.
    if (image->low_address > image->high_address || image->high_address >= part->flash_size) {
        message_error("the image (0x%08x to 0x%08x) does not fit in the part's %s of flash "
                      "(0x%08x to 0x%08x); nothing was changed",
                      image->low_address, image->high_address,
                      flash_size_text(part->flash_size).c_str(), LPC_FLASH_BASE,
                      LPC_FLASH_BASE + part->flash_size - 1);
        return {};
    }
    const lpc_staging staging = lpc_staging_area(part->ram_size);
    if (staging.size == 0) {
        message_error("the part's %s of RAM cannot stage the smallest copy (%u bytes) beside "
                      "the boot ROM's own RAM; nothing was changed",
                      flash_size_text(part->ram_size).c_str(), LPC_COPY_UNIT);
    }
    return staging;
}

// Code read protection (CRP1 and above) makes the chip refuse to show its
// flash, and "W" below LPC_ISP_CRP1_LOWEST_WRITE. Where the run depends on
// either, the probe tells before anything changes. 0, or -1 after saying why
// the run cannot go on.
int check_read_protection(serial_port *port, const lpc_staging &staging,
                          const lpc_flash_options *options) {
    const bool low_staging = staging.address < LPC_ISP_CRP1_LOWEST_WRITE;
    if (!options->verify && !low_staging) {
        return 0;
    }
    const int compared = lpc_isp_probe_read_protection(port);
    if (compared == 0) {
        return 0;
    }
    if (compared != LPC_CODE_READ_PROTECTION_ENABLED) {
        message_error("the chip did not answer a comparison (M) of its flash; nothing was "
                      "changed");
    } else if (low_staging) {
        message_error("the chip's code read protection refuses writes to RAM below 0x%08x (W), "
                      "and this part stages its copies at 0x%08x, below the boot ROM's own RAM; "
                      "nothing was changed",
                      LPC_ISP_CRP1_LOWEST_WRITE, staging.address);
        message_hint("Erase the whole flash with -erase, which lifts the protection, reset the "
                     "chip and run -flash again.");
    } else {
        message_error("the chip's code read protection refuses the read-back (R) that -verify "
                      "needs; nothing was changed");
        message_hint("Run -flash without -verify (the chip's copy status then vouches for the "
                     "data), or erase the whole flash with -erase, which lifts the protection.");
    }
    return -1;
}

// The end of -flash: the time taken. What comes next (the code started, a
// terminal) goes on on this link, so that nothing the new program says first
// is lost.
int finish_flash(serial_port *port, const memory_image *image, flash_clock::time_point start,
                 int result, serial_port *hand_over) {
    if (result == 0) {
        const uint64_t bytes = uint64_t{image->high_address} - image->low_address + 1;
        printf("Flashed %s\n", flash_rate_text(bytes, seconds_since(start)).c_str());
    }
    lpc_close(port, hand_over, result);
    return result;
}

// -fast: through the RAM loader. True when that settled *result; false when
// the boot ROM's path is to program the image, on a link synchronised with it.
bool flash_fast(serial_port *port, const lpc_target *target, const lpc_part *part,
                memory_image *image, const lpc_flash_options *options, int *result) {
    const lpc_fast_request request = {.part = part,
                                      .image = image,
                                      .baud = options->fast_baud != 0 ? options->fast_baud
                                                                      : LPC_FAST_DEFAULT_BAUD,
                                      .verify = options->verify,
                                      .verbose = options->verbose,
                                      .quiet = options->quiet,
                                      .erase_all = options->erase_all,
                                      .next = options->next,
                                      .control = target->control,
                                      .stats = options->stats};
    switch (lpc_fast_program(port, &request, result)) {
    case LPC_FAST_DONE:
        return true;
    case LPC_FAST_NOT_STARTED:
        return false;
    case LPC_FAST_LOST:
        break;
    }
    *result = -1;
    if (!target->control) {
        return true;
    }
    const int isp_baud = target->baud != 0 ? target->baud : SERIAL_DEFAULT_BAUD;
    if (serial_set_baud(port, isp_baud) != 0 || lpc_control_enter_isp(port, target) != 0 ||
        lpc_synchronize(port) != 0) {
        message_error("the chip did not answer in ISP mode after the reset");
        return true;
    }
    return false;
}

} // namespace

int lpc_program_flash(const lpc_target *target, memory_image *image,
                      const lpc_flash_options *options, serial_port *hand_over) {
    const flash_clock::time_point start = flash_clock::now();
    serial_port port = {};
    port.quiet = !options->verbose;
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    const lpc_part *part = identify(&port, options->quiet);
    const lpc_staging staging = part != nullptr ? checked_staging(part, image) : lpc_staging{};
    if (staging.size == 0) {
        lpc_close(&port, hand_over, -1);
        return -1;
    }
    int fast_result = -1;
    if (options->fast && flash_fast(&port, target, part, image, options, &fast_result)) {
        return finish_flash(&port, image, start, fast_result, hand_over);
    }
    if (check_read_protection(&port, staging, options) != 0) {
        lpc_close(&port, hand_over, -1);
        return -1;
    }
    lpc_flash_plan plan;
    lpc_plan_flash(&plan, image, staging.size);
    if (options->erase_all) {
        plan.erase = {whole_flash(part)};
    }
    flash_run run = {.port = &port, .image = image, .staging = staging};
    if (options->stats != nullptr) {
        *options->stats = {.bytes_written = plan.program_bytes, .sectors_skipped = 0};
    }
    if (program(&run, plan, options) != 0) {
        unboot(&run);
        lpc_close(&port, hand_over, -1);
        print_failure(run);
        return -1;
    }
    return finish_flash(&port, image, start, 0, hand_over);
}

int lpc_erase_flash(const lpc_target *target, bool verbose, bool quiet) {
    const flash_clock::time_point start = flash_clock::now();
    serial_port port = {};
    port.quiet = !verbose;
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    const lpc_part *part = identify(&port, quiet);
    int result = -1;
    if (part != nullptr && unlock(&port) == 0) {
        bool sector_0_erased = false;
        result = erase_whole_flash(&port, {whole_flash(part)}, quiet, &sector_0_erased);
    }
    lpc_close(&port, nullptr, result);
    if (result == 0) {
        printf("Done in %.2f s\n", seconds_since(start));
    }
    return result;
}
