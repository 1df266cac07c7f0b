"""What the benchmark scripts share: the built programs, and the simulated
chip that each of them starts, serves and stops."""

import os
import subprocess
import sys


def programs(argv):
    """lorva_prog and lorva_sim in the build folder named by argv[1] (build)."""
    build = argv[1] if len(argv) > 1 else "build"
    prog = os.path.join(build, "programmer", "lorva_prog")
    sim = os.path.join(build, "sim", "lorva_sim")
    for program in (prog, sim):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: build the project first")
    return prog, sim


def start_sim(sim, folder, paced=True, state=None, options=()):
    """Starts lorva_sim with its flash in folder/flash.bin (and options); the
    process and its device."""
    arguments = [sim, "--flash", os.path.join(folder, "flash.bin"), *options]
    if not paced:
        arguments.append("--fast")
    if state is not None:
        arguments += ["--state", state]
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True)
    device = process.stdout.readline().strip()
    if not device:
        sys.exit("lorva_sim named no device")
    return process, device


def stop_sim(process):
    process.terminate()
    process.wait(timeout=30)
