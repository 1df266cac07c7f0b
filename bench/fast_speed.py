#!/usr/bin/env python3
"""What "-flash ... -fast" gains over "-flash": wall times on the paced simulated
LPC1114 (the RAM loader runs on its emulated Cortex-M0), 32 KB of random bytes,
medians of three sessions.

    -flash at 115200 baud over a chip that holds another program (the baseline)
    -flash -fast at its default rate (1 000 000 baud), the same start
    -flash -fast again, the chip holding the image already (only CRCs travel)
    -flash -fast with one byte changed
    -flash -fast -verify again: the time -verify adds (a CRC32 of the range)
    -flash -verify at 115200 again: the time the read-back adds
    -flash -fast with the host's bytes paused for 200 ms inside a data frame

Figures, not a test: a shared machine makes them vary from run to run.

    bench/fast_speed.py [BUILD_DIR]      (default: build)
"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

from simulated_chip import programs, start_sim, stop_sim

IMAGE_SIZE = 32 * 1024
SESSIONS = 3
# The 200 ms pause strikes this byte that the loader receives: inside the
# first 4 KB data frame.
PAUSE = "pause=200@rx#4000"


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def timed(prog, device, image, *options):
    command = [prog, "-lpc", "-port", device, "-flash", image, *options]
    start = time.monotonic()
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    if run.returncode != 0:
        sys.exit("a run failed: " + " ".join(command) + "\n" + run.stdout + run.stderr)
    return wall


def session(prog, sim, folder, start_flash, runs, options=()):
    """Starts the paced chip with start_flash, times each run, stops it."""
    write(os.path.join(folder, "flash.bin"), start_flash)
    process, device = start_sim(sim, folder, paced=True, options=options)
    try:
        return [timed(prog, device, *run) for run in runs]
    finally:
        stop_sim(process)


def main():
    prog, sim = programs(sys.argv)
    generator = random.Random(1)
    other = bytes(generator.randrange(256) for _ in range(IMAGE_SIZE))
    data = bytes(generator.randrange(256) for _ in range(IMAGE_SIZE))
    changed = bytearray(data)
    changed[0x5123] ^= 0x01

    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "image.bin")
        one_byte = os.path.join(folder, "changed.bin")
        write(image, data)
        write(one_byte, bytes(changed))
        # The other program, as -flash leaves it (its checksum word set).
        write(os.path.join(folder, "other.bin"), other)
        session(prog, sim, folder, b"\xff" * IMAGE_SIZE, [(os.path.join(folder, "other.bin"), "-fast")])
        other_flash = open(os.path.join(folder, "flash.bin"), "rb").read()
        rounds = []
        for _ in range(SESSIONS):
            base, base_verify = session(prog, sim, folder, other_flash,
                                        [(image,), (image, "-verify")])
            fast, again, one, again_verify = session(
                prog, sim, folder, other_flash,
                [(image, "-fast"), (image, "-fast"), (one_byte, "-fast"),
                 (one_byte, "-fast", "-verify")])
            one_again = session(prog, sim, folder, open(os.path.join(folder, "flash.bin"), "rb").read(),
                                [(one_byte, "-fast")])[0]
            paused = session(prog, sim, folder, other_flash, [(image, "-fast")],
                             ("--fault", PAUSE))[0]
            rounds.append((base, base_verify, fast, again, one, again_verify, one_again, paused))
    base, base_verify, fast, again, one, again_verify, one_again, paused = (
        statistics.median(column) for column in zip(*rounds))

    print(f"image: {IMAGE_SIZE} random bytes into a paced LPC1114 holding another program")
    print(f"-flash at 115200                  {base:6.3f} s")
    print(f"-flash -fast at 1000000           {fast:6.3f} s   ratio {fast / base:.3f} (goal <= 0.18)")
    print(f"the same image again              {again:6.3f} s   ratio {again / base:.3f} (goal <= 0.04)")
    print(f"one byte changed                  {one:6.3f} s   ratio {one / base:.3f} (goal <= 0.12)")
    print(f"a 200 ms pause inside a frame     {paused:6.3f} s   adds {paused - fast:.3f} s (goal <= 0.25 s)")
    print(f"-verify added to -fast            {(again_verify - one_again) * 1000:6.0f} ms (goal <= 50 ms)")
    print(f"-verify added to -flash           {base_verify - base:6.3f} s (the read-back at 115200)")


if __name__ == "__main__":
    main()
