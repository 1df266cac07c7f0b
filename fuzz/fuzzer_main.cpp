// libFuzzer entry; LORVA_FUZZ_TARGET names the entry point to drive.
#include "fuzz/fuzz_targets.h"

#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The loaders report every section and record on standard output.
    return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LORVA_FUZZ_TARGET(data, size);
    return 0;
}
