// The RAM loader's image (loader/), as scripts/build-loader.sh generates it in
// fast_loader_image.cpp: the bytes to upload with "W" and where they go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loader/fast_protocol.h"

struct fast_loader_image {
    uint32_t address;  // where the image is linked and loaded; fast_params first
    uint32_t entry;    // the address for "G ... T"
    uint32_t rest;     // where the rest begins, after the boot part (loader/loader.c)
    uint32_t inflater; // where its inflater begins, last in the image (loader/inflate.c)
    uint32_t end;      // the first address after the loader's RAM (its data included)
    const uint8_t *bytes;
    size_t size;
};

extern const fast_loader_image FAST_LOADER_IMAGE;
