#!/bin/sh
# Regenerates the output samples in README.md and the pages of docs/ from real
# runs of the built programs against the simulated chip, so that they never go
# stale. With --check it writes nothing: it fails with a diff when a sample is
# stale, and when the option reference (docs/reference.md) leaves out an
# option of lorva_prog's usage text.
#
#   scripts/readme-samples.sh [--check] [BUILD_DIR [PAGE...]]
#
# BUILD_DIR is build by default, and the pages are README.md and docs/*.md
# unless named (a test per page runs them side by side).
#
# A sample in a page is everything between the lines
#   <!-- sample: NAME -->   and   <!-- /sample -->
# and NAME is one of the sample_NAME functions below; each appears in one
# page only. The samples of a page run one after another in the order the
# page shows them, as a reader follows it, in one directory with tests/ at
# hand as in the source tree, against one simulated chip of that page's own
# (no pacing, erased flash at the start) whose device is the link chip.pty
# there, its control socket chip.sock and its state file chip.state: what one
# sample leaves on the chip, the next one of the page finds, and a sample that
# needs the chip reset does so with lorva_sim --tell, as its text says. A
# line <!-- fresh chip --> in a page starts a session of its own there (a
# directory and a chip of its own, as at the page's start), which runs beside
# the one before it, so that a long page takes less time. So the
# runs print the same thing every time; only the time and the throughput that
# -flash and -erase report vary, and the comparison ignores them. The samples
# show standard output and standard error in the order they were written,
# every line of standard error behind the marker "stderr| ".
set -eu
cd "$(dirname "$0")/.."
source_dir=$(pwd)

check=0
if [ "${1:-}" = "--check" ]; then
    check=1
    shift
fi
build_arg=${1:-build}
[ $# = 0 ] || shift
[ -d "$build_arg" ] || { echo "readme-samples.sh: no build directory $build_arg" >&2; exit 2; }
build=$(cd "$build_arg" && pwd)
mark_stderr=$build/tests/tools/lorva_mark_stderr
for program in "$build/programmer/lorva_prog" "$build/sim/lorva_sim" "$mark_stderr"; do
    [ -x "$program" ] || { echo "readme-samples.sh: $program is missing: build first" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lorva-samples.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
. scripts/simulated-chip.sh
PATH=$build/programmer:$build/sim:$PATH
export PATH LC_ALL=C

# The seven lines every lorva_prog run begins with; samples leave them out
# unless they say otherwise.
lorva_prog -version | sed '$d' >"$scratch/banner"
banner_lines=$(wc -l <"$scratch/banner")

# --- what a sample can do (run inside the session's directory) -------------

# The number of things the chip has recorded that a real chip would punish.
anomaly_count() {
    sed -n 's/^anomalies //p' chip.state
}

# The chip as witness: what the sample's runs did that a real chip would
# punish (sim/README.md) must be none, after the `before` recorded until the
# sample began, but for the kinds the sample names in known_anomalies (one
# that shows such a failure).
witness() {
    sed -n 's/^anomaly \([a-z_]*\) .*/\1/p' chip.state | tail -n +"$(($2 + 1))" | sort -u |
        while read -r kind; do
            case " ${known_anomalies:-} " in
            *" $kind "*) ;;
            *)
                echo "readme-samples.sh: the sample $1 left an anomaly on the simulated chip:" >&2
                grep "^anomaly $kind " chip.state >&2
                exit 1
                ;;
            esac
        done
}

# Runs a shell command line, printing what it writes with the lines of
# standard error marked.
marked() {
    "$mark_stderr" 'stderr| ' sh -c "$1"
}

# Shows a command line as typed at a shell prompt, and what it prints. With
# keep_banner=1 the banner stays in.
show() {
    printf '$ %s\n' "$1"
    marked "$1" >output || true
    if [ "${keep_banner:-0}" != 1 ] && head -n "$banner_lines" output | cmp -s - "$scratch/banner"; then
        tail -n +"$((banner_lines + 1))" output
    else
        cat output
    fi
}

fixture=tests/fixtures/firmware

# --- the samples -----------------------------------------------------------

# README.md's, on a chip of its own.

sample_readme_info() {
    show "lorva_prog -lpc -port chip.pty -quiet -info"
}

sample_readme_flash() {
    show "lorva_prog -lpc -port chip.pty -flash $fixture/firmware.elf -verify"
}

sample_readme_read() {
    show "lorva_prog -lpc -port chip.pty -quiet -read 0 32 start.hex"
    show "lorva_prog -lpc -port chip.pty -quiet -read 512 32 code.hex; cat code.hex"
}

sample_readme_term() {
    show "lorva_sim --tell chip.sock boot"
    show "printf 'hello\\n' | lorva_prog -port chip.pty -term"
}

sample_readme_no_answer() {
    show "lorva_prog -lpc -port chip.pty -info; echo \"exit status \$?\""
}

# docs/simulated-chip.md's and docs/reference.md's, each page on a chip of its
# own.

sample_demo() {
    # The demo's own output after its build, from the source tree as a user
    # runs it; its work files are in the build directory given.
    echo "\$ scripts/demo.sh"
    (cd "$source_dir" && marked "scripts/demo.sh --no-build --build-dir '$build'" || true) |
        sed "s|$build/|build/|g"
}

sample_usage() {
    keep_banner=1
    show "lorva_prog -h"
}

sample_version() {
    show "lorva_prog -version"
}

sample_info() {
    keep_banner=1
    show "lorva_prog -lpc -port chip.pty -info"
}

sample_info_again() {
    show "lorva_prog -lpc -port chip.pty -info"
}

sample_flash() {
    show "lorva_prog -lpc -port chip.pty -flash $fixture/firmware.elf -verify"
}

sample_flash_bin() {
    show "lorva_prog -lpc -port chip.pty -flash $fixture/firmware.bin -addr 0x1000 -verify"
}

sample_flash_refused() {
    show "printf ':0402FC0078563412EA\\n:00000001FF\\n' >crp1.hex"
    show "lorva_prog -lpc -port chip.pty -flash crp1.hex; echo \"exit status \$?\""
    show "lorva_prog -lpc -port chip.pty -flash $fixture/firmware.bin -addr 0x7f00; echo \"exit status \$?\""
}

sample_flash_damaged() {
    show "head -n 10 $fixture/firmware.hex >half.hex"
    show "lorva_prog -lpc -port chip.pty -flash half.hex; echo \"exit status \$?\""
    show "sed '5s/C1/C7/' $fixture/firmware.hex >typo.hex"
    show "lorva_prog -lpc -port chip.pty -flash typo.hex; echo \"exit status \$?\""
}

sample_erase() {
    show "lorva_prog -lpc -port chip.pty -quiet -erase -flash $fixture/firmware.elf"
    show "lorva_prog -lpc -port chip.pty -erase"
    show "lorva_prog -lpc -port chip.pty -erase -verbose"
}

sample_write() {
    show "lorva_prog -lpc -port chip.pty -write $fixture/firmware.elf"
}

sample_write_too_long() {
    # -write stages the image at 0x10000000 whatever its length: beyond 380
    # bytes it reaches the boot ROM's RAM, as this sample shows.
    known_anomalies=rom_ram
    show "lorva_prog -lpc -port chip.pty -write $fixture/firmware.hex; echo \"exit status \$?\""
    show "lorva_sim --tell chip.sock isp"
}

sample_read() {
    show "lorva_prog -lpc -port chip.pty -flash $fixture/firmware.bin -addr 0x1000 >/dev/null"
    show "lorva_prog -lpc -port chip.pty -read 4096 32 app.hex"
    show "cat app.hex"
    show "lorva_prog -lpc -port chip.pty -read 0 32 vectors.hex >/dev/null; cat vectors.hex"
}

sample_run_term() {
    # -write copies what it stages to address 0 and erases nothing, so over
    # the code an earlier sample left in flash it programs flash that is not
    # erased.
    known_anomalies=unerased
    show "lorva_prog -lpc -port chip.pty -write $fixture/ram_echo.hex >/dev/null"
    show "printf 'hello\\n' | lorva_prog -lpc -port chip.pty -run 268435456 -term"
    show "printf 'still there?\\n' | lorva_prog -port chip.pty -term"
}

sample_boot() {
    show "lorva_sim --tell chip.sock isp"
    show "lorva_prog -lpc -port chip.pty -flash $fixture/firmware.elf >/dev/null"
    show "lorva_sim --tell chip.sock boot"
    show "printf 'hello\\n' | lorva_prog -port chip.pty -term"
    show "grep -E '^(state|reason|cpu|cpu_start|uart0_baud) ' chip.state"
    show "lorva_sim --tell chip.sock isp"
    show "lorva_prog -lpc -port chip.pty -info | grep '^Part'"
}

sample_no_answer() {
    show "lorva_prog -lpc -port chip.pty -info; echo \"exit status \$?\""
}

sample_errors() {
    show "lorva_prog -info; echo \"exit status \$?\""
    show "lorva_prog -lpc -flahs $fixture/firmware.elf; echo \"exit status \$?\""
    show "lorva_prog -lpc -baud 300 -info; echo \"exit status \$?\""
    show "lorva_prog -lpc -port chip.pty -flash $fixture/firmware.elf -verfy; echo \"exit status \$?\""
    show "lorva_prog -lpc -port chip.pty -flash $fixture/firmware.elf -info; echo \"exit status \$?\""
    show "lorva_prog -lpc -port chip.pty -flash $fixture/firmware.elf -boot; echo \"exit status \$?\""
    show "lorva_prog -lpc -port usb0.pty -run 0x400; echo \"exit status \$?\""
}

# --- regenerate or compare -------------------------------------------------

all_pages=README.md
for page in docs/*.md; do
    [ -e "$page" ] && all_pages="$all_pages $page"
done
pages=${*:-$all_pages}
for page in $pages; do
    [ -f "$page" ] || { echo "readme-samples.sh: no page $page" >&2; exit 2; }
done
option_reference=docs/reference.md
all_names=""
for page in $all_pages; do
    names=$(sed -n 's/^<!-- sample: \([a-z_]*\) -->$/\1/p' "$page")
    for name in $names; do
        command -v "sample_$name" >/dev/null 2>&1 || {
            echo "readme-samples.sh: $page names an unknown sample: $name" >&2
            exit 1
        }
        case " $all_names " in
        *" $name "*)
            echo "readme-samples.sh: the sample $name appears twice (again in $page)" >&2
            exit 1
            ;;
        esac
        all_names="$all_names $name"
    done
done
[ -n "$all_names" ] || { echo "readme-samples.sh: no page has samples" >&2; exit 1; }
trap 'chip_stop; rm -rf "$scratch"' EXIT

# One session of a page: its samples (the names given) in their order, each
# in a shell of its own (its settings stay there) but all in one directory,
# on one chip, into $scratch/NAME.sample. Runs in a subshell of its own.
run_session() {
    session=$1
    shift
    trap 'chip_stop' EXIT
    mkdir -p "$session"
    ln -s "$source_dir/tests" "$session/tests"
    cd "$session"
    chip_start sim.out lorva_sim --fast --flash chip.bin --link chip.pty --control chip.sock \
        --state chip.state || exit 1
    cd "$source_dir"
    for name in "$@"; do
        # A carriage return before a line end shows as nothing on a terminal
        # (the chip ends its lines with one, and some trace lines pass it on).
        {
            echo '```'
            (cd "$session" && before=$(anomaly_count) && "sample_$name" &&
                witness "$name" "$before") >"$scratch/$name.raw" ||
                { echo "readme-samples.sh: the sample $name could not be run" >&2; exit 1; }
            sed 's/\r$//' "$scratch/$name.raw"
            echo '```'
        } >"$scratch/$name.sample" || exit 1
    done
}

# The page's samples, then the page with them in place, in $scratch/new/PAGE.
# A line "<!-- fresh chip -->" starts a new session: the samples after it run
# on a chip of their own, in a directory of their own, beside those before it.
run_page() {
    page=$1
    groups=$(sed -n 's/^<!-- sample: \([a-z_]*\) -->$/\1/p; s/^<!-- fresh chip -->$/|/p' "$page" |
        tr '\n' ' ')
    mkdir -p "$scratch/new/$(dirname "$page")"
    if [ -z "$(echo "$groups" | tr -d ' |')" ]; then
        cp "$page" "$scratch/new/$page"
        return 0
    fi
    sessions=""
    number=0
    for group in $(echo "$groups" | sed 's/ *| */|/g; s/ /,/g; s/|/ /g'); do
        names=$(echo "$group" | tr ',' ' ')
        [ -n "$names" ] || continue
        number=$((number + 1))
        # shellcheck disable=SC2086 # the names are words
        (run_session "$scratch/session/$(basename "$page" .md)-$number" $names) &
        sessions="$sessions $!"
    done
    for session in $sessions; do
        wait "$session" || exit 1
    done
    awk -v dir="$scratch" -v page="$page" '
        /^<!-- sample: [a-z_]+ -->$/ {
            print
            file = dir "/" $3 ".sample"
            while ((getline line < file) > 0) print line
            close(file)
            inside = 1
            next
        }
        /^<!-- \/sample -->$/ { inside = 0 }
        !inside { print }
        END { if (inside) { print page ": a sample has no end line" > "/dev/stderr"; exit 1 } }
    ' "$page" >"$scratch/new/$page"
}

# The figures that differ from run to run.
mask() {
    sed -E '/^(Flashed|Done in) /{s/[0-9]+\.[0-9]+ s/#.## s/; s/\([0-9]+\.[0-9] KB\/s\)/(#.# KB\/s)/}' "$1"
}

status=0
stale=""
for page in $pages; do
    run_page "$page"
    mask "$page" >"$scratch/old"
    mask "$scratch/new/$page" >"$scratch/masked"
    if ! cmp -s "$scratch/old" "$scratch/masked"; then
        stale="$stale $page"
        if [ "$check" = 1 ]; then
            echo "$page: samples are stale (scripts/readme-samples.sh regenerates them):"
            diff -u --label "$page" --label "what the programs print" "$scratch/old" \
                "$scratch/masked" || true
            status=1
        else
            cp "$scratch/new/$page" "$page"
            echo "$page: samples regenerated"
        fi
    fi
done

if [ "$check" = 1 ]; then
    case " $pages " in
    *" $option_reference "*) ;;
    *)
        [ "$status" = 0 ] && echo "samples up to date in $pages"
        exit "$status"
        ;;
    esac
    # Every option word of the usage text, as the reference writes it: `-word`.
    for word in $(lorva_prog -h | sed -n 's/^   *\(-[^ ]*\).*/\1/p; s/^   *-[^ ]*, \(-[^ ,]*\), \(-[^ ,]*\).*/\1 \2/p' | tr -d ,); do
        if ! grep -q -- "\`$word[ \`]" "$option_reference"; then
            echo "$option_reference: the option $word of lorva_prog -h is not described"
            status=1
        fi
    done
    [ "$status" = 0 ] && echo "samples up to date in $pages, every option described"
    exit "$status"
fi
[ -n "$stale" ] || echo "samples up to date in $pages"
