#!/bin/sh
# Makes the kept wire logs of tests/wire_logs anew from runs of the built
# programs against lorva_sim in each echo form, for when the exchange they
# record has changed on purpose (tests/wire_logs/README.md).
#
#   scripts/make-wire-logs.sh [BUILD_DIR]      (default: build)
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
logs=$(pwd)/tests/wire_logs
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lorva-logs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd tests/fixtures/firmware
for form in A B C; do
    lower=$(echo "$form" | tr A-Z a-z)
    for run in info flash-verify flash-fast; do
        case $run in
        info) set -- -info ;;
        flash-verify) set -- -flash firmware.hex -verify ;;
        flash-fast) set -- -flash firmware.bin -fast ;;
        esac
        rm -f "$scratch/flash.bin" "$scratch/state.txt"
        "$build/sim/lorva_sim" --echo "$form" --flash "$scratch/flash.bin" \
            --state "$scratch/state.txt" --link "$scratch/chip.pty" >/dev/null &
        sim=$!
        while [ ! -e "$scratch/chip.pty" ]; do sleep 0.05; done
        ln -sf "$scratch/chip.pty" chip.pty
        log=form-$lower-$run.log
        rm -f "$log"
        status=0
        "$build/programmer/lorva_prog" -lpc -port chip.pty -wire-log "$log" "$@" >/dev/null 2>&1 ||
            status=$?
        kill "$sim"
        wait "$sim" || true
        rm -f chip.pty
        [ "$status" -eq 0 ] || { echo "make-wire-logs.sh: $log: lorva_prog ended with $status" >&2; exit 1; }
        mv "$log" "$logs/$log"
        echo "$logs/$log"
    done
done
