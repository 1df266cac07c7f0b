// Cost per page of loading an Intel HEX file whose data lands on many
// far-apart pages: one byte at the start of each of 1k to 64k stretches of
// 64 KB, spread evenly over the whole address space. Each file holds an extended linear address
// record and a one-byte data record per page, so the reading itself costs the same per page
// whatever the count; only finding the page may grow with it.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "common/hex_reader.h"
#include "common/memory.h"
#include "tests/support/hex_record.h"

namespace {

// pages pages, each in a 64 KB stretch of its own, spread evenly from 0 up.
std::string spread_hex(uint32_t pages) {
    const uint32_t stride = 0x10000 / pages; // in 64 KB units
    std::string text;
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t upper = i * stride;
        text +=
            hex_record(4, 0, std::string{static_cast<char>(upper >> 8), static_cast<char>(upper)});
        text += hex_record(0, 0, std::string(1, static_cast<char>(i)));
    }
    return text + hex_record(1, 0, "");
}

class hex_file {
  public:
    explicit hex_file(const std::string &text) {
        char name[] = "/tmp/hex_load_bench_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        FILE *file = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
            std::fclose(file) != 0) {
            path_.clear();
        }
    }
    ~hex_file() {
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

void report_per_page(benchmark::State &state, uint32_t pages) {
    state.counters["per_page"] = benchmark::Counter(
        pages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The reader of -write, from the file, into an image without markers: a page
// is then 8 KB and its header, so that 64k pages stay at 512 MB.
void load_spread_hex(benchmark::State &state) {
    const auto pages = static_cast<uint32_t>(state.range(0));
    const hex_file file(spread_hex(pages));
    if (file.path().empty()) {
        state.SkipWithError("cannot write the HEX file");
        return;
    }
    for (auto _ : state) {
        memory_image image{};
        image_init(&image, 0xFFFFFFFF, 0);
        if (read_hex(file.path().c_str(), &image) != 0) {
            state.SkipWithError("the HEX file did not load");
        }
        benchmark::DoNotOptimize(image.pages);
        image_free(&image);
    }
    report_per_page(state, pages);
}

BENCHMARK(load_spread_hex)
    ->Arg(1 << 10)
    ->Arg(4 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
