#!/usr/bin/env python3
"""What --vcd costs on a start-up of both runners: the run without a dump,
the run with a dump of the whole start-up, and the dump's size. Counted in
user-space instructions (perf stat) where the machine lets perf count them,
else as the median CPU time (user + system) of alternated runs. With
--base DIR (a host build without the wire taps) it also compares the runs
without a dump, which is what the taps cost while --vcd is off.

usage: bench/vcd_cost.py [--ms N] [--reps N] [--build DIR] [--base DIR]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def instructions(args):
    """User-space instructions of one run, or None where perf cannot count."""
    try:
        p = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u", "--"] + args,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except FileNotFoundError:
        return None
    if p.returncode != 0:
        sys.exit(f"{' '.join(args)}: exit {p.returncode}\n{p.stderr}")
    for line in p.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].isdigit():
            return int(fields[0])
    return None


def cpu_seconds(args):
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(args)}: exit {os.waitstatus_to_exitcode(status)}")
    return ru.ru_utime + ru.ru_stime


def measure(cmds, reps):
    """One figure per command: instructions, else median CPU seconds of
    alternated runs."""
    counts = [instructions(c) for c in cmds]
    if all(n is not None for n in counts):
        return counts, "instructions"
    times = [[] for _ in cmds]
    for _ in range(reps):
        for i, c in enumerate(cmds):
            times[i].append(cpu_seconds(c))
    return [statistics.median(t) for t in times], "CPU s (median)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ms", type=int, default=3000, help="virtual run time (default: a start-up)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    ap.add_argument("--base", help="host build to compare the runs without a dump against")
    ap.add_argument("--reps", type=int, default=7, help="runs of each command when timing")
    a = ap.parse_args()
    print(f"vcd_cost: {a.ms} ms on each runner without and with --vcd ({a.reps} runs each when timed)",
          file=sys.stderr, flush=True)
    image = os.path.join(ROOT, "build", "chip", "wavegen.elf")
    with tempfile.TemporaryDirectory() as tmp:
        vcd = os.path.join(tmp, "run.vcd")
        for runner in ("wavegen-sim", "wavegen-emu"):
            extra = ["--image", image] if runner == "wavegen-emu" else []
            cmd = [os.path.join(a.build, runner), "--ms", str(a.ms)] + extra
            cmds = [cmd, cmd + ["--vcd", vcd]]
            if a.base:
                cmds.append([os.path.join(a.base, runner), "--ms", str(a.ms)] + extra)
            figures, unit = measure(cmds, a.reps)
            size = os.path.getsize(vcd) / 1e6
            line = (f"{runner}: {unit}: no dump {figures[0]:.4g}, --vcd {figures[1]:.4g} "
                    f"(x{figures[1] / figures[0]:.3f}, {size:.1f} MB)")
            if a.base:
                line += f"; taps off against no taps x{figures[0] / figures[2]:.4f}"
            print(line)


if __name__ == "__main__":
    main()
