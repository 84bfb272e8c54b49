#!/usr/bin/env python3
"""Runs the performance scenarios on the emulated run (wavegen-emu --profile)
and prints each figure beside its limit.

usage: bench/perf_table.py [--emu PATH] [--image PATH]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE_HZ = 48_000_000

# Scenarios: name -> key script (None: no keys) and run length.
SCENARIOS = {
    "start-up": (None, 4000),
    "held key": ("wait 3500\ntap next\nhold up 1500\nwait 500\n", None),
    "PWM page": ("wait 3500\ntap page\nwait 600\nhold next 200\nhold up 1500\nwait 500\n", None),
}


def run_profile(emu, image, keys, ms):
    with tempfile.TemporaryDirectory() as d:
        args = [emu, "--profile"]
        if image:
            args += ["--image", image]
        if keys:
            path = os.path.join(d, "keys")
            with open(path, "w") as f:
                f.write(keys)
            args += ["--keys", path]
        if ms:
            args += ["--ms", str(ms)]
        p = subprocess.run(args, capture_output=True, text=True)
        if p.returncode != 0:
            sys.exit(f"{' '.join(args)}: exit {p.returncode}: {p.stderr.strip()}")
        return parse(p.stdout)


def number(text):
    return int(text.replace(",", ""))


def parse(out):
    prof = {"calls": {}}
    for line in out.splitlines():
        m = re.match(r"start-up: reset to first menu entry\s+([\d,]+) cycles", line)
        if m:
            prof["startup"] = number(m.group(1))
        m = re.match(r"(\S.*?)\s+(\d+)\s+([\d,]+)\s+([\d,]+)\s+([\d,]+)$", line)
        if m:
            prof["calls"][m.group(1)] = {
                "count": int(m.group(2)), "min": number(m.group(3)),
                "median": number(m.group(4)), "max": number(m.group(5))}
        m = re.match(r"deepest stack\s+(\d+) bytes", line)
        if m:
            prof["stack"] = int(m.group(1))
        m = re.match(r"stack reserved by the link\s+(\d+) bytes", line)
        if m:
            prof["reserved"] = int(m.group(1))
        m = re.match(r"emulated speed\s+([\d.]+) M cycles per wall second", line)
        if m:
            prof["speed"] = float(m.group(1)) * 1e6
    return prof


def ms(cycles):
    return f"{cycles / CORE_HZ * 1000:.2f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", default=os.path.join(ROOT, "build/host/wavegen-emu"))
    ap.add_argument("--image", default=None)
    a = ap.parse_args()

    runs = {name: run_profile(a.emu, a.image, keys, length) for name, (keys, length) in SCENARIOS.items()}
    boot, held, pwm = runs["start-up"], runs["held key"], runs["PWM page"]

    rows = []  # (measure, scenario, measured, limit, verdict: True within, False over, str as is, None)

    def call_row(label, scenario, prof, fn, stat, limit_cycles, limit_text, floor=False):
        c = prof["calls"].get(fn)
        if not c or c["count"] == 0:
            rows.append((label, scenario, "not called", limit_text, None))
            return
        v = c[stat]
        if limit_cycles is None:
            verdict = None
        elif floor:
            # The wire time is what the transfer cannot beat: show how far above it we are.
            verdict = f"{v / limit_cycles:.1f}x the wire time"
        else:
            verdict = v <= limit_cycles
        rows.append((label, scenario, f"{v:,} cycles = {ms(v)} ({stat} of {c['count']})", limit_text, verdict))

    startup = boot.get("startup")
    rows.append(("start-up, reset to first menu pass", "start-up",
                 f"{startup:,} cycles = {ms(startup)}" if startup else "not reached",
                 "3000 ms (key scripts begin with wait 3000)",
                 None if not startup else startup <= 3 * CORE_HZ))
    wire = 57_600 * 16 / 12e6  # full screen over SPI at 12 MHz: 76.8 ms
    call_row("full-screen fill (LCD_Fill 240x240)", "start-up", boot, "LCD_Fill", "max",
             int(wire * CORE_HZ), f"{wire * 1000:.1f} ms SPI wire time", floor=True)
    call_row("pixel transfer (HAL_SPI_Transmit, 2 bytes)", "start-up", boot, "HAL_SPI_Transmit", "median",
             int(16 / 12e6 * CORE_HZ), "1.33 us wire time = 64 cycles", floor=True)
    call_row("key scan (Key_Scan in TIM6 interrupt)", "held key", held, "Key_Scan", "max",
             CORE_HZ // 1000, "1 ms tick = 48,000 cycles")
    call_row("refresh pass, waveform page (menu)", "held key", held, "menu (refreshing passes)", "median",
             None, "repeat period of a held key (no fixed limit)")
    call_row("refresh pass, PWM page (menu)", "PWM page", pwm, "menu (refreshing passes)", "median",
             None, "repeat period of a held key (no fixed limit)")
    call_row("channel update (Wave_Updata)", "held key", held, "Wave_Updata", "median", None, "-")
    call_row("table synthesis, 256 samples (Set_Waveform12bit)", "start-up", boot, "Set_Waveform12bit", "max",
             None, "-")
    call_row("PWM update (pwm_Updata)", "PWM page", pwm, "pwm_Updata", "median", None, "-")
    deepest = max(r.get("stack", 0) for r in runs.values())
    reserved = boot.get("reserved", 1024)
    rows.append(("deepest stack", "all", f"{deepest} bytes", f"{reserved} bytes reserved", deepest <= reserved))
    speed = min(r.get("speed", 0) for r in runs.values())
    rows.append(("emulated speed (slowest scenario)", "all", f"{speed / 1e6:.1f} M cycles/s = {speed / CORE_HZ:.2f}x",
                 "48 M cycles/s (real time)", speed >= CORE_HZ))

    widths = [max(len(str(r[i])) for r in rows + [("measure", "scenario", "measured", "limit", "")])
              for i in range(4)]
    head = ("measure", "scenario", "measured", "limit")
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)) + "  verdict")
    print("  ".join("-" * w for w in widths) + "  -------")
    over = 0
    for r in rows:
        verdict = "-" if r[4] is None else r[4] if isinstance(r[4], str) else ("within" if r[4] else "OVER")
        over += r[4] is False
        print("  ".join(str(x).ljust(w) for x, w in zip(r[:4], widths)) + "  " + verdict)
    print(f"\nscenarios: " + "; ".join(
        f"{n}: {'no keys' if k is None else k.strip().replace(chr(10), ' / ')}" for n, (k, _) in SCENARIOS.items()))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
