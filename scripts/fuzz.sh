#!/bin/sh
# Fuzzes the file loaders and the RAM loader's inflater with clang's libFuzzer
# under AddressSanitizer and UndefinedBehaviorSanitizer, each for the given
# number of seconds (default 600), all at once. New interesting inputs join the seed corpus in fuzz/corpus/;
# inputs that crash, hang or exhaust memory land in fuzz/regressions/, which the
# replay test runs on every build. LORVA_JOBS sets the number of parallel
# build jobs (default: one per processor).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=${LORVA_JOBS:-$(nproc)}
targets="hex elf elf_segments hex_strict inflate"

command -v clang++ >/dev/null 2>&1 || scripts/install-packages.sh clang

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLORVA_FUZZ=ON -DLORVA_TESTS=OFF -DLORVA_BENCHMARKS=OFF >/dev/null
for target in $targets; do
    cmake --build build-fuzz -j"$jobs" --target "fuzz_$target" >/dev/null
done

for target in $targets; do
    work="build-fuzz/corpus/$target"
    mkdir -p "$work" "fuzz/regressions/$target"
    cp fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
    "build-fuzz/fuzz/fuzz_$target" "$work" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="fuzz/regressions/$target/" >"build-fuzz/$target.log" 2>&1 &
    pids="${pids:-} $!"
done
# A fuzzer that stopped on a failing input exits non-zero: so does this script,
# after the corpus and the report below.
failed=0
for pid in $pids; do
    wait "$pid" || failed=1
done

for target in $targets; do
    # Keep the seed corpus small: the fewest inputs that cover what all reached.
    minimal="build-fuzz/minimal/$target"
    rm -rf "$minimal" && mkdir -p "$minimal"
    "build-fuzz/fuzz/fuzz_$target" -merge=1 "$minimal" "fuzz/corpus/$target" \
        "build-fuzz/corpus/$target" >/dev/null 2>&1 &&
        rm -f fuzz/corpus/"$target"/* && cp "$minimal"/* "fuzz/corpus/$target/"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/$target.log")
    found=$(find "fuzz/regressions/$target" -type f ! -name .gitkeep | wc -l)
    echo "$target: ${runs:-?} executions, $found kept failing inputs"
done
exit "$failed"
