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

and the same start with 32 KB of a real program: the firmware fixture padded
with the code of the Thumb C library that Debian's cross compiler ships
(compiled code, which deflate shrinks), by -flash at 115200 and by -flash
-fast, and with the fixture padded with erased-looking tables (zeros and
repeated strings, which deflate shrinks much more); and a backup of the 32 KB
by -read at 115200 and by -read -fast.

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
# first 4 KB data frame (after the rest of the loader's image, 3.5 KB with its
# inflater).
PAUSE = "pause=200@rx#6000"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures",
                       "firmware", "firmware.bin")


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def timed(prog, device, *words):
    """A run of -flash words[0] words[1:], or of words when they begin with
    an option."""
    if not words[0].startswith("-"):
        words = ("-flash", *words)
    command = [prog, "-lpc", "-port", device, *words]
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


def code_image(folder, size):
    """The firmware fixture padded to size with a real program's code: the
    .text of the C library's objects for the Cortex-M0 that Debian's cross
    compiler ships, one after another as a linker lays out functions."""
    libc = subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m0", "-mthumb",
                           "-print-file-name=libc.a"],
                          stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    objects = os.path.join(folder, "libc")
    os.makedirs(objects, exist_ok=True)
    subprocess.run(["arm-none-eabi-ar", "x", libc], cwd=objects, check=True)
    image = bytearray(open(FIXTURE, "rb").read())
    text = os.path.join(folder, "text.bin")
    for name in sorted(os.listdir(objects)):
        if len(image) >= size:
            break
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text",
                        os.path.join(objects, name), text], check=True, stderr=subprocess.DEVNULL)
        image += open(text, "rb").read()
    return bytes(image[:size])


def table_image(size):
    """The firmware fixture padded to size as a program's tables and strings
    pad it: runs of zeros and repeated lines."""
    image = bytearray(open(FIXTURE, "rb").read())
    line = 0
    while len(image) < size:
        image += b"message %d: a line of text in a table\n" % (line % 50)
        if line % 40 == 0:
            image += bytes(300)
        line += 1
    return bytes(image[:size])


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
        code = os.path.join(folder, "code.bin")
        tables = os.path.join(folder, "tables.bin")
        backup = os.path.join(folder, "backup.hex")
        write(code, code_image(folder, IMAGE_SIZE))
        write(tables, table_image(IMAGE_SIZE))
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
            code_base = session(prog, sim, folder, other_flash, [(code,)])[0]
            code_fast = session(prog, sim, folder, other_flash, [(code, "-fast")])[0]
            tables_fast = session(prog, sim, folder, other_flash, [(tables, "-fast")])[0]
            read_base, read_fast = session(
                prog, sim, folder, other_flash,
                [("-read", "0", str(IMAGE_SIZE), backup), ("-read", "0", str(IMAGE_SIZE), backup,
                                                          "-fast")])
            rounds.append((base, base_verify, fast, again, one, again_verify, one_again, paused,
                           code_base, code_fast, tables_fast, read_base, read_fast))
    (base, base_verify, fast, again, one, again_verify, one_again, paused, code_base, code_fast,
     tables_fast, read_base, read_fast) = (statistics.median(column) for column in zip(*rounds))

    print(f"image: {IMAGE_SIZE} random bytes into a paced LPC1114 holding another program")
    print(f"-flash at 115200                  {base:6.3f} s")
    print(f"-flash -fast at 1000000           {fast:6.3f} s   ratio {fast / base:.3f} (goal <= 0.18)")
    print(f"the same image again              {again:6.3f} s   ratio {again / base:.3f} (goal <= 0.04)")
    print(f"one byte changed                  {one:6.3f} s   ratio {one / base:.3f} (goal <= 0.12)")
    print(f"a 200 ms pause inside a frame     {paused:6.3f} s   adds {paused - fast:.3f} s (goal <= 0.25 s)")
    print(f"-verify added to -fast            {(again_verify - one_again) * 1000:6.0f} ms (goal <= 50 ms)")
    print(f"-verify added to -flash           {base_verify - base:6.3f} s (the read-back at 115200)")
    print("the fixture padded with compiled code (the C library's), the same start:")
    print(f"-flash at 115200                  {code_base:6.3f} s")
    print(f"-flash -fast at 1000000           {code_fast:6.3f} s   ratio {code_fast / code_base:.3f} (goal <= 0.12)")
    print("the fixture padded with tables (zeros, repeated strings):")
    print(f"-flash -fast at 1000000           {tables_fast:6.3f} s   ratio {tables_fast / code_base:.3f}")
    print("a backup of the 32 KB, first 512 bytes included with -fast:")
    print(f"-read at 115200                   {read_base:6.3f} s")
    print(f"-read -fast at 1000000            {read_fast:6.3f} s   ratio {read_fast / read_base:.3f}")


if __name__ == "__main__":
    main()
