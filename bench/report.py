#!/usr/bin/env python3
"""Runs the benches and writes their figures into the documents: the tables of
docs/performance.md and the headline figures of README.md, each block stamped
with its date, commit and a machine summary (cores, load average). `make bench`
runs it; every block it writes lies between a pair of markers

    <!-- report:NAME -->  ...  <!-- /report:NAME -->

and is replaced whole, so the figures in the documents are those of the last run.

usage: bench/report.py [--quick] [--only NAME[,NAME...]] [--dry-run]
  --quick     one run of each timed bench instead of several (a rough check)
  --only      only these blocks: cycles, startup, speed, gdb, vcd, window
  --dry-run   print the blocks instead of writing the documents
"""
import argparse
import datetime
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
EMU = os.path.join(ROOT, "build", "host", "wavegen-emu")
IMAGE = os.path.join(ROOT, "build", "chip", "wavegen.elf")
PERFORMANCE = os.path.join(ROOT, "docs", "performance.md")
README = os.path.join(ROOT, "README.md")
CORE_HZ = 48_000_000


def say(text):
    print(f"report: {text}", file=sys.stderr, flush=True)


def commit():
    def git(*args):
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True).stdout.strip()
    head = git("rev-parse", "--short=12", "HEAD") or "unknown"
    # The documents this script writes do not count as changes to what was measured.
    if git("status", "--porcelain", "--untracked-files=no", "--", ".", ":!README.md", ":!docs"):
        head += " with local changes"
    return head


def machine():
    load = os.getloadavg()
    return f"{os.cpu_count()} cores, load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} (1 / 5 / 15 min)"


def stamp(what):
    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return f"_{what} {day}, commit `{commit()}`, {machine()}._"


def bench(script, args, about):
    say(f"running bench/{script} {' '.join(args)} ({about})")
    p = subprocess.run([sys.executable, os.path.join(BENCH, script), *args], capture_output=True, text=True, cwd=ROOT)
    if p.returncode not in (0, 1) or not p.stdout.strip():
        sys.exit(f"report: bench/{script} failed (exit {p.returncode}):\n{p.stderr.strip()}")
    return p.stdout.rstrip("\n")


def startup_ms():
    """Reset to the first pass of the main loop, with a blank and then with a written EEPROM."""
    say("running wavegen-emu --profile twice on one new EEPROM file (start-up, blank then written)")
    figures = []
    with tempfile.TemporaryDirectory() as d:
        eeprom = os.path.join(d, "eeprom.bin")
        for _ in range(2):
            p = subprocess.run([EMU, "--quiet", "--image", IMAGE, "--eeprom", eeprom, "--ms", "3000", "--profile"],
                               capture_output=True, text=True)
            m = re.search(r"start-up: reset to first menu entry\s+([\d,]+) cycles", p.stderr)
            if p.returncode != 0 or not m:
                sys.exit(f"report: no start-up figure from wavegen-emu:\n{p.stderr.strip()}")
            figures.append(int(m.group(1).replace(",", "")) / CORE_HZ * 1000)
    return figures


def speed_rows(text):
    """scenario -> (wavegen-emu, wavegen-sim) multiples of real time, from bench/speed.py's table."""
    rows = {}
    for line in text.splitlines():
        m = re.match(r"(\S.*?)\s{2,}[\d.]+ s\s+([\d.]+)x \(.*?\)\s+[\d.]+x \(.*?\)\s+[\d.]+\s+\S+\s+([\d.]+)x", line)
        if m:
            rows[m.group(1)] = (float(m.group(2)), float(m.group(3)))
    return rows


def replace_block(path, name, body, dry):
    begin, end = f"<!-- report:{name} -->", f"<!-- /report:{name} -->"
    if dry:
        print(f"{os.path.relpath(path, ROOT)} [{name}]\n{body}\n")
        return
    with open(path, encoding="utf-8") as f:
        text = f.read()
    pattern = re.compile(re.escape(begin) + r".*?" + re.escape(end), re.S)
    if not pattern.search(text):
        sys.exit(f"report: {os.path.relpath(path, ROOT)} has no {begin} ... {end} block")
    with open(path, "w", encoding="utf-8") as f:
        f.write(pattern.sub(lambda _: f"{begin}\n{body}\n{end}", text))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="cycles,startup,speed,gdb,vcd,window")
    ap.add_argument("--dry-run", action="store_true")
    a = ap.parse_args()
    only = set(a.only.split(","))
    for path in (EMU, IMAGE):
        if not os.path.exists(path):
            sys.exit(f"report: {os.path.relpath(path, ROOT)} is missing (make chip host builds it)")
    runs = "1" if a.quick else "3"
    headline = []

    if "cycles" in only:
        table = bench("perf_table.py", ["--markdown"], "cycle counts of the emulated image")
        replace_block(PERFORMANCE, "cycles", stamp("Counted") + "\n\n" + table, a.dry_run)
    if "startup" in only:
        blank, written = startup_ms()
        body = (f"{stamp('Counted')}\n\n| EEPROM | reset to the first pass of the main loop |\n|---|---|\n"
                f"| blank (a new `--eeprom` file, or no `--eeprom`): the defaults are written | {blank / 1000:.3f} s |\n"
                f"| written (every later run with the same file): the settings are read | {written / 1000:.3f} s |")
        replace_block(PERFORMANCE, "startup", body, a.dry_run)
        headline.append(f"Start-up takes {blank / 1000:.2f} s of virtual time with a blank EEPROM and "
                        f"{written / 1000:.2f} s with a written one.")
    if "speed" in only:
        out = bench("speed.py", ["--runs", runs], f"best of {runs} runs of three 34 s scenarios on both runners")
        replace_block(PERFORMANCE, "speed", stamp("Measured") + "\n\n```\n" + out + "\n```", a.dry_run)
        rows = speed_rows(out)
        if rows:
            emu = [r[0] for r in rows.values()]
            sim = [r[1] for r in rows.values()]
            headline.append(f"`wavegen-emu` runs at {min(emu):.1f}–{max(emu):.1f} × real time and `wavegen-sim` at "
                            f"{min(sim):.0f}–{max(sim):.0f} × (idle, and with a key held on each page; best of {runs}).")
    if "gdb" in only:
        out = bench("gdb_cost.py", ["--reps", runs], "20 s of the image with and without gdb attached")
        replace_block(PERFORMANCE, "gdb", stamp("Measured") + "\n\n```\n" + out + "\n```", a.dry_run)
    if "vcd" in only:
        out = bench("vcd_cost.py", ["--reps", "1" if a.quick else "5"], "a start-up with and without --vcd")
        replace_block(PERFORMANCE, "vcd", stamp("Measured") + "\n\n```\n" + out + "\n```", a.dry_run)
    if "window" in only:
        out = bench("window_cost.py", ["--reps", runs], "unpaced and paced runs with and without --window")
        replace_block(PERFORMANCE, "window", stamp("Measured") + "\n\n```\n" + out + "\n```", a.dry_run)
    if headline:
        body = stamp("Measured by `make bench`") + "\n\n" + "\n".join(f"- {h}" for h in headline) + \
            "\n- More figures, and how they are taken: [docs/performance.md](docs/performance.md)."
        replace_block(README, "headline", body, a.dry_run)
    say("done" + ("" if a.dry_run else ": docs/performance.md and README.md rewritten"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
