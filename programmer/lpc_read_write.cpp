/*
 * Moves raw memory between the chip and an image over a link that each public call opens and
 * closes itself. Reading asks the boot ROM for a range and receives the data into the image.
 * Writing stages the whole image in RAM, then has the boot ROM copy it to flash in one command. A
 * step that fails ends the exchange, and its result is returned after the link is closed.
 */
#include "programmer/lpc_read_write.h"

#include <cstdio>

#include "common/lpc_facts.h"
#include "programmer/isp_commands.h"
#include "programmer/isp_link.h"
#include "programmer/lpc_transfer.h"
#include "programmer/messages.h"
#include "programmer/serial.h"

namespace {

int read_range(serial_port *port, memory_image *image, uint32_t address, uint32_t count) {
    if (lpc_isp_read(port, address, count) != 0) {
        return -1;
    }
    return lpc_receive_data(port, image, address, count);
}

// The "sectors" to prepare are counted in copy units, as the copy is.
int stage_and_copy(serial_port *port, memory_image *image, uint32_t length) {
    // Rounds up: a length of LPC_COPY_UNIT + 4 gives 1 + 1 = 2 units, prepared as 0 to 1.
    const uint32_t units = length / LPC_COPY_UNIT + (length % LPC_COPY_UNIT != 0 ? 1 : 0);
    // The order matters: the copy takes its bytes from RAM, so the data must have arrived there
    // first.
    if (lpc_isp_unlock(port) != 0 || lpc_isp_write(port, LPC_RAM_BASE, length) != 0 ||
        lpc_send_data(port, image, image->low_address, length) != 0 ||
        lpc_isp_prepare(port, 0, units - 1) != 0) {
        return -1;
    }
    return lpc_isp_copy(port, LPC_FLASH_BASE, LPC_RAM_BASE, units * LPC_COPY_UNIT);
}

} // namespace

int lpc_read_memory(const lpc_target *target, memory_image *image, int32_t address, int32_t count) {
    serial_port port = {};
    if (lpc_connect(&port, target) != 0) {
        return -1;
    }
    const int result =
        read_range(&port, image, static_cast<uint32_t>(address), static_cast<uint32_t>(count));
    lpc_close(&port, nullptr, result);
    return result;
}

int lpc_write_flash(const lpc_target *target, memory_image *image) {
    // high_address is the last byte itself, hence the + 1: 0 to 0xFF is 256 bytes.
    const uint32_t length = image->high_address - image->low_address + 1;
    // Checked before the port is opened, so a refused image causes no traffic.
    if ((length & 3) != 0) {
        printf("Error: Data chunk isn't 4 byte aligned.\n");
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
    if (result != 0 && length > LPC_LOW_STAGING_BYTES) {
        message_hint("-write programs at most %u bytes (it stages the image at 0x%08x, copies it "
                     "to address 0 and erases nothing); use -flash.",
                     LPC_LOW_STAGING_BYTES, LPC_RAM_BASE);
    }
    return result;
}
