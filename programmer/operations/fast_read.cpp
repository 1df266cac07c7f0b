#include "programmer/operations/fast_read.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/memory.h"
#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/operations/fast_loader.h"
#include "programmer/operations/flash_report.h"

namespace {

// The range in FAST_READ's pieces, into the image. 0, or -1 after saying why.
int read_pieces(fast_link *link, uint32_t address, uint32_t count, memory_image *image) {
    std::vector<uint8_t> bytes(FAST_DATA_MAX);
    const uint64_t end = uint64_t{address} + count;
    for (uint64_t at = address; at < end; at += FAST_DATA_MAX) {
        const auto first = static_cast<uint32_t>(at);
        const auto size = static_cast<uint32_t>(std::min<uint64_t>(FAST_DATA_MAX, end - at));
        if (interrupt_signal() != 0) {
            interrupt_report("at 0x%08x, in the middle of a read through the RAM loader", first);
            return -1;
        }
        if (fast_read(link, first, size, bytes.data()) != 0) {
            message_error("the RAM loader's read of 0x%08x to 0x%08x %s", first, first + size - 1,
                          link->lost                     ? "was not answered"
                          : link->status == FAST_DAMAGED ? "came damaged every time"
                                                         : "was refused");
            return -1;
        }
        for (uint32_t i = 0; i < size; ++i) {
            image_write_byte(image, first + i, bytes[i]);
            image_set_marker(image, first + i, 1);
        }
    }
    return 0;
}

} // namespace

lpc_fast_outcome lpc_fast_read(serial_port *port, const lpc_fast_request *request, uint32_t address,
                               uint32_t count, memory_image *image, int *result) {
    *result = -1;
    const int isp_baud = port->baud;
    fast_link link = {};
    fast_greeting greeting = {};
    std::string reason;
    switch (lpc_fast_start(port, request, &link, &greeting, &reason)) {
    case LPC_FAST_NOT_STARTED:
        message_note("-fast: %s; reading through the boot ROM instead", reason.c_str());
        return LPC_FAST_NOT_STARTED;
    case LPC_FAST_LOST:
        return LPC_FAST_LOST;
    case LPC_FAST_DONE:
        break;
    }
    const int read = read_pieces(&link, address, count, image);
    const int loader_baud = port->baud;
    const int back = lpc_fast_back_to_isp(&link, isp_baud);
    if (read == 0 && !request->quiet) {
        printf("Read %s from 0x%08x through the RAM loader at %d baud\n",
               flash_size_text(count).c_str(), address, loader_baud);
    }
    *result = read == 0 && back == 0 ? 0 : -1;
    return LPC_FAST_DONE;
}
