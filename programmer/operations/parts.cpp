/*
 * Maps the ID a chip answers with to its part names and memory sizes. The rows follow no numeric
 * order, so lpc_find_part walks them from the top until it meets the ID or the closing row with id
 * 0. No length is stored anywhere, so that row has to stay last and new parts go above it. The
 * result points into the constant table: callers may keep it and must not free it.
 */
#include "programmer/operations/parts.h"

namespace {
// Lets the rows give sizes in KB while the fields hold bytes: 48 * kb is 49152.
constexpr uint32_t kb = 1024;
}

// A few names stand under two IDs; each ID has its own row.
const lpc_part lpc_parts[] = {
    {0x2524d02b, "LPC1112FHN33/101,LPC1112FHN33/102", 16 * kb, 2 * kb},
    {0x2516d02b, "LPC1111FHN33/101,LPC1111FHN33/102", 8 * kb, 2 * kb},
    {0x0a40902b, "LPC1114FDH28/102,LPC1114FN28/102", 32 * kb, 4 * kb},
    {0x2540902b, "LPC1114FHN33/201,LPC1114FHN33/202", 32 * kb, 4 * kb},
    {0x2540102b,
     "LPC1114FHN33/301,LPC1114FHN33/302,LPC1114FHI33/302,LPC1114FBD48/301,LPC1114FBD48/302,"
     "LPC11D14FBD100/302",
     32 * kb, 8 * kb},
    {0x0434502b, "LPC1113FHN33/201", 24 * kb, 4 * kb},
    {0x041e502b, "LPC1111FHN33/101", 8 * kb, 2 * kb},
    {0x0425502b, "LPC1112FHN33/201", 16 * kb, 4 * kb},
    {0x042d502b, "LPC1112FHN33/101", 16 * kb, 2 * kb},
    {0x0444502b, "LPC1114FHN33/201", 32 * kb, 4 * kb},
    {0x0a07102b, "LPC1110FD20", 4 * kb, 1 * kb},
    {0x1a16d02b, "LPC1111FDH20/002", 8 * kb, 2 * kb},
    {0x1430102b, "LPC11C24FBD48/301", 32 * kb, 8 * kb},
    {0x2516902b, "LPC1111FHN33/201,LPC1111FHN33/202", 8 * kb, 4 * kb},
    {0x2524902b, "LPC1112FHN33/201,LPC1112FHN33/202,LPC1112FHN24/202,LPC1112FHI33/202", 16 * kb,
     4 * kb},
    {0x00030030, "LPC1113FBD48/303,LPC1113FHN33/303", 24 * kb, 8 * kb},
    {0x1421102b, "LPC11C12FBD48/301", 16 * kb, 8 * kb},
    {0x00030032, "LPC1113FHN33/203", 24 * kb, 4 * kb},
    {0x0a24902b, "LPC1112FD20/102,LPC1112FDH20/102,LPC1112FDH28/102", 16 * kb, 4 * kb},
    {0x2532102b, "LPC1113FHN33/301,LPC1113FHN33/302,LPC1113FBD48/301,LPC1113FBD48/302", 24 * kb,
     8 * kb},
    {0x1431102b, "LPC11C22FBD48/301", 16 * kb, 8 * kb},
    {0x0a16d02b, "LPC1111FDH20/002", 8 * kb, 2 * kb},
    {0x00020022, "LPC1112FHN33/203,LPC1112FHI33/203", 16 * kb, 4 * kb},
    {0x00020023, "LPC1112FHN33/103", 16 * kb, 2 * kb},
    {0x1a40902b, "LPC1114FDH28/102,LPC1114FN28/102", 32 * kb, 4 * kb},
    {0x0434102b, "LPC1113FHN33/301,LPC1113FBD48/301", 24 * kb, 8 * kb},
    {0x0416502b, "LPC1111FHN33/201", 8 * kb, 4 * kb},
    {0x1a24902b, "LPC1112FD20/102,LPC1112FDH20/102,LPC1112FDH28/102", 16 * kb, 4 * kb},
    {0x1a07102b, "LPC1110FD20", 4 * kb, 1 * kb},
    {0x00040042, "LPC1114FHN33/203", 32 * kb, 4 * kb},
    {0x00040040, "LPC1114FBD48/303,LPC1114FHN33/303,LPC1114FHI33/303", 32 * kb, 8 * kb},
    {0x00040060, "LPC1114FBD48/323", 48 * kb, 8 * kb},
    {0x1440102b, "LPC11C14FBD48/301", 32 * kb, 8 * kb},
    {0x00050080, "LPC1115FBD48/303", 64 * kb, 8 * kb},
    {0x00040070, "LPC1114FBD48/333,LPC1114FHN33/333", 56 * kb, 8 * kb},
    {0x2532902b, "LPC1113FHN33/201,LPC1113FHN33/202", 24 * kb, 4 * kb},
    {0x0444102b, "LPC1114FHN33/301,LPC1114FBD48/301", 32 * kb, 8 * kb},
    {0x00010012, "LPC1111FHN33/203", 8 * kb, 4 * kb},
    {0x00010013, "LPC1111FHN33/103", 8 * kb, 2 * kb},
    {0, nullptr, 0, 0},
};

const lpc_part *lpc_find_part(uint32_t id) {
    // The closing row ends the loop before it is compared, so a search for 0 cannot return a row
    // whose name is a null pointer.
    for (const lpc_part *part = lpc_parts; part->id != 0; ++part) {
        // All 32 bits must match, since near-identical IDs can differ in memory: 0x2516d02b has 2
        // KB of RAM, 0x2516902b has 4 KB.
        if (part->id == id) {
            return part;
        }
    }
    // An ID outside the table is an ordinary case that callers test for: the identity report
    // prints "Unknown", and the memory hint falls back to general text.
    return nullptr;
}
