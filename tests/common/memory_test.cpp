/*
 * Pins down the behaviour of the sparse memory image: a list of 8192-byte pages, created on the
 * first write or marker that needs them and kept in creation order. Two kinds of bounds are
 * followed, one for the whole image and one for each page, and the tests show which calls move
 * which. Bytes that were never written read as the fill value and have marker -1. An image goes
 * through init, use and free; clearing it in between resets the bytes but keeps the pages. Further
 * tests cover byte order, the debug dump and the exit when memory runs out.
 */
#include "common/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scoped_image.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Init sets the low bound to size - 1, which is why a new image of this size starts at 0xFFFFFFFE.
constexpr uint32_t full_size = 0xFFFFFFFF;

// Each test gets its own image, of full size and with the debug flag on, so markers work unless a
// test builds an image with 0 instead.
struct image_fixture : testing::Test {
    scoped_image image;
};

// Follows the list itself rather than asking for single pages, so it shows both the order and any
// page created twice.
std::vector<uint32_t> page_addresses(const memory_image &image) {
    std::vector<uint32_t> addresses;
    for (image_page *page = image.pages; page != nullptr; page = page->next) {
        addresses.push_back(page->address);
    }
    return addresses;
}

// The low bound lying above the high one is the sign that nothing was written. Neither value is a
// usable address.
TEST_F(image_fixture, new_image_is_empty) {
    EXPECT_EQ(image.low_address, 0xFFFFFFFEu);
    EXPECT_EQ(image.high_address, 0u);
    EXPECT_EQ(image.endian, 0);
    EXPECT_EQ(image.pages, nullptr);
    // The page check comes last so that it also proves that reading a byte or a marker creates no
    // page.
    for (uint32_t address : {0u, 0x1FFFu, 0x10000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(image_read_byte(&image, address), 0) << address;
        EXPECT_EQ(image_get_marker(&image, address), -1) << address;
        EXPECT_EQ(image_has_page(&image, address), 0) << address;
    }
}

// A page starts at the address with its low 13 bits cleared: 0x1FFF belongs to page 0x0000 and
// 0x2000 opens the next one. A case must not write an address twice, since the read-back expects
// the value of each write.
struct paging_case {
    const char *name;
    std::vector<uint32_t> writes;
    std::vector<uint32_t> pages; // in list order
    uint32_t low, high;
};

void PrintTo(const paging_case &c, std::ostream *out) {
    *out << c.name;
}

class paging : public testing::TestWithParam<paging_case> {};

TEST_P(paging, pages_in_creation_order_and_bounds) {
    const paging_case &c = GetParam();
    scoped_image image;
    // Each write gets a different value, so a byte that landed in the wrong page, or over another
    // one, is noticed.
    uint8_t value = 1;
    for (uint32_t address : c.writes) {
        image_write_byte(&image, address, value++);
    }
    EXPECT_EQ(page_addresses(image), c.pages);
    EXPECT_EQ(image.low_address, c.low);
    EXPECT_EQ(image.high_address, c.high);
    // The read-back starts only when every page exists and goes back to the first value, so it
    // runs through the same sequence as the writes.
    value = 1;
    for (uint32_t address : c.writes) {
        EXPECT_EQ(image_read_byte(&image, address), value++) << std::hex << address;
    }
}

// The lambda turns the case names into test names, so they must be unique and consist of letters,
// digits and underscores. The interleaved case makes seven writes but expects three pages, in the
// order in which each was first touched.
INSTANTIATE_TEST_SUITE_P(
    memory, paging,
    testing::Values(
        paging_case{"page_boundary", {0x1FFF, 0x2000, 0x0000}, {0x0000, 0x2000}, 0x0000, 0x2000},
        paging_case{"never_sorted", {0x4000, 0x0000}, {0x4000, 0x0000}, 0x0000, 0x4000},
        // low_address starts at 0xFFFFFFFE, below the byte written.
        paging_case{"top_of_address_space", {0xFFFFFFFF}, {0xFFFFE000}, 0xFFFFFFFE, 0xFFFFFFFF},
        paging_case{
            "top_and_bottom", {0xFFFFE000, 0x1FFF}, {0xFFFFE000, 0x0000}, 0x1FFF, 0xFFFFE000},
        // Jumping between pages must find each byte's own page, whichever was
        // looked up last.
        paging_case{"interleaved",
                    {0x10, 0x6010, 0x2010, 0x6011, 0x11, 0x1FFF, 0x2000},
                    {0x0000, 0x6000, 0x2000},
                    0x10,
                    0x6011}),
    [](const testing::TestParamInfo<paging_case> &info) { return std::string(info.param.name); });

// The value parameter is wider than a byte and is cut to its low eight bits: 0x1A5 becomes 0xA5
// and -1 becomes 0xFF.
TEST_F(image_fixture, stores_low_eight_bits_and_keeps_last_value) {
    image_write_byte(&image, 0x100, 0x1A5);
    EXPECT_EQ(image_read_byte(&image, 0x100), 0xA5);
    image_write_byte(&image, 0x100, 0x42);
    EXPECT_EQ(image_read_byte(&image, 0x100), 0x42);
    image_write_byte(&image, 0x101, -1);
    EXPECT_EQ(image_read_byte(&image, 0x101), 0xFF);
}

TEST_F(image_fixture, address_below_a_page_is_not_in_it) {
    image_write_byte(&image, 0x2000, 7);
    // 0x1FFF - 0x2000 wraps to a huge offset: no page holds it.
    EXPECT_EQ(image_has_page(&image, 0x1FFF), 0);
    EXPECT_EQ(image_read_byte(&image, 0x1FFF), 0);
    // The page at 0x2000 reaches up to 0x3FFF inclusive, so the address after that is outside
    // again.
    EXPECT_EQ(image_has_page(&image, 0x3FFF), 1);
    EXPECT_EQ(image_has_page(&image, 0x4000), 0);
}

// Any address inside the page selects it, and the results are full addresses, not offsets. Offsets
// 0x100, 0x10 and 0x50 give a minimum of 0x2010 and a maximum of 0x2100, whatever the order of the
// writes.
TEST_F(image_fixture, page_bounds_follow_written_offsets) {
    image_write_byte(&image, 0x2100, 1);
    image_write_byte(&image, 0x2010, 1);
    image_write_byte(&image, 0x2050, 1);
    EXPECT_EQ(image_page_min(&image, 0x3FFF), 0x2010u);
    EXPECT_EQ(image_page_max(&image, 0x2000), 0x2100u);
}

// The call reports the problem and returns 0 instead of ending the program. Since 0 is also the
// right answer for a page at 0 whose first byte was written, the result alone does not tell a
// caller that the page was missing.
TEST_F(image_fixture, page_bounds_of_a_missing_page_report_an_internal_error) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(image_page_min(&image, 0x5000), 0u);
    EXPECT_EQ(image_page_max(&image, 0x5000), 0u);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_THAT(output,
                testing::MatchesRegex("Internal Error: At common/memory\\.cpp:[0-9]+\\.\n"
                                      "Internal Error: At common/memory\\.cpp:[0-9]+\\.\n"));
    // Each check names its own line.
    size_t second = output.find('\n') + 1;
    // Both lines match the same pattern and can differ only in the line number, so being unequal
    // shows that they come from two separate checks.
    EXPECT_NE(output.substr(0, second), output.substr(second));
}

// With the flag off, setting a marker neither creates a page nor stores anything in an existing
// one. The page bounds still work, because the write alone moves them.
TEST(memory, markers_without_debug_flag_do_nothing) {
    scoped_image image(0);
    image_set_marker(&image, 0x3000, 1);
    EXPECT_EQ(image.pages, nullptr);
    image_write_byte(&image, 0x10, 0x55);
    image_set_marker(&image, 0x10, 1);
    EXPECT_EQ(image_get_marker(&image, 0x10), -1);
    EXPECT_EQ(image.pages->markers, nullptr);
    EXPECT_EQ(image_page_min(&image, 0x10), 0x10u);
    EXPECT_EQ(image_page_max(&image, 0x10), 0x10u);
}

// A marker can create a page and counts towards that page's bounds, but the image's own bounds
// follow written bytes only. After this call the image has a page and still looks empty by its low
// and high address.
TEST_F(image_fixture, marker_on_a_new_page_moves_page_bounds_only) {
    image_set_marker(&image, 0x4010, 5);
    EXPECT_EQ(page_addresses(image), std::vector<uint32_t>{0x4000});
    EXPECT_EQ(image_get_marker(&image, 0x4010), 5);
    EXPECT_EQ(image_get_marker(&image, 0x4011), -1);
    EXPECT_EQ(image_read_byte(&image, 0x4010), 0);
    EXPECT_EQ(image_page_min(&image, 0x4000), 0x4010u);
    EXPECT_EQ(image_page_max(&image, 0x4000), 0x4010u);
    EXPECT_EQ(image.low_address, 0xFFFFFFFEu);
    EXPECT_EQ(image.high_address, 0u);
    // Explicitly set to -1 reads like never set.
    image_set_marker(&image, 0x4010, -1);
    EXPECT_EQ(image_get_marker(&image, 0x4010), -1);
}

// Whether a page has room for markers is settled when it is created. Switching the flag on later
// does not add any to older pages, and a marker set there is silently lost, so the flag has to be
// right before the first write.
TEST(memory, pages_made_without_markers_stay_without_when_debug_flag_is_switched_on) {
    scoped_image image(0);
    image_write_byte(&image, 0x10, 1);
    image.debug_flag = 1;
    image_set_marker(&image, 0x10, 1);
    EXPECT_EQ(image_get_marker(&image, 0x10), -1);
    image_set_marker(&image, 0x2010, 1); // a new page gets its markers
    EXPECT_EQ(image_get_marker(&image, 0x2010), 1);
}

// Clearing resets the bytes and the bounds of each page, while the image-wide bounds and the
// markers survive. Code that reads the bounds afterwards still sees the range from before the
// clear.
TEST_F(image_fixture, clear_keeps_pages_markers_and_bounds) {
    image_write_byte(&image, 0x4000, 0x11);
    image_write_byte(&image, 0x10, 0x22);
    image_set_marker(&image, 0x10, 1);
    image_clear(&image);
    EXPECT_EQ(image_read_byte(&image, 0x4000), 0);
    EXPECT_EQ(image_read_byte(&image, 0x10), 0);
    EXPECT_EQ(image_get_marker(&image, 0x10), 1);
    EXPECT_EQ(image.low_address, 0x10u);
    EXPECT_EQ(image.high_address, 0x4000u);
    EXPECT_EQ(image_has_page(&image, 0x4000), 1);
    // Nothing written since the clear: offset_min 8192, offset_max 0.
    EXPECT_EQ(image_page_min(&image, 0x10), 0x2000u);
    EXPECT_EQ(image_page_max(&image, 0x10), 0x0000u);
    image_write_byte(&image, 0x4001, 0x33);
    image_write_byte(&image, 0x11, 0x44);
    // Writing after a clear uses the old pages again; duplicates would show up here as extra
    // entries.
    EXPECT_EQ(page_addresses(image), (std::vector<uint32_t>{0x4000, 0x0000}));
    EXPECT_EQ(image_read_byte(&image, 0x4001), 0x33);
}

// Works on a plain memory_image so that init and free can be called by hand in the middle of the
// test. Free takes away the pages and leaves the other fields as they were, so old bounds do not
// prove that there is still data.
TEST(memory, free_releases_pages_and_keeps_fields) {
    memory_image image{};
    image_init(&image, full_size, 1);
    image_write_byte(&image, 0x10, 0x22);
    image_write_byte(&image, 0x8000, 0x33);
    image_set_marker(&image, 0x10, 1);
    image.endian = 1;
    image_free(&image);
    EXPECT_EQ(image.pages, nullptr);
    EXPECT_EQ(image.low_address, 0x10u);
    EXPECT_EQ(image.high_address, 0x8000u);
    EXPECT_EQ(image.endian, 1);
    EXPECT_EQ(image_read_byte(&image, 0x10), 0);
    EXPECT_EQ(image_get_marker(&image, 0x10), -1);
    // The record can be used again after another init.
    image_init(&image, full_size, 1);
    image_write_byte(&image, 0x8000, 0x44);
    EXPECT_EQ(image_read_byte(&image, 0x8000), 0x44);
    // The second init led to a new page, which needs its own free.
    image_free(&image);
}

TEST_F(image_fixture, many_scattered_pages_keep_creation_order_and_their_bytes) {
    // Far apart and out of order, the whole address space's top page among them.
    std::vector<uint32_t> created;
    for (uint32_t i = 0; i < 3000; i++) {
        // The product wraps modulo 2^32, which scatters the addresses, and the mask clears the low
        // 13 bits to leave a page start: for i = 1 the product 0x9E3779B1 gives 0x9E376000. Every
        // i has to yield a different page, because a repeated one would be added to created but
        // not to the image's list.
        const uint32_t address = (i * 2654435761u) & ~(IMAGE_PAGE_SIZE - 1);
        image_write_byte(&image, address + i % IMAGE_PAGE_SIZE, static_cast<int>(i));
        created.push_back(address);
    }
    image_write_byte(&image, 0xFFFFFFFF, 0x5A);
    created.push_back(0xFFFFE000);
    EXPECT_EQ(page_addresses(image), created);
    for (uint32_t i = 0; i < 3000; i++) {
        // Only the low eight bits were stored, so the byte written for i = 300 reads back as 44.
        ASSERT_EQ(image_read_byte(&image, created[i] + i % IMAGE_PAGE_SIZE),
                  static_cast<int>(i & 0xFF));
        // The neighbouring byte was never written and must still be 0, which would fail if two
        // addresses shared a page by mistake.
        ASSERT_EQ(image_read_byte(&image, created[i] + (i + 1) % IMAGE_PAGE_SIZE), 0);
    }
    EXPECT_EQ(image_read_byte(&image, 0xFFFFFFFF), 0x5A);
    // Asks for the first 64 pages of the address space, few of which were created, so the lookup
    // is tested for misses as well as hits. The added 7 takes an address inside the page rather
    // than its start.
    for (uint32_t address = 0; address < 64 * IMAGE_PAGE_SIZE; address += IMAGE_PAGE_SIZE) {
        const bool made = std::find(created.begin(), created.end(), address) != created.end();
        EXPECT_EQ(image_has_page(&image, address + 7), made ? 1 : 0) << address;
    }
    // A page from the middle of the list must still be found after a clear. If it were not, the
    // write would create a second one and the count would grow.
    image_clear(&image);
    image_write_byte(&image, created[1234], 1);
    EXPECT_EQ(page_addresses(image).size(), created.size());
}

TEST(memory, init_bounds_follow_size) {
    memory_image image{};
    image_init(&image, 0x8000, 0);
    EXPECT_EQ(image.low_address, 0x7FFFu);
    EXPECT_EQ(image.size, 0x8000u);
    // For size 0 the subtraction of 1 wraps around to the highest address.
    image_init(&image, 0, 0);
    EXPECT_EQ(image.low_address, 0xFFFFFFFFu);
}

// The fill value shows up in three places: a read with no page, the untouched rest of a page that
// a write created, and every byte of a page after a clear, including one written before.
TEST_F(image_fixture, fill_value_stands_for_bytes_never_written) {
    image.fill = 0xFF;
    EXPECT_EQ(image_read_byte(&image, 0x10), 0xFF);
    image_write_byte(&image, 0x10, 0x01);
    EXPECT_EQ(image_read_byte(&image, 0x11), 0xFF);
    image_clear(&image);
    EXPECT_EQ(image_read_byte(&image, 0x10), 0xFF);
}

// An endian of 0 puts the lowest byte first and 1 puts the highest first. The bytes listed are
// those of 0x11223344.
struct endian_case {
    int32_t endian;
    uint32_t address;
    std::vector<int> bytes; // at address, address + 1, ...
};

void PrintTo(const endian_case &c, std::ostream *out) {
    *out << "endian " << c.endian << " at 0x" << std::hex << c.address;
}

class endian_access : public testing::TestWithParam<endian_case> {};

// The single bytes are checked before the wide read, because a write and a read that swapped bytes
// in the same wrong way would agree with each other.
TEST_P(endian_access, read_and_write_32_and_16) {
    const endian_case &c = GetParam();
    scoped_image image;
    image.endian = c.endian;
    image_write32(&image, c.address, 0x11223344);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(image_read_byte(&image, c.address + i), c.bytes[i]) << i;
    }
    EXPECT_EQ(image_read32(&image, c.address), 0x11223344u);
    // Eight bytes further on, the 16-bit value stays clear of the four bytes just checked.
    image_write16(&image, c.address + 8, 0xABCD);
    int first = c.endian == 0 ? 0xCD : 0xAB;
    int second = c.endian == 0 ? 0xAB : 0xCD;
    EXPECT_EQ(image_read_byte(&image, c.address + 8), first);
    EXPECT_EQ(image_read_byte(&image, c.address + 9), second);
    EXPECT_EQ(image_read16(&image, c.address + 8), 0xABCDu);
}

// From 0x1FFE, two of the four bytes fall into page 0x0000 and two into page 0x2000, so a wide
// access has to find the page for each part.
INSTANTIATE_TEST_SUITE_P(memory, endian_access,
                         testing::Values(endian_case{1, 0x100, {0x11, 0x22, 0x33, 0x44}},
                                         endian_case{0, 0x100, {0x44, 0x33, 0x22, 0x11}},
                                         // across a page boundary
                                         endian_case{0, 0x1FFE, {0x44, 0x33, 0x22, 0x11}},
                                         endian_case{1, 0x1FFE, {0x11, 0x22, 0x33, 0x44}}));

TEST_F(image_fixture, wide_reads_count_absent_bytes_as_zero) {
    // Here the only byte present is the last of its page. In little-endian order it is the lowest
    // byte of the 32-bit read at 0x1FFF, giving 0x12, and the upper byte of the 16-bit read at
    // 0x1FFE, giving 0x1200.
    image_write_byte(&image, 0x1FFF, 0x12); // 0x2000 and up have no page
    EXPECT_EQ(image_read32(&image, 0x1FFF), 0x12u);
    EXPECT_EQ(image_read16(&image, 0x1FFE), 0x1200u);
    // The byte order is applied at the moment of access and the stored bytes stay as they are, so
    // the same byte now counts as the highest one.
    image.endian = 1;
    EXPECT_EQ(image_read32(&image, 0x1FFF), 0x12000000u);
    EXPECT_EQ(image_read32(&image, 0x7000), 0u);
}

// The page addresses written out in the tests above rest on this size and must be worked out again
// if it changes.
TEST(memory, page_size) {
    EXPECT_EQ(image_page_size(), 8192u);
}

// The text for %p, above all for a null pointer, depends on the C library. Formatting the expected
// pointers the same way keeps the comparison independent of it.
std::string pointer_text(const void *pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

// Page 0x0000 comes from a marker alone: it is listed second with offsets of 5, yet low_address
// stays at 0x4010. Offsets are printed in decimal, so 0x10 and 0x20 appear as 16 and 32.
TEST_F(image_fixture, dump_prints_fields_and_pages_in_list_order) {
    image_write_byte(&image, 0x4010, 1);
    image_write_byte(&image, 0x4020, 1);
    image_set_marker(&image, 0x0005, 1);
    image.endian = 1;
    testing::internal::CaptureStdout();
    image_dump(&image);
    std::string output = testing::internal::GetCapturedStdout();
    // The page addresses differ from run to run, so they are taken from the image's list to build
    // the expected text.
    image_page *first = image.pages;
    image_page *second = first->next;
    std::string expected = "------ memory dump (debug) ---------\n"
                           " low_address: 0x00004010\n"
                           "high_address: 0x00004020\n"
                           "      endian: 1\n"
                           "        size: 0xffffffff\n"
                           "  debug_flag: 1\n"
                           "  page: " +
                           pointer_text(first) + " next=" + pointer_text(second) +
                           " address=0x00004000 offset_min=16 offset_max=32\n"
                           "  page: " +
                           pointer_text(second) + " next=" + pointer_text(nullptr) +
                           " address=0x00000000 offset_min=5 offset_max=5\n";
    EXPECT_EQ(output, expected);
}

// Resident plus reserved address space of this process, in bytes.
size_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    // The first field of statm is the total virtual size in pages, the quantity that RLIMIT_AS
    // limits once it is turned into bytes.
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Fills an image under an address-space limit until a page cannot be had.
[[noreturn]] void exhaust_memory() {
    dup2(STDERR_FILENO, STDOUT_FILENO); // the death test sees standard error only
    // The limit is set relative to what the process already uses, leaving 64 MB. With at least
    // 8192 bytes for each page that is used up after roughly 8192 pages, long before the address
    // would wrap at page 524288 and start to hit existing pages.
    rlim_t limit = address_space_in_use() + (64u << 20);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    memory_image image{};
    image_init(&image, full_size, 1);
    // The loop has no end of its own. The function leaves only because the failing page allocation
    // exits the program, which is what makes the noreturn promise true.
    for (uint32_t page = 0;; page++) {
        image_write_byte(&image, page * IMAGE_PAGE_SIZE, 1);
    }
}

// Running out of memory must end the program with status 1 and a message, not with a crash or a
// null page. The filling happens in the death test's child process, so the lowered limit does not
// affect the tests that follow.
TEST(memory_death, page_allocation_failure_ends_the_program) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator does not fail under an address-space limit";
#endif
    // In this style the child runs the test binary afresh instead of continuing from a bare fork,
    // which is the more dependable choice if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exhaust_memory(), testing::ExitedWithCode(1), "Error: Out of memory\n");
}

} // namespace
