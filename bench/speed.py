#!/usr/bin/env python3
"""Wall-clock speed of both runners on the idle, waveform-page held-key and
PWM-page held-key scenarios, as multiples of real time, measured in one run.

usage: bench/speed.py [--runs N] [--emu PATH] [--sim PATH] [--image PATH] [--no-fast-forward]
                      [--engine own|unicorn] [--with-unicorn] [--old-emu PATH --old-sim PATH]

Each scenario runs N times on each runner (alternating); the best run counts,
as the one least disturbed by other load on the machine. The load average is
printed with the figures: on a shared machine they are lower bounds. Beside
the wall-clock speed each runner's speed by CPU time (user + system of its
process) is given: less disturbed by other load, the better figure to compare
two builds with on a busy machine. With --with-unicorn the emulated run is
also measured on Unicorn (`--engine unicorn`), alternating with the others,
so that the two engines are compared in one run. --no-fast-forward runs both
runners without their fast paths. With --old-emu and --old-sim, runners of
another build (a copy kept aside) run alternating with these, and the table
gives each runner's old speed by CPU and the ratio new/old.
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name -> key script; each holds about 30 s of virtual time after start-up.
SCENARIOS = {
    "idle": "wait 33500\n",
    "waveform page, up held": "wait 3500\ntap next\nhold up 30000\n",
    "PWM page, up held": "wait 3500\ntap page\nwait 600\nhold next 200\nhold up 30000\n",
}


def cpu_of_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run(cmd):
    c0 = cpu_of_children()
    t0 = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    cpu = cpu_of_children() - c0
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)}: exit {p.returncode}: {p.stderr.strip()}")
    return wall, cpu, p.stdout + p.stderr  # the state, then --profile's table


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--emu", default=os.path.join(ROOT, "build/host/wavegen-emu"))
    ap.add_argument("--sim", default=os.path.join(ROOT, "build/host/wavegen-sim"))
    ap.add_argument("--image", default=None)
    ap.add_argument("--no-fast-forward", action="store_true")
    ap.add_argument("--engine", choices=("own", "unicorn"), default=None)
    ap.add_argument("--with-unicorn", action="store_true")
    ap.add_argument("--old-emu", default=None)
    ap.add_argument("--old-sim", default=None)
    a = ap.parse_args()
    print(f"speed: {a.runs} runs of {len(SCENARIOS)} scenarios of about 34 s on each runner, alternating"
          + (" (with Unicorn)" if a.with_unicorn else ""), file=sys.stderr, flush=True)

    rows = []
    with tempfile.TemporaryDirectory() as d:
        for name, keys in SCENARIOS.items():
            path = os.path.join(d, "keys")
            with open(path, "w") as f:
                f.write(keys)
            emu = [a.emu, "--keys", path, "--state", "--profile"]
            if a.image:
                emu += ["--image", a.image]
            if a.no_fast_forward:
                emu.append("--no-fast-forward")
            uni = emu + ["--engine", "unicorn"]
            if a.engine:  # left out by default, so that runners from before the option still run
                emu += ["--engine", a.engine]
            sim = [a.sim, "--keys", path, "--state"]
            if a.no_fast_forward:
                sim.append("--no-fast-forward")
            runners = [("emu", emu), ("sim", sim)] + ([("uni", uni)] if a.with_unicorn else [])
            if a.old_emu and a.old_sim:
                runners = [("emu_old", [a.old_emu] + emu[1:]), ("emu", emu), ("sim_old", [a.old_sim] + sim[1:]),
                           ("sim", sim)] + runners[2:]
            best = {"emu": None, "sim": None, "uni": None, "emu_old": None, "sim_old": None}
            best_cpu = dict(best)
            virtual_s = None
            mcps = 0.0
            skipped = ""
            for _ in range(a.runs):
                for runner, cmd in runners:
                    wall, cpu, out = run(cmd)
                    if best_cpu[runner] is None or cpu < best_cpu[runner]:
                        best_cpu[runner] = cpu
                    t_ms = float(re.search(r'"t_ms":([\d.]+)', out).group(1))
                    virtual_s = t_ms / 1000
                    if best[runner] is None or wall < best[runner]:
                        best[runner] = wall
                        if runner == "emu":
                            m = re.search(r"emulated speed\s+([\d.]+) M cycles", out)
                            mcps = float(m.group(1)) if m else 0.0
                            m = re.search(r"skipped by the fast-forward\s+([\d,]+) cycles", out)
                            skipped = m.group(1) if m else "-"
            rows.append((name, virtual_s, best["emu"], best_cpu["emu"], mcps, skipped, best["sim"], best_cpu["sim"],
                         best["uni"], best_cpu["uni"], best_cpu["emu_old"], best_cpu["sim_old"]))

    load = os.getloadavg()
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores; best of {a.runs} runs"
          + (" (fast-forward off)" if a.no_fast_forward else "") + f"; wavegen-emu on the {a.engine or 'default'} engine")
    head = ("scenario", "virtual", "wavegen-emu", "by CPU", "M cycles/s", "cycles skipped", "wavegen-sim", "by CPU")
    if a.with_unicorn:
        head += ("on Unicorn", "by CPU")
    old = a.old_emu and a.old_sim
    if old:
        head += ("old emu by CPU", "new/old", "old sim by CPU", "new/old")
    table = [head]
    for name, v, e, ec, m, sk, s, sc, u, uc, eo, so in rows:
        row = (name, f"{v:.1f} s", f"{v / e:.2f}x ({e:.2f} s)", f"{v / ec:.2f}x ({ec:.2f} s)", f"{m:.1f}", sk,
               f"{v / s:.1f}x ({s:.2f} s)", f"{v / sc:.1f}x ({sc:.2f} s)")
        if a.with_unicorn:
            row += (f"{v / u:.2f}x ({u:.2f} s)", f"{v / uc:.2f}x ({uc:.2f} s)")
        if old:
            row += (f"{v / eo:.2f}x ({eo:.2f} s)", f"{eo / ec:.3f}", f"{v / so:.1f}x ({so:.2f} s)", f"{so / sc:.3f}")
        table.append(row)
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print("\nspeeds are virtual time over wall time of the whole process (image load and outputs included);"
          "\n'by CPU' is virtual time over the process's CPU time (user + system), the best run of its own;"
          "\nM cycles/s is the emulator's own figure (core cycles per wall second of emulation)."
          + ("\n'on Unicorn' is wavegen-emu --engine unicorn on the same scenario." if a.with_unicorn else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
