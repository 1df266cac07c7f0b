#!/usr/bin/env python3
"""What "-flash ... -fast" gains over "-flash": wall times on the paced simulated
LPC1114 (the RAM loader runs on its emulated Cortex-M0), 32 KB of random bytes.

    -flash at 115200 baud over a chip that holds another program (the baseline)
    -flash -fast at 500000 baud, the same start
    -flash -fast again, the chip holding the image already (only CRCs travel)
    -flash -fast with one byte changed
    -flash -fast -verify again: the time -verify adds (a CRC32 of the range)
    -flash -verify at 115200 again: the time the read-back adds

Figures, not a test: a shared machine makes them vary from run to run.

    bench/fast_speed.py [BUILD_DIR]      (default: build)
"""

import os
import random
import subprocess
import sys
import tempfile
import time

from simulated_chip import programs, start_sim, stop_sim

IMAGE_SIZE = 32 * 1024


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


def session(prog, sim, folder, start_flash, runs):
    """Starts the paced chip with start_flash, times each run, stops it."""
    write(os.path.join(folder, "flash.bin"), start_flash)
    process, device = start_sim(sim, folder, paced=True)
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
        base, base_verify = session(prog, sim, folder, other_flash,
                                    [(image,), (image, "-verify")])
        fast, again, one, again_verify = session(
            prog, sim, folder, other_flash,
            [(image, "-fast"), (image, "-fast"), (one_byte, "-fast"), (one_byte, "-fast", "-verify")])
        one_again = session(prog, sim, folder, open(os.path.join(folder, "flash.bin"), "rb").read(),
                            [(one_byte, "-fast")])[0]

    print(f"image: {IMAGE_SIZE} random bytes into a paced LPC1114 holding another program")
    print(f"-flash at 115200                  {base:6.3f} s")
    print(f"-flash -fast at 500000            {fast:6.3f} s   ratio {fast / base:.3f} (goal <= 0.35)")
    print(f"the same image again              {again:6.3f} s   ratio {again / base:.3f} (goal <= 0.10)")
    print(f"one byte changed                  {one:6.3f} s   ratio {one / base:.3f} (goal <= 0.15)")
    print(f"-verify added to -fast            {(again_verify - one_again) * 1000:6.0f} ms (goal <= 50 ms)")
    print(f"-verify added to -flash           {base_verify - base:6.3f} s (the read-back at 115200)")


if __name__ == "__main__":
    main()
