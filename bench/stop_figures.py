#!/usr/bin/env python3
"""How long a stopped or killed run costs, against the paced simulated chip.

For each rate, "-flash" of an 8 KB image (two transfers of 4 KB) is stopped
with SIGTERM in the middle of its first "W": at the moment the chip's state
file shows the transfer, and half-way through it. The figure is the time from
the signal to the end of the program, which takes the rest of the transfer
(filler) to its end first; the run must end by the signal and leave the chip
out of the transfer.

Then a run is killed (SIGKILL) in the middle of a "W", and the next run's
"-info" times the handshake that ends the transfer with filler; and "-info"
on a port where nothing answers shows what the search for such a transfer
costs a failing run.

    bench/stop_figures.py [BUILD_DIR]      (default: build)
"""

import os
import random
import signal
import subprocess
import sys
import tempfile
import time

from simulated_chip import programs, start_sim, stop_sim

RATES = (115200, 9600)
IMAGE_SIZE = 8192
TRANSFER = 4096
LINE_BYTES_ON_WIRE = 63  # a data line of 45 bytes, with its line end
LINE_BYTES = 45


def wait_for_state(state, line, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(state) as text:
                if "\n" + line + "\n" in "\n" + text.read():
                    return True
        except OSError:
            pass
        time.sleep(0.001)
    return False


def write_hex(path, data):
    with open(path, "w") as out:
        for address in range(0, len(data), 16):
            chunk = data[address:address + 16]
            record = bytes([len(chunk), address >> 8, address & 0xFF, 0]) + chunk
            out.write(":" + record.hex().upper() + "%02X\n" % (-sum(record) & 0xFF))
        out.write(":00000001FF\n")


def prog_command(prog, device, rate, words):
    return [prog, "-lpc", "-port", device, "-baud", str(rate)] + words


def stop_in_write(prog, device, state, rate, image, delay, number):
    """Seconds from the signal to the end of the run, and the run's end."""
    run = subprocess.Popen(prog_command(prog, device, rate, ["-flash", image]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if not wait_for_state(state, "transfer write"):
        sys.exit("the chip never started the transfer")
    time.sleep(delay)
    sent = time.monotonic()
    run.send_signal(number)
    errors = run.communicate(timeout=120)[1]
    return time.monotonic() - sent, run.returncode, errors


def timed(command):
    start = time.monotonic()
    run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return time.monotonic() - start, run.returncode, run.stderr


def main():
    prog, sim = programs(sys.argv)

    print(f"{'rate':>7}  {'what':<44} {'seconds':>8}  outcome")
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "image.hex")
        generator = random.Random(1)
        write_hex(image, bytes(generator.randrange(255) for _ in range(IMAGE_SIZE)))
        for rate in RATES:
            state = os.path.join(folder, "state.txt")
            process, device = start_sim(sim, folder, state=state)
            transfer_seconds = TRANSFER / LINE_BYTES * LINE_BYTES_ON_WIRE * 10 / rate
            for share in (0.0, 0.5):
                seconds, status, errors = stop_in_write(prog, device, state, rate, image,
                                                        share * transfer_seconds, signal.SIGTERM)
                clean = wait_for_state(state, "transfer none", 1.0)
                outcome = (f"ended by SIGTERM, chip {'out of' if clean else 'STILL IN'} the "
                           f"transfer" if status == -signal.SIGTERM else f"status {status}")
                print(f"{rate:>7}  {f'SIGTERM {share * 100:.0f} % into a W of 4 KB':<44} "
                      f"{seconds:8.2f}  {outcome}")

            run = subprocess.Popen(prog_command(prog, device, rate, ["-flash", image]),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for_state(state, "transfer write")
            time.sleep(transfer_seconds / 4)
            run.kill()
            run.wait()
            seconds, status, errors = timed(prog_command(prog, device, rate, ["-info"]))
            recovered = "An earlier run left the chip in the middle of a transfer" in errors
            outcome = "ended the transfer, status 0" if status == 0 and recovered else \
                f"status {status}"
            print(f"{rate:>7}  {'-info after a run killed in a W (SIGKILL)':<44} {seconds:8.2f}  "
                  f"{outcome}")
            seconds, status, _ = timed(prog_command(prog, device, rate, ["-info"]))
            print(f"{rate:>7}  {'-info on a chip in command mode':<44} {seconds:8.2f}  "
                  f"status {status}")
            stop_sim(process)

            # Nothing answers: a pseudo-terminal that nobody serves.
            master, slave = os.openpty()
            seconds, status, _ = timed(prog_command(prog, os.ttyname(slave), rate, ["-info"]))
            os.close(master)
            os.close(slave)
            print(f"{rate:>7}  {'-info where nothing answers':<44} {seconds:8.2f}  "
                  f"status {status}")


if __name__ == "__main__":
    main()
