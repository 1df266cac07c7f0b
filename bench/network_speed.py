#!/usr/bin/env python3
"""What a board on the network costs: -flash and -flash -fast of 32 KB into the
paced simulated LPC1114, on its pseudo-terminal and through ser2net on
loopback (RFC 2217 and raw mode), and through a proxy that delays every
chunk by 10 ms each way. Medians of 3 runs, each into erased flash.

    bench/network_speed.py [BUILD_DIR]      (default: build)

ser2net must be installed (scripts/deps.sh installs it). It runs with the
test tools' modem bridge preloaded, unwired: a pseudo-terminal has no DTR and
RTS, and ser2net leaves the RFC 2217 requests for them unanswered, which a
real adapter answers at once.
"""

import asyncio
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from simulated_chip import programs, start_sim, stop_sim

IMAGE_SIZE = 32 * 1024
RUNS = 3
DELAY_S = 0.010
BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
# ser2net's connection options, such as "chardelay: false" (LORVA_SER2NET_OPTIONS).
OPTIONS = os.environ.get("LORVA_SER2NET_OPTIONS", "")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    with open("/proc/net/tcp") as table:
        return any(line.split()[1] == f"0100007F:{port:04X}" and line.split()[3] == "0A"
                   for line in table.readlines()[1:])


def start_ser2net(folder, device):
    rfc, raw = free_port(), free_port()
    config = os.path.join(folder, "ser2net.yaml")
    with open(config, "w") as out:
        for name, accepter, port in (("rfc", "telnet(rfc2217),tcp", rfc), ("raw", "tcp", raw)):
            out.write(f"connection: &{name}\n"
                      f"  accepter: {accepter},127.0.0.1,{port}\n"
                      f"  connector: serialdev,{os.path.realpath(device)},115200n81,local\n")
            if OPTIONS:
                out.write("  options:\n" + "".join(f"    {option.strip()}\n"
                                                    for option in OPTIONS.split(",")))
    bridge = os.path.join(BUILD, "tests", "tools", "liblorva_modem_bridge.so")
    if not os.path.exists(bridge):
        sys.exit(f"{bridge} is missing: build the project with its tests first")
    environment = dict(os.environ, LD_PRELOAD=bridge, LORVA_MODEM_BRIDGE="unwired")
    process = subprocess.Popen(["ser2net", "-n", "-d", "-c", config], env=environment,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if listening(rfc) and listening(raw):
            return process, rfc, raw
        time.sleep(0.01)
    process.kill()
    sys.exit("ser2net does not listen")


class delaying_proxy:
    """Passes TCP on from a port of its own to target, each chunk DELAY_S late
    in either direction, in order."""

    def __init__(self, target_port):
        self.port = free_port()
        self.target_port = target_port
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self.serve, args=(ready,), daemon=True).start()
        ready.wait()

    def serve(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(
            asyncio.start_server(self.client, "127.0.0.1", self.port))
        ready.set()
        self.loop.run_until_complete(server.serve_forever())

    async def client(self, reader, writer):
        target_reader, target_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        await asyncio.gather(self.pipe(reader, target_writer), self.pipe(target_reader, writer))

    async def pipe(self, reader, writer):
        queue = asyncio.Queue()

        async def send():
            while True:
                due, data = await queue.get()
                if data is None:
                    writer.close()
                    return
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                writer.write(data)
                await writer.drain()

        sender = asyncio.ensure_future(send())
        while True:
            data = await reader.read(65536)
            queue.put_nowait((time.monotonic() + DELAY_S, data if data else None))
            if not data:
                break
        await sender


def timed(prog, sim, image, kind, fast, delayed):
    with tempfile.TemporaryDirectory() as folder:
        process, device = start_sim(sim, folder, paced=True)
        server = None
        try:
            port = device
            if kind != "pty":
                server, rfc, raw = start_ser2net(folder, device)
                target = rfc if kind == "rfc2217" else raw
                if delayed:
                    target = delaying_proxy(target).port
                port = f"{'rfc2217' if kind == 'rfc2217' else 'socket'}://127.0.0.1:{target}"
            command = [prog, "-lpc", "-port", port, "-flash", image] + (["-fast"] if fast else [])
            start = time.monotonic()
            run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            wall = time.monotonic() - start
            if run.returncode != 0:
                sys.exit(f"{' '.join(command)} failed:\n{run.stdout}")
            return wall
        finally:
            if server is not None:
                server.kill()
                server.wait()
            stop_sim(process)


def median(prog, sim, image, kind, fast, delayed=False):
    return statistics.median(timed(prog, sim, image, kind, fast, delayed) for _ in range(RUNS))


def main():
    prog, sim = programs(sys.argv)
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "image.bin")
        with open(image, "wb") as out:
            out.write(random.Random(25).randbytes(IMAGE_SIZE))
        rows = []
        for fast in (False, True):
            name = "-flash -fast" if fast else "-flash"
            local = median(prog, sim, image, "pty", fast)
            rows.append((f"{name}, local pty", local, None))
            kinds = ("rfc2217",) if fast else ("rfc2217", "socket")
            for kind in kinds:
                through = median(prog, sim, image, kind, fast)
                rows.append((f"{name}, {kind} on loopback", through, through / local))
            delayed = median(prog, sim, image, "rfc2217", fast, delayed=True)
            loopback = rows[-len(kinds)][1]
            rows.append((f"{name}, rfc2217 + 10 ms each way", delayed, delayed / loopback))
    print(f"32 KB into the paced simulated LPC1114, medians of {RUNS}")
    for name, seconds, ratio in rows:
        against = ""
        if ratio is not None:
            against = (f"   x {ratio:.3f} of the rfc2217 loopback run" if "10 ms" in name
                       else f"   x {ratio:.3f} of the local run")
        print(f"{name:40s} {seconds:7.3f} s{against}")


if __name__ == "__main__":
    main()
