/*
 * Checks the LPC part table and the lookup by chip ID. The first test walks the rows up to the one
 * with ID 0 and asks lpc_find_part for each; the others compare chosen rows with known names and
 * sizes and try IDs that must not be found.
 */
#include "programmer/operations/parts.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(lpc_parts, knows_39_distinct_parts_each_found_by_its_id) {
    std::set<uint32_t> ids;
    const lpc_part *part = lpc_parts;
    for (; part->id != 0; ++part) {
        EXPECT_NE(part->name, nullptr);
        EXPECT_TRUE(ids.insert(part->id).second) << std::hex << part->id;
        // Comparing pointers proves that the lookup returns this very row, so two rows with one ID
        // could not both pass.
        EXPECT_EQ(lpc_find_part(part->id), part) << std::hex << part->id;
        EXPECT_GE(part->flash_size, 4096u);
        EXPECT_GE(part->ram_size, 1024u);
    }
    EXPECT_EQ(ids.size(), 39u);
    EXPECT_EQ(part->name, nullptr); // the terminator
}

TEST(lpc_parts, name_the_part_and_its_sizes_by_id) {
    const struct {
        uint32_t id;
        const char *name;
        uint32_t flash_kb;
        uint32_t ram_kb;
    } cases[] = {
        {0x2540102b,
         "LPC1114FHN33/301,LPC1114FHN33/302,LPC1114FHI33/302,LPC1114FBD48/301,LPC1114FBD48/302,"
         "LPC11D14FBD100/302",
         32, 8},
        // Two IDs for one part.
        {0x0a07102b, "LPC1110FD20", 4, 1},
        {0x1a07102b, "LPC1110FD20", 4, 1},
        {0x00010013, "LPC1111FHN33/103", 8, 2},
        {0x00050080, "LPC1115FBD48/303", 64, 8},
        {0x1440102b, "LPC11C14FBD48/301", 32, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const lpc_part *part = lpc_find_part(c.id);
        // A null part ends the whole test here, because the lines below read through the pointer.
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->id, c.id);
        EXPECT_STREQ(part->name, c.name);
        EXPECT_EQ(part->flash_size, c.flash_kb * 1024);
        EXPECT_EQ(part->ram_size, c.ram_kb * 1024);
    }
}

TEST(lpc_parts, does_not_find_unknown_ids_or_the_terminator) {
    // 0 is the terminator's own ID: the lookup has to stop there, not match it.
    EXPECT_EQ(lpc_find_part(0), nullptr);
    EXPECT_EQ(lpc_find_part(0x12345678), nullptr);
}

} // namespace
