// A memory image as the commands make it (the whole address space, markers on
// unless asked otherwise), released when the test is done with it.
#pragma once

#include "common/memory.h"

struct scoped_image : memory_image {
    explicit scoped_image(int debug_flag = 1) : memory_image{} {
        image_init(this, 0xFFFFFFFF, debug_flag);
    }
    ~scoped_image() { image_free(this); }
    scoped_image(const scoped_image &) = delete;
    scoped_image &operator=(const scoped_image &) = delete;
};
