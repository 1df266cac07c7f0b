// -read ... -fast: a range of flash read through the RAM loader at its rate,
// with the flash mapped at 0 (SYSMEMREMAP), so that the first 512 bytes are
// the flash's own and not the boot ROM's vectors; the loader then hands the
// chip back to the boot ROM's ISP with its vectors mapped again.
#pragma once

#include <cstdint>

#include "programmer/line/serial.h"
#include "programmer/operations/fast_flash.h"

struct memory_image;

// Reads count bytes from address, which lie in the part's flash, into the
// image (marker 1 on each byte read), on a link synchronised with the boot
// ROM; request->image is not used. With LPC_FAST_DONE, *result is 0 when all
// came, -1 after saying why (what came before stays in the image); the chip
// is back in the boot ROM's ISP. LPC_FAST_NOT_STARTED: the loader could not
// be used (a note said why), the link is as it was; LPC_FAST_LOST after
// saying why.
lpc_fast_outcome lpc_fast_read(serial_port *port, const lpc_fast_request *request, uint32_t address,
                               uint32_t count, memory_image *image, int *result);
