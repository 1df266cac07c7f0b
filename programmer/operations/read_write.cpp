/*
 * Reads chip memory into an image and writes an image to the start of flash. The public functions
 * open their own link, run one exchange and close the link again with its result. Plain reads go
 * through the boot ROM in read_range; the fast read tries lpc_fast_read first and falls back to
 * read_range on the same link if that did not start. A write stages the whole image in RAM and
 * copies it in one command. After a failure, hints are chosen from the chip's status or the
 * image's length.
 */
#include "programmer/operations/read_write.h"

#include <cstdio>

#include "common/lpc_facts.h"
#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/isp/commands.h"
#include "programmer/isp/link.h"
#include "programmer/isp/transfer.h"
#include "programmer/line/serial.h"
#include "programmer/operations/fast_read.h"
#include "programmer/operations/parts.h"

namespace {

// The part, asked for with the port quiet (the exchange of -read is over, so
// its trace must not go on): nullptr when the chip does not tell.
const lpc_part *ask_part(serial_port *port) {
    // Saved rather than assumed, because the fast read calls this with a port that may be quiet
    // already.
    const bool quiet = port->quiet;
    port->quiet = true;
    uint32_t id = 0;
    const lpc_answer answer = lpc_isp_part_id(port, &id);
    port->quiet = quiet;
    // A damaged answer is not looked up, as its number may be wrong. A null result therefore means
    // either no whole answer or an ID the table lacks.
    return answer == LPC_ANSWER_WHOLE ? lpc_find_part(id) : nullptr;
}

// Where the part's memories lie, in the decimal numbers -read takes and in
// hexadecimal.
void hint_memory_map(serial_port *port) {
    const lpc_part *part = ask_part(port);
    if (part == nullptr) {
        message_hint("The chip maps flash from 0 (0x0), RAM from %u (0x%X) and the boot ROM at %u "
                     "to %u (0x%X to 0x%X); the sizes depend on the part, which -info names.",
                     LPC_RAM_BASE, LPC_RAM_BASE, LPC_ROM_BASE, LPC_ROM_BASE + LPC_ROM_SIZE - 1,
                     LPC_ROM_BASE, LPC_ROM_BASE + LPC_ROM_SIZE - 1);
        return;
    }
    // The last addresses are included, hence the 1: 32 KB of flash from 0 ends at 32767 (0x7FFF).
    const uint32_t flash_last = LPC_FLASH_BASE + part->flash_size - 1;
    const uint32_t ram_last = LPC_RAM_BASE + part->ram_size - 1;
    const uint32_t rom_last = LPC_ROM_BASE + LPC_ROM_SIZE - 1;
    message_hint("This part maps flash at %u to %u (0x%X to 0x%X), RAM at %u to %u (0x%X to 0x%X) "
                 "and the boot ROM at %u to %u (0x%X to 0x%X).",
                 LPC_FLASH_BASE, flash_last, LPC_FLASH_BASE, flash_last, LPC_RAM_BASE, ram_last,
                 LPC_RAM_BASE, ram_last, LPC_ROM_BASE, rom_last, LPC_ROM_BASE, rom_last);
}

// Says which rule of "R" the address or count broke.
void explain_refusal(serial_port *port, int status, uint32_t address, uint32_t count) {
    if (status == LPC_COUNT_ERROR) {
        message_hint("-read takes a count that is a multiple of 4 (the chip reads whole words), "
                     "not %u.",
                     count);
    } else if (status == LPC_ADDR_ERROR) {
        message_hint("-read takes an address that is a multiple of 4 (a word boundary), not %u.",
                     address);
    } else if (status == LPC_ADDR_NOT_MAPPED) {
        // This case may put another question to the chip, so the link must still be open here. A
        // status other than these three adds no hint.
        hint_memory_map(port);
    }
}

int read_range(serial_port *port, memory_image *image, uint32_t address, uint32_t count) {
    // Gives explain_refusal a defined value even if the command fails without a status from the
    // chip.
    int status = -1;
    if (lpc_isp_read(port, address, count, &status) != 0) {
        message_error("the chip did not read %u bytes from 0x%08x (R)", count, address);
        explain_refusal(port, status, address, count);
        return -1;
    }
    // The data follows only an accepted command, so it is received after the check above.
    return lpc_receive_data(port, image, address, count);
}

// The "sectors" to prepare are counted in copy units, as the copy is.
int stage_and_copy(serial_port *port, memory_image *image, uint32_t length) {
    // Rounds up to whole copy units: with units of 256 bytes, 1000 bytes make 3 + 1 = 4 units, and
    // 1024 bytes are copied.
    const uint32_t units = length / LPC_COPY_UNIT + (length % LPC_COPY_UNIT != 0 ? 1 : 0);
    // The order matters, and the first failure stops the chain: the chip takes flash commands only
    // once unlocked, the write command announces the bytes that lpc_send_data then delivers, and a
    // copy needs its sectors prepared just before it.
    if (lpc_isp_unlock(port) != 0 || lpc_isp_write(port, LPC_RAM_BASE, length) != 0 ||
        lpc_send_data(port, image, image->low_address, length) != 0 ||
        lpc_isp_prepare(port, 0, units - 1) != 0) {
        return -1;
    }
    // The image's first byte lands at the start of flash, whatever its low_address is.
    return lpc_isp_copy(port, LPC_FLASH_BASE, LPC_RAM_BASE, units * LPC_COPY_UNIT);
}

} // namespace

int lpc_read_memory(const lpc_target *target, memory_image *image, int32_t address, int32_t count) {
    serial_port port = {};
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    // A negative argument keeps its bits: -4 reaches read_range as 0xFFFFFFFC.
    const int result =
        read_range(&port, image, static_cast<uint32_t>(address), static_cast<uint32_t>(count));
    lpc_close(&port, nullptr, result);
    return result;
}

int lpc_read_memory_fast(const lpc_target *target, memory_image *image, uint32_t address,
                         uint32_t count, uint32_t baud, bool verbose, bool quiet, bool *flash_own) {
    *flash_own = false;
    serial_port port = {};
    port.quiet = !verbose;
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    const lpc_part *part = ask_part(&port);
    int result = -1;
    bool settled = false;
    if (part == nullptr) {
        message_note("-fast: the chip did not tell its part; reading through the boot ROM instead");
    } else if (count == 0 || uint64_t{address} + count > LPC_FLASH_BASE + part->flash_size) {
        // Reached for an empty range or one that ends past flash. With 32 KB, 4 bytes from 32764
        // end exactly at 32768 and pass, while 8 do not. The sum is taken in 64 bits, because
        // 0xFFFFFFFC + 8 would wrap to 4 in 32 bits and look like flash.
        message_note("-fast reads flash only (0 to %u on this part); reading through the boot ROM "
                     "instead",
                     part->flash_size - 1);
    } else {
        // The request's own image stays null; the one to fill is passed to lpc_fast_read as an
        // argument.
        const lpc_fast_request request = {.part = part,
                                          .image = nullptr,
                                          .baud = baud,
                                          .verify = false,
                                          .verbose = verbose,
                                          .quiet = quiet,
                                          .erase_all = false,
                                          .next = LPC_NEXT_NONE,
                                          .control = target->control,
                                          .stats = nullptr};
        const lpc_fast_outcome outcome =
            lpc_fast_read(&port, &request, address, count, image, &result);
        // Only a fast read that never started is retried through the boot ROM. One that started
        // and then failed keeps its result.
        settled = outcome != LPC_FAST_NOT_STARTED;
        *flash_own = outcome == LPC_FAST_DONE;
    }
    if (!settled) {
        // The fallback shows its exchange as lpc_read_memory does, even if the port was opened
        // quiet.
        port.quiet = false;
        result = read_range(&port, image, address, count);
    }
    lpc_close(&port, nullptr, result);
    return result;
}

int lpc_write_flash(const lpc_target *target, memory_image *image) {
    const uint32_t length = image->high_address - image->low_address + 1;
    // Tests the two lowest bits: a length of 1022 leaves 2 and is refused. This comes before
    // connecting, so the chip is not touched.
    if ((length & 3) != 0) {
        message_fixed_error("Error: Data chunk isn't 4 byte aligned.\n");
        message_hint("-write needs an image whose length is a multiple of 4 bytes; -flash pads "
                     "it with erased bytes.");
        return -1;
    }
    serial_port port = {};
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    const int result = stage_and_copy(&port, image, length);
    lpc_close(&port, nullptr, result);
    // The boot ROM keeps its own data in RAM from LPC_ISP_RAM_FIRST, so a
    // longer image staged at the start of RAM overwrites it and the chip stops
    // answering.
    if (result != 0 && length > LPC_LOW_STAGING_BYTES && interrupt_signal() == 0) {
        // Left out after an interrupt, since a run stopped by a signal says nothing about the
        // image's length.
        message_hint("-write programs at most %u bytes (it stages the image at 0x%08x, copies it "
                     "to address 0 and erases nothing); use -flash.",
                     LPC_LOW_STAGING_BYTES, LPC_RAM_BASE);
    }
    return result;
}
