/*
 * Keeps a sparse 32-bit address space as a list of pages that are allocated when a write or a
 * marker first touches them. Each byte or marker access goes through find_page, which tries the
 * last page found and then the hash index; a write that misses goes on to create_page. The 16- and
 * 32-bit accesses are built from single byte accesses, so they inherit the page limit and the fill
 * value. An image must pass through image_init before any other call, and image_free releases its
 * pages and index.
 */
#include "common/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "common/allocation.h"

// Page address to page, for every page in the list.
struct image_page_index {
    // The pointers are borrowed: the list owns the pages, so deleting the index frees none of
    // them.
    std::unordered_map<uint32_t, image_page *> pages;
};

namespace {

// The mask works because IMAGE_PAGE_SIZE is a power of two: 0x10003456 gives 0x10002000.
uint32_t page_address(uint32_t address) {
    return address & ~(IMAGE_PAGE_SIZE - 1);
}

// At most one page holds an address, so the index and the remembered page
// answer exactly as a walk over the list would.
image_page *find_page(memory_image *image, uint32_t address) {
    image_page *page = image->last_found;
    // The unsigned subtraction tests both ends at once: for a page at 0x2000, address 0x1FFF wraps
    // to 0xFFFFFFFF and fails.
    if (page != nullptr && address - page->address < IMAGE_PAGE_SIZE) {
        return page;
    }
    if (image->index == nullptr) {
        return nullptr;
    }
    const auto found = image->index->pages.find(page_address(address));
    if (found == image->index->pages.end()) {
        return nullptr;
    }
    image->last_found = found->second;
    return found->second;
}

void index_page(memory_image *image, image_page *page) {
    try {
        if (image->index == nullptr) {
            image->index = new image_page_index;
        }
        // emplace would keep an older entry for the same address, so a page may be created only
        // after find_page has missed.
        image->index->pages.emplace(page->address, page);
    } catch (const std::bad_alloc &) {
        exit_out_of_memory();
    }
}

// A new page, or nullptr when the image has all the pages its limit allows.
image_page *create_page(memory_image *image, uint32_t address) {
    // Only new pages are refused; at the limit, pages that exist still take writes.
    if (image->page_limit != 0 && image->page_count >= image->page_limit) {
        image->pages_refused = true;
        return nullptr;
    }
    ++image->page_count;
    size_t bytes = sizeof(image_page);
    // The markers share the page's allocation, 8192 x 4 = 32768 bytes more, so one free releases
    // both.
    if (image->debug_flag == 1) {
        bytes += IMAGE_PAGE_SIZE * sizeof(int32_t);
    }
    auto *page = static_cast<image_page *>(allocate_or_exit(bytes));
    page->address = page_address(address);
    // Minimum above maximum marks a page without writes, and lets widen_page set both from the
    // first offset.
    page->offset_min = IMAGE_PAGE_SIZE;
    page->offset_max = 0;
    page->next = nullptr;
    page->markers = nullptr;
    std::memset(page->data, image->fill, sizeof(page->data));
    if (image->debug_flag == 1) {
        page->markers = reinterpret_cast<int32_t *>(page + 1);
        std::fill_n(page->markers, IMAGE_PAGE_SIZE, -1);
    }
    if (image->pages == nullptr) {
        image->pages = page;
    } else {
        // Appending through last_page avoids a walk and keeps the list in order of creation, not
        // of address.
        image->last_page->next = page;
    }
    image->last_page = page;
    image->last_found = page;
    index_page(image, page);
    return page;
}

image_page *find_or_create_page(memory_image *image, uint32_t address) {
    image_page *page = find_page(image, address);
    return page != nullptr ? page : create_page(image, address);
}

// The two tests are independent because the first offset must become both bounds: 5 on a new page
// gives 5 and 5.
void widen_page(image_page *page, uint32_t offset) {
    if (offset < page->offset_min) {
        page->offset_min = offset;
    }
    if (offset > page->offset_max) {
        page->offset_max = offset;
    }
}

image_page *page_or_report(memory_image *image, uint32_t address, int line) {
    image_page *page = find_page(image, address);
    if (page == nullptr) {
        std::printf("Internal Error: At %s:%d.\n", "common/memory.cpp", line);
    }
    return page;
}

// Where byte i (counted from the lowest address) of a value of count bytes
// sits in the value, in the image's byte order.
uint32_t byte_shift(const memory_image *image, uint32_t i, uint32_t count) {
    // For byte 0 of 4 the shift is 0 in little-endian order and 24 in big-endian order.
    return 8 * (image->endian == 0 ? i : count - 1 - i);
}

// Going byte by byte lets a value be unaligned or span two pages; bytes without a page read as
// fill.
uint32_t read_value(memory_image *image, uint32_t address, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; i++) {
        auto byte = static_cast<uint32_t>(image_read_byte(image, address + i));
        value |= byte << byte_shift(image, i, count);
    }
    return value;
}

// With 0x12345678 in little-endian order, the lowest address gets 0x78. When the value spans two
// pages and the limit refuses one, only the bytes on the other are stored.
void write_value(memory_image *image, uint32_t address, uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        image_write_byte(image, address + i, (value >> byte_shift(image, i, count)) & 0xFF);
    }
}

} // namespace

// Overwrites the pointers without freeing anything, so an image that holds pages must go through
// image_free first. A different fill or page limit has to be set after this call, and fill before
// the first page is made, since create_page copies it into the data.
void image_init(memory_image *image, uint32_t size, int debug_flag) {
    image->pages = nullptr;
    image->low_address = size - 1;
    image->high_address = 0;
    image->endian = 0;
    image->size = size;
    image->debug_flag = debug_flag;
    image->fill = 0;
    image->index = nullptr;
    image->last_found = nullptr;
    image->last_page = nullptr;
    image->page_limit = 0;
    image->page_count = 0;
    image->pages_refused = false;
}

// The lookup pointers must be cleared with the list, or the next find_page would read a freed
// page. The address bounds, fill, page_limit and pages_refused keep their values.
void image_free(memory_image *image) {
    image_page *page = image->pages;
    while (page != nullptr) {
        image_page *next = page->next;
        std::free(page);
        page = next;
    }
    image->pages = nullptr;
    image->page_count = 0;
    delete image->index;
    image->index = nullptr;
    image->last_found = nullptr;
    image->last_page = nullptr;
}

// The pages stay allocated and indexed, so image_has_page still answers 1 and page_count is
// unchanged.
void image_clear(memory_image *image) {
    for (image_page *page = image->pages; page != nullptr; page = page->next) {
        std::memset(page->data, image->fill, sizeof(page->data));
        page->offset_min = IMAGE_PAGE_SIZE;
        page->offset_max = 0;
    }
}

void image_write_byte(memory_image *image, uint32_t address, int value) {
    image_page *page = find_or_create_page(image, address);
    // Leaving before the bounds are touched keeps a refused write out of low_address and
    // high_address.
    if (page == nullptr) {
        return;
    }
    if (address < image->low_address) {
        image->low_address = address;
    }
    if (address > image->high_address) {
        image->high_address = address;
    }
    uint32_t offset = address - page->address;
    widen_page(page, offset);
    page->data[offset] = static_cast<uint8_t>(value & 0xFF);
}

int image_read_byte(memory_image *image, uint32_t address) {
    image_page *page = find_page(image, address);
    // Masking fill matches what memset stores in a page, so an unwritten byte reads the same with
    // or without a page. Reading never creates one.
    return page == nullptr ? (image->fill & 0xFF) : page->data[address - page->address];
}

int32_t image_get_marker(memory_image *image, uint32_t address) {
    if (image->debug_flag != 1) {
        return -1;
    }
    image_page *page = find_page(image, address);
    // A page made while the owner had markers off has none to answer with.
    return page == nullptr || page->markers == nullptr ? -1
                                                       : page->markers[address - page->address];
}

// May create a page, which counts towards the limit, and widens that page's range, but leaves the
// data and the image's address bounds alone.
void image_set_marker(memory_image *image, uint32_t address, int32_t value) {
    if (image->debug_flag != 1) {
        return;
    }
    image_page *page = find_or_create_page(image, address);
    if (page == nullptr || page->markers == nullptr) {
        return;
    }
    uint32_t offset = address - page->address;
    widen_page(page, offset);
    page->markers[offset] = value;
}

int image_has_page(memory_image *image, uint32_t address) {
    return find_page(image, address) != nullptr ? 1 : 0;
}

// Returns 0 after reporting a missing page, which is also a valid answer for the page at 0;
// image_has_page tells them apart. A page at 0x2000 without writes gives 0x4000 here and 0x2000
// from image_page_max.
uint32_t image_page_min(memory_image *image, uint32_t address) {
    image_page *page = page_or_report(image, address, __LINE__);
    return page == nullptr ? 0 : page->address + page->offset_min;
}

uint32_t image_page_max(memory_image *image, uint32_t address) {
    image_page *page = page_or_report(image, address, __LINE__);
    return page == nullptr ? 0 : page->address + page->offset_max;
}

uint32_t image_page_size() {
    return IMAGE_PAGE_SIZE;
}

uint32_t image_read16(memory_image *image, uint32_t address) {
    return read_value(image, address, 2);
}

uint32_t image_read32(memory_image *image, uint32_t address) {
    return read_value(image, address, 4);
}

void image_write16(memory_image *image, uint32_t address, uint32_t value) {
    write_value(image, address, value, 2);
}

void image_write32(memory_image *image, uint32_t address, uint32_t value) {
    write_value(image, address, value, 4);
}

void image_dump(memory_image *image) {
    std::printf("------ memory dump (debug) ---------\n");
    std::printf(" low_address: 0x%08x\n", image->low_address);
    std::printf("high_address: 0x%08x\n", image->high_address);
    std::printf("      endian: %d\n", image->endian);
    std::printf("        size: 0x%x\n", image->size);
    std::printf("  debug_flag: %d\n", image->debug_flag);
    for (image_page *page = image->pages; page != nullptr; page = page->next) {
        std::printf("  page: %p next=%p address=0x%08x offset_min=%d offset_max=%d\n",
                    static_cast<void *>(page), static_cast<void *>(page->next), page->address,
                    static_cast<int>(page->offset_min), static_cast<int>(page->offset_max));
    }
}
