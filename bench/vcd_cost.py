#!/usr/bin/env python3
"""What --vcd costs, counted in user-space instructions (perf stat), on a
start-up of both runners: the run without a dump, the run with a dump of the
whole start-up, and the dump's size. With --base DIR (a host build without
the wire taps) it also compares the runs without a dump, which is what the
taps cost while --vcd is off.

usage: bench/vcd_cost.py [--ms N] [--build DIR] [--base DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def instructions(args):
    """User-space instructions of one run."""
    p = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u", "--"] + args,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.exit(f"{' '.join(args)}: exit {p.returncode}\n{p.stderr}")
    for line in p.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("instructions"):
            return int(fields[0])
    sys.exit("perf stat gave no instruction count:\n" + p.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ms", type=int, default=3000, help="virtual run time (default: a start-up)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    ap.add_argument("--base", help="host build to compare the runs without a dump against")
    a = ap.parse_args()
    image = os.path.join(ROOT, "build", "chip", "wavegen.elf")
    with tempfile.TemporaryDirectory() as tmp:
        vcd = os.path.join(tmp, "run.vcd")
        print(f"{'runner':12} {'no dump':>16} {'--vcd':>16} {'ratio':>7} {'dump MB':>8}  {'base':>16} {'off/base':>8}")
        for runner in ("wavegen-sim", "wavegen-emu"):
            extra = ["--image", image] if runner == "wavegen-emu" else []
            cmd = [os.path.join(a.build, runner), "--ms", str(a.ms)] + extra
            off = instructions(cmd)
            on = instructions(cmd + ["--vcd", vcd])
            size = os.path.getsize(vcd) / 1e6
            line = f"{runner:12} {off:16,} {on:16,} {on / off:7.3f} {size:8.1f}"
            if a.base:
                base = instructions([os.path.join(a.base, runner), "--ms", str(a.ms)] + extra)
                line += f"  {base:16,} {off / base:8.4f}"
            print(line)


if __name__ == "__main__":
    main()
