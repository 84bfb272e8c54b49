#!/usr/bin/env python3
"""What the front-panel window costs, and how well paced runs keep time, on
both runners, headless (SDL's offscreen driver unless SDL_VIDEODRIVER says).

Unpaced (--speed max): the same run with and without --window, alternated,
repeated; the ratio of the medians of their CPU time (user + system) and of
their wall time, and, within each windowed run, the share of its wall time
spent on input and drawing (--window-stats; not blurred by the machine's other
load as two runs are). Paced: the wall time of a run of V virtual seconds at
--speed S against V / S.

usage: bench/window_cost.py [--reps N] [--build DIR]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIMIT = 1.20  # the window may cost at most 20 % over the run without it

# Runner -> virtual run length (ms) of the unpaced comparison: a few wall seconds each.
UNPACED = {"wavegen-sim": 60000, "wavegen-emu": 10000}
# Paced runs: (speed, virtual ms).
PACED = [(1.0, 4000), (2.0, 6000)]


def run(args):
    """CPU seconds (user + system), wall seconds and stderr of one run."""
    t0 = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read().decode()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{' '.join(args)}: exit {p.returncode}: {err.strip()}")
    return ru.ru_utime + ru.ru_stime, wall, err


def share(err):
    m = re.search(r"window: (\d+) frames in ([\d.]+) s, input and drawing ([\d.]+) s", err)
    if not m:
        sys.exit(f"no --window-stats line in: {err.strip()}")
    return int(m.group(1)), float(m.group(3)) / float(m.group(2))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    a = ap.parse_args()
    print(f"window_cost: {a.reps} unpaced runs with and without --window on each runner, then paced runs",
          file=sys.stderr, flush=True)
    os.environ.setdefault("SDL_VIDEODRIVER", "offscreen")

    print(f"unpaced (--speed max), median of {a.reps} alternated runs; limit {LIMIT:.2f}")
    print(f"{'runner':12} {'virtual':>8} {'cpu plain':>10} {'cpu window':>11} {'ratio':>6}"
          f" {'wall plain':>11} {'wall window':>12} {'ratio':>6} {'frames':>7} {'in-run share':>13}")
    worst = 0.0
    for prog, ms in UNPACED.items():
        exe = os.path.join(a.build, prog)
        base = [exe, "--speed", "max", "--ms", str(ms)]
        plain, window = [], []
        for _ in range(a.reps):
            plain.append(run(base))
            window.append(run(base + ["--window", "--window-stats"]))
        cp, cw = statistics.median(r[0] for r in plain), statistics.median(r[0] for r in window)
        wp, ww = statistics.median(r[1] for r in plain), statistics.median(r[1] for r in window)
        shares = [share(r[2]) for r in window]
        frames = statistics.median(f for f, _ in shares)
        inrun = statistics.median(x for _, x in shares)
        worst = max(worst, cw / cp, 1 / (1 - inrun))
        print(f"{prog:12} {ms / 1000:7.0f}s {cp:9.2f}s {cw:10.2f}s {cw / cp:6.3f}"
              f" {wp:10.2f}s {ww:11.2f}s {ww / wp:6.3f} {frames:7.0f} {100 * inrun:12.1f}%")

    print("\npaced (--window --speed S): wall time against virtual time / S")
    print(f"{'runner':12} {'speed':>6} {'virtual':>8} {'wall':>7} {'wall/(virtual/S)':>17}")
    for prog in UNPACED:
        exe = os.path.join(a.build, prog)
        for speed, ms in PACED:
            _, wall, _ = run([exe, "--window", "--speed", f"{speed:g}", "--ms", str(ms)])
            print(f"{prog:12} {speed:6g} {ms / 1000:7.1f}s {wall:6.2f}s {wall / (ms / 1000 / speed):17.3f}")
    print(f"\nworst cost ratio {worst:.3f} ({'within' if worst <= LIMIT else 'OVER'} the limit {LIMIT:.2f};"
          " an in-run share s counts as 1 / (1 - s))")
    return 0 if worst <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
