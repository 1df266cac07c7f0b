# Shell functions for the scripts here that run the simulated chip: sourced,
# not run.

chip_pid=""

# chip_start OUTPUT PROGRAM [OPTIONS...]: starts the simulated chip PROGRAM in
# the background with its standard output in the file OUTPUT, and waits until
# it names its device there (its device and link are up then). Returns 1 with
# a message when it ends or stays silent instead.
chip_start() {
    chip_output=$1
    shift
    rm -f "$chip_output"
    "$@" >"$chip_output" &
    chip_pid=$!
    chip_tries=0
    until [ -s "$chip_output" ]; do
        if ! kill -0 "$chip_pid" 2>/dev/null || [ "$chip_tries" -ge 100 ]; then
            echo "$(basename "$0"): the simulated chip did not start" >&2
            chip_stop
            return 1
        fi
        chip_tries=$((chip_tries + 1))
        sleep 0.1
    done
}

# chip_stop: stops the simulated chip, if one runs, and waits for its end (it
# saves its flash file and removes its link on the way out).
chip_stop() {
    if [ -n "$chip_pid" ]; then
        kill "$chip_pid" 2>/dev/null || true
        wait "$chip_pid" 2>/dev/null || true
        chip_pid=""
    fi
}
