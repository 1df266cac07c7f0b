#!/usr/bin/env python3
"""How long lorva_prog takes to find a chip that is still synchronised.

A second run without a reset finds the boot ROM in command mode with echo
off: it does not answer "?", and lorva_prog has to tell that from a chip that
is slow to answer. For each echo form of the simulated chip (lorva_sim --echo
and --lone-lf), with its pacing on at 115200 baud, this runs -info once on
the fresh chip and then RUNS times more on the chip left synchronised, through
a relay that notes when the first "?" and the "J" after the handshake pass on
their way to the chip. It prints, for the fresh chip and for the synchronised
one, the time from the start of lorva_prog to its "J" (the handshake, with the
wait for lines left from an earlier run before it) and the whole run, as the
median of the runs.

    bench/resync_time.py [BUILD_DIR] [RUNS]      (defaults: build, 5)

LORVA_PROG=path/to/lorva_prog measures another build of the programmer
against the same simulated chip (an older one, to compare).
"""

import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

from simulated_chip import programs

BAUD = 115200
FORMS = [
    ("A", ["--echo", "A"]),
    ("B", ["--echo", "B"]),
    ("C", ["--echo", "C"]),
    ("C, lone LF as CR LF", ["--echo", "C", "--lone-lf", "CRLF"]),
    ("C, lone LF as LF LF", ["--echo", "C", "--lone-lf", "LFLF"]),
]


def set_rate(fd):
    attributes = termios.tcgetattr(fd)
    attributes[4] = attributes[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attributes)


def timed_info(prog, chip):
    """One -info through a relay: seconds to the "J" and to the end; None
    when the run fails."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    start = time.monotonic()
    run = subprocess.Popen([prog, "-lpc", "-port", os.ttyname(slave), "-baud", str(BAUD), "-info"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    to_chip = b""
    command_at = None
    while run.poll() is None:
        ready, _, _ = select.select([master, chip], [], [], 0.01)
        for source in ready:
            try:
                data = os.read(source, 4096)
            except OSError:
                continue
            if source == master:
                to_chip += data
                if command_at is None and b"J\r\n" in to_chip:
                    command_at = time.monotonic() - start
                os.write(chip, data)
            else:
                os.write(master, data)
    total = time.monotonic() - start
    os.close(master)
    os.close(slave)
    if run.returncode != 0 or command_at is None:
        return None
    return command_at, total


def measure(prog, sim, options, runs):
    with tempfile.TemporaryDirectory() as folder:
        process = subprocess.Popen([sim, "--flash", os.path.join(folder, "flash.bin")] + options,
                                   stdout=subprocess.PIPE, text=True)
        device = process.stdout.readline().strip()
        chip = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(chip)
        set_rate(chip)
        fresh = timed_info(prog, chip)
        again = [timed_info(prog, chip) for _ in range(runs)] if fresh else []
        os.close(chip)
        process.terminate()
        process.wait(timeout=30)
    if fresh is None or None in again:
        return None
    return fresh, (statistics.median(a[0] for a in again), statistics.median(a[1] for a in again))


def main():
    prog, sim = programs(sys.argv)
    prog = os.environ.get("LORVA_PROG", prog)
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"{prog}, -info at {BAUD} baud, paced chip; seconds, median of {runs} synchronised runs")
    print(f"{'echo form':22} {'fresh: to J':>12} {'whole':>7} {'synchronised: to J':>19} {'whole':>7}")
    for name, options in FORMS:
        figures = measure(prog, sim, options, runs)
        if figures is None:
            print(f"{name:22} {'-info fails':>12}")
            continue
        fresh, again = figures
        print(f"{name:22} {fresh[0]:12.3f} {fresh[1]:7.3f} {again[0]:19.3f} {again[1]:7.3f}")


if __name__ == "__main__":
    main()
