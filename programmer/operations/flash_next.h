// What the boot ROM's path of -flash (flash.h) and the RAM loader's
// (fast_flash.h) share: the step that follows on the same link, and what a
// run counts for its report.
#pragma once

#include <cstdint>

// What follows -flash on its link.
enum lpc_flash_next {
    LPC_NEXT_NONE,
    LPC_NEXT_GO,    // -run: "G" to the boot ROM's ISP
    LPC_NEXT_RESET, // -boot: the reset that starts the code from its vectors
};

// What a -flash run did, for its report.
struct lpc_flash_stats {
    uint64_t bytes_written;   // bytes copied to flash
    uint32_t sectors_skipped; // sectors of the image left alone: they held it already
};
