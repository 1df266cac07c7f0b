// Cost per byte of the memory image used as the commands use it: the memory
// reader writes each byte and sets its marker, the HEX writer asks each marker
// and reads the byte, over a contiguous range and over ranges spread across
// 512 pages.
#include "common/memory.h"

#include <benchmark/benchmark.h>

namespace {

constexpr uint32_t range_bytes = 4u << 20; // 4 MB: 512 pages
constexpr uint32_t pages = range_bytes / IMAGE_PAGE_SIZE;

// The address of the i-th byte of the range in each layout.
uint32_t contiguous(uint32_t i) {
    return i;
}
// Every 16th page, each filled from start to end.
uint32_t every_16th_page(uint32_t i) {
    return (i / IMAGE_PAGE_SIZE) * 16 * IMAGE_PAGE_SIZE + i % IMAGE_PAGE_SIZE;
}
// Byte after byte in a different page: the worst case for a remembered page.
uint32_t interleaved(uint32_t i) {
    return (i % pages) * IMAGE_PAGE_SIZE + i / pages;
}

// Shown as seconds per byte with an SI prefix ("ns" for nanoseconds).
void report_per_byte(benchmark::State &state) {
    state.counters["per_byte"] = benchmark::Counter(
        range_bytes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Each byte as the memory reader stores it: the byte, then its marker.
template <uint32_t (*layout)(uint32_t)> void fill_range(memory_image *image) {
    for (uint32_t i = 0; i < range_bytes; i++) {
        uint32_t address = layout(i);
        image_write_byte(image, address, static_cast<int>(i));
        image_set_marker(image, address, 1);
    }
}

// A new image each time: the page allocation is part of the cost.
template <uint32_t (*layout)(uint32_t)> void write_range(benchmark::State &state) {
    for (auto _ : state) {
        memory_image image{};
        image_init(&image, 0xFFFFFFFF, 1);
        fill_range<layout>(&image);
        benchmark::DoNotOptimize(image.pages);
        image_free(&image);
    }
    report_per_byte(state);
}

// Writes into pages that already exist: the lookup without the page allocation.
template <uint32_t (*layout)(uint32_t)> void rewrite_range(benchmark::State &state) {
    memory_image image{};
    image_init(&image, 0xFFFFFFFF, 1);
    fill_range<layout>(&image);
    for (auto _ : state) {
        fill_range<layout>(&image);
        benchmark::DoNotOptimize(image.pages);
    }
    image_free(&image);
    report_per_byte(state);
}

template <uint32_t (*layout)(uint32_t)> void read_range(benchmark::State &state) {
    memory_image image{};
    image_init(&image, 0xFFFFFFFF, 1);
    fill_range<layout>(&image);
    for (auto _ : state) {
        int sum = 0;
        for (uint32_t i = 0; i < range_bytes; i++) {
            uint32_t address = layout(i);
            if (image_get_marker(&image, address) != -1) {
                sum += image_read_byte(&image, address);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    image_free(&image);
    report_per_byte(state);
}

BENCHMARK_TEMPLATE(write_range, contiguous)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(write_range, every_16th_page)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(write_range, interleaved)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(rewrite_range, contiguous)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(rewrite_range, every_16th_page)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(rewrite_range, interleaved)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(read_range, contiguous)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(read_range, every_16th_page)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(read_range, interleaved)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
