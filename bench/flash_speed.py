#!/usr/bin/env python3
"""How close "-flash" comes to the speed of the wire.

Programs a 32 KB image into the simulated LPC1114 at 115200 baud with the
simulated chip's pacing on (a UART at N baud moves N/10 bytes a second, an
erase command takes 100 ms for one sector or a run of them, programming 1 ms
per 256 bytes) and compares the wall time with the limit that the wire and
the chip set: every byte that crosses the wire, in either direction, at 11520
bytes a second, plus the chip's erase and programming times.

The bytes on the wire are counted in a first run against the unpaced chip,
through a relay that passes them on unchanged; the timed run then talks to
the paced chip directly.

    bench/flash_speed.py [BUILD_DIR]      (default: build)
"""

import os
import pty
import random
import select
import subprocess
import sys
import tempfile
import time
import tty

from simulated_chip import programs, start_sim, stop_sim

BAUD = 115200
BYTES_PER_SECOND = BAUD / 10
IMAGE_SIZE = 32 * 1024
SECTOR_SIZE = 4096
ERASE_SECONDS_PER_COMMAND = 0.100
# -flash erases sector 0 with a command of its own, then sectors 1 to 7 with one.
ERASE_COMMANDS = 2
PROGRAM_SECONDS_PER_256 = 0.001


def flash_command(prog, device, image):
    return [prog, "-lpc", "-port", device, "-baud", str(BAUD), "-flash", image]


def count_wire_bytes(prog, sim, folder, image):
    """Runs -flash through a counting relay to the unpaced chip."""
    process, chip_device = start_sim(sim, folder, paced=False)
    chip = os.open(chip_device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(chip)
    master, slave = pty.openpty()
    tty.setraw(slave)
    run = subprocess.Popen(flash_command(prog, os.ttyname(slave), image),
                           stdout=subprocess.DEVNULL)
    counts = {"to chip": 0, "from chip": 0}
    while run.poll() is None:
        ready, _, _ = select.select([master, chip], [], [], 0.05)
        for source in ready:
            try:
                data = os.read(source, 4096)
            except OSError:
                continue
            target, direction = (chip, "to chip") if source == master else (master, "from chip")
            counts[direction] += len(data)
            os.write(target, data)
    if run.returncode != 0:
        sys.exit("the counting run of -flash failed")
    os.close(chip)
    os.close(master)
    os.close(slave)
    stop_sim(process)
    return counts


def timed_run(prog, sim, folder, image):
    process, device = start_sim(sim, folder, paced=True)
    start = time.monotonic()
    run = subprocess.run(flash_command(prog, device, image), stdout=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    stop_sim(process)
    if run.returncode != 0:
        sys.exit("the timed run of -flash failed:\n" + run.stdout)
    return wall, run.stdout


def main():
    prog, sim = programs(sys.argv)

    with tempfile.TemporaryDirectory() as folder:
        # Code-like bytes with no block of 0xFF, so that every block is sent.
        generator = random.Random(1)
        image = os.path.join(folder, "image.bin")
        with open(image, "wb") as out:
            out.write(bytes(generator.randrange(255) for _ in range(IMAGE_SIZE)))

        counts = count_wire_bytes(prog, sim, folder, image)
        os.remove(os.path.join(folder, "flash.bin"))
        wall, report = timed_run(prog, sim, folder, image)

    wire = counts["to chip"] + counts["from chip"]
    sectors = IMAGE_SIZE // SECTOR_SIZE
    chip_seconds = (ERASE_COMMANDS * ERASE_SECONDS_PER_COMMAND +
                    IMAGE_SIZE / 256 * PROGRAM_SECONDS_PER_256)
    limit = wire / BYTES_PER_SECOND + chip_seconds
    print(report.split("\n\n", 3)[-1].rstrip())
    print()
    print(f"image                 {IMAGE_SIZE} bytes, {sectors} sectors, {BAUD} baud, paced")
    print(f"bytes on the wire     {wire} ({counts['to chip']} to the chip, "
          f"{counts['from chip']} from it)")
    print(f"wire time             {wire / BYTES_PER_SECOND:.3f} s at {BYTES_PER_SECOND:.0f} bytes/s")
    print(f"erase and programming {chip_seconds:.3f} s")
    print(f"limit                 {limit:.3f} s")
    print(f"wall time             {wall:.3f} s")
    print(f"ratio                 {wall / limit:.3f} (target: at most 1.100)")


if __name__ == "__main__":
    main()
