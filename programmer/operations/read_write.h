// Chip operations on memory: read a range into an image, and write an image
// into flash by way of the chip's RAM. Each opens the link, runs the
// handshake and closes the link again; neither hands it over.
#pragma once

#include <cstdint>

#include "common/memory.h"
#include "programmer/isp/target.h"

// Sends "R <address> <count>" (both as unsigned decimal, unchecked: the chip
// decides) and stores every byte received at its address with marker 1.
// Returns 0 when all count bytes came and were accepted, -1 on any failure;
// what was received before a failure stays in the image.
int lpc_read_memory(const lpc_target *target, memory_image *image, int32_t address, int32_t count);

// -read ... -fast: the same, but a range that lies in the part's flash goes
// through the RAM loader at baud (programmer/operations/fast_read.h), the
// exchange not traced unless verbose, and a line says so unless quiet;
// *flash_own is then true, the first 512
// bytes being the flash's own. A range elsewhere, or a chip that cannot run
// the loader, is read through the boot ROM after a note.
int lpc_read_memory_fast(const lpc_target *target, memory_image *image, uint32_t address,
                         uint32_t count, uint32_t baud, bool verbose, bool quiet, bool *flash_own);

// Stages the image's bytes from low_address to high_address at
// LPC_RAM_BASE ("W"), then prepares sectors 0 to blocks - 1 ("P") and
// copies blocks * LPC_COPY_UNIT bytes of RAM to flash address 0 ("C"), where
// blocks is the length in copy units, rounded up. Nothing is erased. Returns 0 when
// the chip accepted every step, -1 for a length that is not a multiple of 4
// (the link is not opened) and on any other failure.
int lpc_write_flash(const lpc_target *target, memory_image *image);
