#!/bin/sh
# Builds lorva_prog and the simulated chip, then does the main job: shows the
# chip's identity (-info) and programs the firmware fixture into its flash
# (-flash with -verify). Without -port it starts the simulated chip for this
# run and stops it at the end; with -port DEVICE it talks to the board on that
# device instead (and programs the fixture into it). Every other argument goes
# to both lorva_prog runs as it is, for example -control or -baud 57600; with
# -control the -flash run ends with -boot, so that the firmware starts.
#
#   scripts/demo.sh [--build-dir DIR] [--no-build] [lorva_prog options]
#
# --build-dir chooses the build directory (default: build); --no-build uses
# the programs already built there. The exit status is that of the first
# lorva_prog run that failed, or 0.
set -eu
cd "$(dirname "$0")/.."

build=build
do_build=1
port=""
while [ $# -gt 0 ]; do
    case $1 in
    --build-dir)
        [ $# -ge 2 ] || { echo "demo.sh: --build-dir takes a directory" >&2; exit 2; }
        build=$2
        shift 2
        ;;
    --no-build)
        do_build=0
        shift
        ;;
    *) break ;;
    esac
done
# The device, if the user names one: the simulated chip is not needed then.
previous=""
for argument in "$@"; do
    [ "$previous" = "-port" ] && port=$argument
    previous=$argument
done

if [ "$do_build" = 1 ]; then
    scripts/deps.sh
    cmake -S . -B "$build"
    cmake --build "$build" -j"${LORVA_JOBS:-$(nproc)}" --target lorva_prog lorva_sim
    echo
fi
prog=$build/programmer/lorva_prog
sim=$build/sim/lorva_sim
for program in "$prog" "$sim"; do
    [ -x "$program" ] || { echo "demo.sh: $program is missing: build first" >&2; exit 1; }
done

. scripts/simulated-chip.sh
trap chip_stop EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "$port" ]; then
    work=$build/demo
    mkdir -p "$work"
    rm -f "$work/flash.bin" "$work/chip.state"
    echo "Starting the simulated chip, which stands in for a board (pass -port DEVICE to use one):"
    printf '$ %s --flash %s --state %s --link %s &\n' "$sim" "$work/flash.bin" "$work/chip.state" \
        "$work/chip.pty"
    chip_start "$work/sim.out" "$sim" --flash "$work/flash.bin" --state "$work/chip.state" \
        --link "$work/chip.pty" || exit 1
    set -- -port "$work/chip.pty" "$@"
fi

run() {
    echo
    printf '$ %s\n' "$*"
    status=0
    "$@" || status=$?
    if [ "$status" -ne 0 ]; then
        echo
        echo "demo.sh: lorva_prog failed with exit status $status"
        exit "$status"
    fi
}
# With control lines the board starts the new firmware at once.
boot=""
for argument in "$@"; do
    [ "$argument" = -control ] && boot=-boot
done
run "$prog" -lpc "$@" -info
run "$prog" -lpc "$@" -flash tests/fixtures/firmware/firmware.elf -verify $boot
if [ -n "$chip_pid" ]; then
    echo
    echo "The simulated chip's flash is saved in $work/flash.bin, its state in $work/chip.state."
fi
