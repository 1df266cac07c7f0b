// The RAM loader's committed image is what its sources build to: a rebuild
// with the cross compiler gives the same file, byte for byte.
#include <cstdlib>

#include "common/lpc_facts.h"
#include <string>

#include <gtest/gtest.h>

#include "programmer/operations/fast_loader_image.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(fast_loader_image, the_committed_image_matches_a_rebuild) {
    if (std::system("command -v arm-none-eabi-gcc >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no arm-none-eabi-gcc: scripts/build-loader.sh installs it";
    }
    temp_dir scratch;
    const std::string rebuilt = scratch.file("fast_loader_image.cpp");
    const std::string command =
        "sh " LORVA_SOURCE_DIR "/scripts/build-loader.sh " + rebuilt + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(read_file(rebuilt) ==
                read_file(LORVA_SOURCE_DIR "/programmer/operations/fast_loader_image.cpp"))
        << "run scripts/build-loader.sh and commit programmer/operations/fast_loader_image.cpp";
}

TEST(fast_loader_image, the_loader_lies_above_the_isp_ram_with_room_on_a_4_kb_part) {
    const fast_loader_image &loader = FAST_LOADER_IMAGE;
    EXPECT_GT(loader.address, LPC_ISP_RAM_LAST);
    EXPECT_EQ(loader.entry, loader.address + sizeof(fast_params));
    EXPECT_EQ(loader.end, loader.address + loader.size);
    // The inflater comes last, after the rest of the loader.
    EXPECT_GT(loader.inflater, loader.rest);
    EXPECT_LT(loader.inflater, loader.end);
    // A 4 KB part, which gets the loader without its inflater, keeps room for
    // a buffer of the smallest copy below IAP's 32 bytes (the loader's stack
    // lies below its image).
    EXPECT_LE(loader.inflater + LPC_COPY_UNIT, LPC_RAM_BASE + 4096 - LPC_IAP_RAM_TOP_BYTES);
}

} // namespace
