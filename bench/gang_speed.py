#!/usr/bin/env python3
"""What programming many boards at once costs against one board.

Programs the same 32 KB image into one paced simulated LPC1114, then into
eight at once (one lorva_prog run with eight -port options), three times
each, and prints the medians: the wall time of the eight against the one,
and the processor time (user + system, of lorva_prog and the runs it starts)
per board against the single run's.

    bench/gang_speed.py [BUILD_DIR]      (default: build)
"""

import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from simulated_chip import programs, start_sim, stop_sim

BOARDS = 8
RUNS = 3
IMAGE_SIZE = 32 * 1024


def write_image(path):
    data = bytes(random.Random(26).randrange(256) for _ in range(IMAGE_SIZE))
    with open(path, "wb") as file:
        file.write(data)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_run(prog, devices, image):
    """Wall seconds and processor seconds of one lorva_prog run on the devices."""
    command = [prog, "-lpc", "-quiet"]
    for device in devices:
        command += ["-port", device]
    command += ["-flash", image]
    cpu_before = children_cpu()
    start = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    cpu = children_cpu() - cpu_before
    if result.returncode != 0:
        sys.exit(f"lorva_prog failed ({result.returncode}): {result.stderr}")
    return wall, cpu


def measure(prog, sim, folder, image, count):
    """Medians over RUNS runs of wall time and processor time, each on fresh chips."""
    walls, cpus = [], []
    for run in range(RUNS):
        chips = []
        for board in range(count):
            board_folder = os.path.join(folder, f"{count}-{run}-{board}")
            os.makedirs(board_folder)
            chips.append(start_sim(sim, board_folder))
        try:
            wall, cpu = timed_run(prog, [device for _, device in chips], image)
        finally:
            for process, _ in chips:
                stop_sim(process)
        walls.append(wall)
        cpus.append(cpu)
    return statistics.median(walls), statistics.median(cpus)


def main():
    prog, sim = programs(sys.argv)
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "image.bin")
        write_image(image)
        one_wall, one_cpu = measure(prog, sim, folder, image, 1)
        many_wall, many_cpu = measure(prog, sim, folder, image, BOARDS)
    print(f"one board:    {one_wall:.3f} s wall, {one_cpu:.3f} s processor")
    print(f"{BOARDS} boards:     {many_wall:.3f} s wall, {many_cpu:.3f} s processor "
          f"({many_cpu / BOARDS:.3f} s a board)")
    print(f"wall time ratio {many_wall / one_wall:.3f} (goal <= 1.25)")
    print(f"processor time per board against one board {many_cpu / BOARDS / one_cpu:.3f} "
          f"(goal <= 1.2)")


if __name__ == "__main__":
    main()
