#include "programmer/lpc_parts.h"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

namespace {

TEST(lpc_parts, has_39_distinct_parts_before_its_terminator) {
    std::set<uint32_t> ids;
    int rows = 0;
    for (const lpc_part *part = lpc_parts; part->id != 0; ++part, ++rows) {
        EXPECT_NE(part->name, nullptr);
        EXPECT_TRUE(ids.insert(part->id).second) << std::hex << part->id;
        EXPECT_GE(part->flash_size, 4096u);
        EXPECT_GE(part->ram_size, 1024u);
    }
    EXPECT_EQ(rows, 39);
    EXPECT_EQ(lpc_parts[39].name, nullptr);
}

TEST(lpc_parts, finds_rows_by_id) {
    const lpc_part *part = lpc_find_part(0x2540102b);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part->name, "LPC1114FHN33/301,LPC1114FHN33/302,LPC1114FHI33/302,"
                             "LPC1114FBD48/301,LPC1114FBD48/302,LPC11D14FBD100/302");
    EXPECT_EQ(part->flash_size, 32u * 1024);
    EXPECT_EQ(part->ram_size, 8u * 1024);

    // Two IDs for one part: each is its own row.
    EXPECT_EQ(lpc_find_part(0x0a07102b), &lpc_parts[10]);
    EXPECT_EQ(lpc_find_part(0x1a07102b), &lpc_parts[28]);
    EXPECT_STREQ(lpc_parts[10].name, lpc_parts[28].name);

    EXPECT_EQ(lpc_find_part(0x00010013), &lpc_parts[38]);
    EXPECT_EQ(lpc_find_part(0x00050080)->flash_size, 64u * 1024);
}

TEST(lpc_parts, does_not_find_unknown_ids_or_the_terminator) {
    EXPECT_EQ(lpc_find_part(0), nullptr);
    EXPECT_EQ(lpc_find_part(0x12345678), nullptr);
}

} // namespace
