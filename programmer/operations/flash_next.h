// What follows the programming of the flash on the same link: shared by the
// boot ROM's path (flash.h) and the RAM loader's (fast_flash.h).
#pragma once

// What follows -flash on its link.
enum lpc_flash_next {
    LPC_NEXT_NONE,
    LPC_NEXT_GO,    // -run: "G" to the boot ROM's ISP
    LPC_NEXT_RESET, // -boot: the reset that starts the code from its vectors
};
