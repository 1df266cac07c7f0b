#!/bin/sh
# Runs the suite again and again while another build loads the machine, and
# prints the failures of each run: a test whose outcome depends on the host's
# speed (a sleep, a window, a "within N ms") shows up here. The load is a
# parallel rebuild, over and over, of a scratch copy of the source tree (the
# committed state, from git archive); it stops when the runs are done.
#
#   scripts/loaded-tests.sh [-n RUNS] [-j JOBS] [-l LOAD_JOBS] [BUILD_DIR]
#
# RUNS: how many times ctest runs (default 10); JOBS: its -j (default 15);
# LOAD_JOBS: the rebuild's -j (default: the number of processors); BUILD_DIR:
# a built tree (default build). Prints a line per run (its failures and its
# wall time) and a summary; the status is 0 when no run had a failure.
set -eu
cd "$(dirname "$0")/.."
source_dir=$(pwd)

runs=10
jobs=15
load_jobs=$(nproc)
while getopts n:j:l: flag; do
    case $flag in
    n) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    l) load_jobs=$OPTARG ;;
    *)
        echo "usage: scripts/loaded-tests.sh [-n RUNS] [-j JOBS] [-l LOAD_JOBS] [BUILD_DIR]" >&2
        exit 2
        ;;
    esac
done
shift $((OPTIND - 1))
build_arg=${1:-build}
[ -f "$build_arg/CTestTestfile.cmake" ] || {
    echo "loaded-tests.sh: $build_arg is not a built tree: build first" >&2
    exit 2
}
build=$(cd "$build_arg" && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lorva-loaded.XXXXXX")
load_pid=""
ctest_pid=""
stop_load() {
    if [ -n "$ctest_pid" ]; then
        kill -TERM "$ctest_pid" 2>/dev/null || true
        wait "$ctest_pid" 2>/dev/null || true
        ctest_pid=""
    fi
    if [ -n "$load_pid" ]; then
        # The rebuild runs in a session of its own: its whole process group.
        kill -TERM "-$load_pid" 2>/dev/null || true
        wait "$load_pid" 2>/dev/null || true
        load_pid=""
    fi
}
trap 'stop_load; rm -rf "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The load: the committed tree, configured once, then rebuilt from clean
# until it is stopped.
mkdir -p "$scratch/src"
git -C "$source_dir" archive HEAD | tar -x -C "$scratch/src"
cmake -S "$scratch/src" -B "$scratch/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$scratch/load.log" 2>&1 || {
    echo "loaded-tests.sh: the scratch copy does not configure; see $scratch/load.log" >&2
    exit 1
}
setsid sh -c '
    while :; do
        cmake --build "$1" --clean-first -j "$2" >/dev/null 2>&1 || true
    done' loaded-build "$scratch/build" "$load_jobs" &
load_pid=$!
# Until the compilers are busy.
sleep 5

echo "ctest -j$jobs, $runs runs, with a rebuild at -j$load_jobs beside them ($(nproc) processors)"
failed_runs=0
failures=0
run=1
while [ "$run" -le "$runs" ]; do
    start=$(date +%s)
    # In the background, so that a signal to this script is taken at once.
    ctest --test-dir "$build" -j "$jobs" >"$scratch/run.log" 2>&1 &
    ctest_pid=$!
    wait "$ctest_pid" || true
    ctest_pid=""
    seconds=$(($(date +%s) - start))
    load=$(cut -d' ' -f1 /proc/loadavg)
    names=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \([^ ]*\) (.*)$/\1/p' "$scratch/run.log")
    count=$(printf '%s' "$names" | grep -c . || true)
    if ! grep -q "tests passed" "$scratch/run.log"; then
        echo "run $run: ctest did not finish:" >&2
        tail -n 20 "$scratch/run.log" >&2
        exit 1
    fi
    echo "run $run: $count failed, ${seconds} s, load $load"
    for name in $names; do
        echo "    $name"
    done
    if [ "$count" -gt 0 ]; then
        failed_runs=$((failed_runs + 1))
        failures=$((failures + count))
    fi
    run=$((run + 1))
done
stop_load
echo "$failed_runs of $runs runs had failures ($failures failures in all)"
[ "$failed_runs" = 0 ]
