#!/bin/sh
# Builds lorva_prog.exe for 64-bit Windows with MinGW-w64: a static program
# that needs no DLL beyond Windows' own. Installs the cross compiler and Wine
# first if they are missing (scripts/deps-windows.sh); only lorva_prog is
# built (the simulated chip and the tests are Linux programs).
#   scripts/build-windows.sh [BUILD_FOLDER]    (default build-windows)
# LORVA_JOBS sets the number of parallel jobs (default: one per processor).
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps-windows.sh
folder=${1:-build-windows}
jobs=${LORVA_JOBS:-$(nproc)}
cmake -S . -B "$folder" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release
cmake --build "$folder" -j"$jobs" --target lorva_prog
echo "Built $folder/programmer/lorva_prog.exe"
