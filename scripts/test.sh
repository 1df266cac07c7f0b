#!/bin/sh
# Builds everything and runs every test: once as shipped, once under
# AddressSanitizer and UndefinedBehaviorSanitizer. When the MinGW-w64 cross
# compiler and Wine are there (scripts/deps-windows.sh installs them), the
# first run also builds lorva_prog.exe (scripts/build-windows.sh) and tests it
# under Wine. LORVA_JOBS sets the number of parallel jobs (default: one per
# processor).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${LORVA_JOBS:-$(nproc)}

windows_prog=""
if command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 && command -v wine >/dev/null 2>&1; then
    scripts/build-windows.sh build-windows
    windows_prog="$PWD/build-windows/programmer/lorva_prog.exe"
else
    echo "test.sh: SKIPPING the Windows tests: the MinGW-w64 cross compiler" \
        "(x86_64-w64-mingw32-g++) or Wine (wine) is missing; scripts/deps-windows.sh" \
        "installs both" >&2
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORVA_WINDOWS_PROG="$windows_prog"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DLORVA_SANITIZE=ON -DLORVA_BENCHMARKS=OFF
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"
