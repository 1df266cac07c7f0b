// Replays every fuzzing input kept in the repository: the seed corpora and the
// inputs that once crashed or hung a loader. Each must load to a result.
#include "fuzz/fuzz_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct replay_case {
    // Names both the input folder under corpus and regressions and the test itself, so it must be
    // unique and keep to letters, digits and underscores, as GoogleTest asks of parameter names.
    const char *target;
    int (*load)(const uint8_t *, size_t);
};

const replay_case replay_cases[] = {
    {"hex", fuzz_load_hex},
    {"elf", fuzz_load_elf},
    {"elf_segments", fuzz_load_elf_segments},
    {"hex_strict", fuzz_load_hex_strict},
    {"inflate", fuzz_inflate},
};

std::vector<fs::path> inputs_of(const char *target) {
    std::vector<fs::path> inputs;
    for (const char *kind : {"corpus", "regressions"}) {
        fs::path folder = fs::path(LORVA_SOURCE_DIR) / "fuzz" / kind / target;
        // A target may lack either folder, for instance when it has no regressions yet.
        if (!fs::is_directory(folder)) {
            continue;
        }
        for (const auto &entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().filename() != ".gitkeep") {
                inputs.push_back(entry.path());
            }
        }
    }
    return inputs;
}

class replay : public testing::TestWithParam<replay_case> {};

TEST_P(replay, every_kept_input_loads_to_a_result) {
    const replay_case &target = GetParam();
    std::vector<fs::path> inputs = inputs_of(target.target);
    // With no inputs the loop below would pass without loading anything, so an empty list counts
    // as a failure.
    EXPECT_FALSE(inputs.empty()) << "no seed inputs for " << target.target;
    for (const fs::path &input : inputs) {
        SCOPED_TRACE(input.string());
        std::ifstream file(input, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        testing::internal::CaptureStdout();
        int result = target.load(data.data(), data.size());
        // The loader's output is dropped, and capture ends before the check so that a failure
        // message is not swallowed.
        testing::internal::GetCapturedStdout();
        // Which result an input gives is not checked, only that it is not below -4.
        EXPECT_GE(result, -4);
    }
}

INSTANTIATE_TEST_SUITE_P(loaders, replay, testing::ValuesIn(replay_cases),
                         [](const testing::TestParamInfo<replay_case> &info) {
                             return std::string(info.param.target);
                         });

} // namespace
