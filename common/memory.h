// Sparse paged memory image: the one representation of target memory that the
// loaders fill, the chip operations drain or fill, and the HEX writer dumps.
#pragma once

#include <cstdint>

struct image_page_index;

constexpr uint32_t IMAGE_PAGE_SIZE = 8192;

// The most pages that a file's load may take: 8 MB of image, over a hundred
// times the flash and RAM of the largest of these parts; a file spread wider
// is refused rather than let fill the memory.
constexpr uint32_t IMAGE_LOAD_MAX_PAGES = 1024;

struct image_page {
    uint32_t address;    // first address of the page, a multiple of IMAGE_PAGE_SIZE
    uint32_t offset_min; // lowest offset written; IMAGE_PAGE_SIZE while none
    uint32_t offset_max; // highest offset written; 0 while none
    image_page *next;
    // One marker per data byte, in the same allocation right after the page, or
    // null when the page was created without markers.
    int32_t *markers;
    uint8_t data[IMAGE_PAGE_SIZE];
};

struct memory_image {
    image_page *pages;
    uint32_t low_address;
    uint32_t high_address;
    int32_t endian; // 0 little-endian, 1 big-endian
    uint32_t size;
    int32_t debug_flag; // 1: pages carry per-byte markers
    // Value of every byte never written: 0, unless the owner sets the erased
    // value of flash (0xFF) after image_init.
    int32_t fill;
    // Lookup aids beside the list; they never change which page holds an
    // address. The index maps every page's address to the page, so that an
    // access costs the same however many pages there are.
    image_page_index *index;
    image_page *last_found;
    image_page *last_page;
    // The most pages the image may take (0: no limit), how many it has, and
    // whether a write found the limit reached: such writes are dropped, for
    // the owner to refuse the load.
    uint32_t page_limit;
    uint32_t page_count;
    bool pages_refused;
};

void image_init(memory_image *image, uint32_t size, int debug_flag);
void image_free(memory_image *image);
void image_clear(memory_image *image);

void image_write_byte(memory_image *image, uint32_t address, int value);
int image_read_byte(memory_image *image, uint32_t address);
int32_t image_get_marker(memory_image *image, uint32_t address);
void image_set_marker(memory_image *image, uint32_t address, int32_t value);

int image_has_page(memory_image *image, uint32_t address);
uint32_t image_page_min(memory_image *image, uint32_t address);
uint32_t image_page_max(memory_image *image, uint32_t address);
uint32_t image_page_size();

uint32_t image_read16(memory_image *image, uint32_t address);
uint32_t image_read32(memory_image *image, uint32_t address);
void image_write16(memory_image *image, uint32_t address, uint32_t value);
void image_write32(memory_image *image, uint32_t address, uint32_t value);

void image_dump(memory_image *image);
