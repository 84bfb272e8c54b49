#!/usr/bin/env python3
"""What a debugger costs the emulated run: the same run of the real image
plain, under --gdb with gdb-multiarch continuing to the end, with breakpoints
that never hit (a code hook on their address only), and with a watchpoint (a
hook on every instruction while it is set). CPU time of wavegen-emu (user +
system), median of alternated runs, as a ratio to the plain run; the run's
core cycles (--profile) must be the same in every case.

usage: bench/gdb_cost.py [--reps N] [--ms MS] [--build DIR]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ELF = os.path.join(ROOT, "build", "chip", "wavegen.elf")

CASES = [
    ("plain", None),
    ("--gdb, continue", "continue\n"),
    ("--gdb, 2 breakpoints", "break Error_Handler\nhbreak HardFault_Handler\ncontinue\n"),
    ("--gdb, 1 watchpoint", "watch atcworkflag\ncontinue\n"),
]


def run(emu, ms, script):
    """CPU seconds of wavegen-emu and its run's cycle count."""
    args = [emu, "--image", ELF, "--ms", str(ms), "--profile"]
    if script is None:
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        out = p.stderr.read()  # --profile's table
    else:
        p = subprocess.Popen(args + ["--gdb", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = re.search(r"localhost:(\d+)", p.stderr.readline()).group(1)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "session.gdb")
            with open(path, "w") as f:
                f.write(f"set pagination off\nset confirm off\ntarget remote localhost:{port}\n{script}")
            subprocess.run(["gdb-multiarch", "-batch", "-nx", "-x", path, ELF],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        out = p.stderr.read()
    _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(args)}: exit {os.waitstatus_to_exitcode(status)}")
    cycles = re.search(r"^run\s+([\d,]+) cycles", out, re.M).group(1)
    return ru.ru_utime + ru.ru_stime, cycles


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--ms", type=int, default=6000)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    a = ap.parse_args()
    print(f"gdb_cost: {a.reps} rounds of {len(CASES)} runs of {a.ms} ms of the image, with and without gdb",
          file=sys.stderr, flush=True)
    emu = os.path.join(a.build, "wavegen-emu")
    times = {name: [] for name, _ in CASES}
    cycles = {}
    for _ in range(a.reps):
        for name, script in CASES:
            t, c = run(emu, a.ms, script)
            times[name].append(t)
            cycles.setdefault(name, set()).add(c)
    base = statistics.median(times["plain"])
    print(f"{a.ms} ms of the real image, median of {a.reps} alternated runs")
    print(f"{'case':24} {'cpu s':>7} {'ratio':>6}  core cycles")
    same = True
    for name, _ in CASES:
        m = statistics.median(times[name])
        c = ", ".join(sorted(cycles[name]))
        same = same and cycles[name] == cycles["plain"]
        print(f"{name:24} {m:7.2f} {m / base:6.2f}  {c}")
    print("core cycles: the same in every case" if same else "core cycles DIFFER")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
