// -fast with -control against the built simulated chip: when the link to the
// RAM loader is lost, a reset into ISP through the adapter's lines lets the
// boot ROM's path finish the work.
#include "programmer/operations/fast_flash.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/lpc_facts.h"
#include "programmer/operations/flash.h"
#include "tests/support/end_to_end.h"
#include "tests/support/modem_recorder.h"
#include "tests/support/printed_text.h"
#include "tests/support/scoped_image.h"
#include "tests/support/sim_program.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;

TEST(lpc_fast_flash, control_recovers_a_lost_loader_through_the_boot_rom) {
    for (const char *fault : {"stop@baud#1", "stop@G", "stop@rx#9000"}) {
        SCOPED_TRACE(fault);
        temp_dir files;
        const std::string flash_file = files.file("flash.bin");
        const std::string bytes = random_bytes(12288, 21);
        {
            sim_program chip({"--fast", "--flash", flash_file, "--fault", fault});
            modem_recorder lines;
            chip.wire(&lines, {.inverted = false, .swapped = false});
            // The lost answers are waited out with a shorter answer time-out,
            // still many times what the chip takes to answer.
            const lpc_target target = {.path = chip.device().c_str(),
                                       .control = true,
                                       .modem = lines.modem(),
                                       .timeout_ms = 1000};
            scoped_image image(0);
            image.fill = LPC_ERASED_BYTE;
            put_bytes(&image, 0, bytes);
            const lpc_flash_options options = {.verify = true, .verbose = false, .fast = true};
            int result = -1;
            const printed_text printed = capture_printed(
                [&] { result = lpc_program_flash(&target, &image, &options, nullptr); });
            EXPECT_EQ(result, 0) << printed.err;
            EXPECT_THAT(printed.err, HasSubstr("resetting it into ISP (-control) to program it "
                                               "through the boot ROM"));
            EXPECT_THAT(printed.out, HasSubstr("by reading it back: it matches the image"));
        }
        // The chip operation programs the bytes as they are (the command sets
        // the vector table checksum).
        EXPECT_TRUE(read_file(flash_file) == bytes + std::string(32768 - bytes.size(), '\xff'));
    }
}

TEST(lpc_fast_flash, offers_the_rates_legal_divisors_give_at_48_mhz_that_the_link_can_set) {
    for (uint32_t baud :
         {230400u, 460800u, 500000u, 576000u, 921600u, 1000000u, 1500000u, 3000000u}) {
        EXPECT_TRUE(lpc_fast_baud_supported(baud)) << baud;
    }
    // The boot ROM's own rates, up to 115200, are -baud's, not the loader's;
    // 1152000, 2000000 and 2500000 need a fraction on a divisor below 3;
    // 750000 and 250000 are no rate the link sets.
    for (uint32_t baud :
         {0u, 9600u, 115200u, 250000u, 750000u, 1152000u, 2000000u, 2500000u, 4000000u}) {
        EXPECT_FALSE(lpc_fast_baud_supported(baud)) << baud;
    }
}

} // namespace
