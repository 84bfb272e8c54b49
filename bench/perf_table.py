#!/usr/bin/env python3
"""Runs the performance scenarios on the emulated image (wavegen-emu --profile)
and the refresh scenarios also on the host run (wavegen-sim --profile), and
prints each figure beside its floor (what the wire or the prescribed waits
cannot beat) or its limit. Cycles are the 48 MHz core's, all from one run.

usage: bench/perf_table.py [--emu PATH] [--sim PATH] [--image PATH] [--markdown]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE_HZ = 48_000_000
PIXEL_WIRE = 16 * 4           # 16 bits at SCK = 12 MHz: 64 core cycles
BYTE_WIRE = 8 * 4

KINDS = ["sine", "sawtooth", "triangle", "rectangle"]


def held_key(kind):
    # Select the kind, then the mantissa, and hold up: every pass refreshes.
    return ("wait 3500\nhold next 200\n" + "hold up 200\n" * kind +
            "hold next 200\nhold up 1500\nwait 500\n")


SCENARIOS = {
    "start-up": None,
    **{f"held key, {k}": held_key(i) for i, k in enumerate(KINDS)},
    "PWM page": "wait 3500\nhold page 200\nwait 600\nhold next 200\nhold up 1500\nwait 500\n",
}

# Wire time of what a refresh draws (pixels at 64 cycles, window bytes at 32).
# Waveform page: kind 3 x 32x32, mantissa 6 x 16x32, "X" and 3 cells 8x16,
# precision 32x32, two levels of 5 x 16x32; 24 windows of 11 bytes.
WAVE_FLOOR = (3 * 1024 + 6 * 512 + 4 * 128 + 1024 + 10 * 512) * PIXEL_WIRE + 24 * 11 * BYTE_WIRE
# PWM page: mantissa 6 x 16x32, "X" and 4 cells 8x16, duty 3 x 16x32; 14 windows.
PWM_FLOOR = (6 * 512 + 5 * 128 + 3 * 512) * PIXEL_WIRE + 14 * 11 * BYTE_WIRE
FILL_FLOOR = 57_600 * PIXEL_WIRE
# Start-up: HAL_Delay(n) waits n + 1 ticks: 1000, 120, 5, 500, 500; two full fills.
STARTUP_FLOOR = (1001 + 121 + 6 + 501 + 501) * CORE_HZ // 1000 + 2 * FILL_FLOOR


def run_profile(program, image, keys, ms=None):
    with tempfile.TemporaryDirectory() as d:
        args = [program, "--profile", "--no-eeprom"]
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
        return parse(p.stderr)  # --profile's table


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
    return f"{cycles / CORE_HZ * 1000:.1f} ms"


def cyc(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f} M"
    if v >= 1e4:
        return f"{v / 1e3:.1f} k"
    return f"{v:,}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", default=os.path.join(ROOT, "build/host/wavegen-emu"))
    ap.add_argument("--sim", default=os.path.join(ROOT, "build/host/wavegen-sim"))
    ap.add_argument("--image", default=None)
    ap.add_argument("--markdown", action="store_true", help="print the README's table")
    a = ap.parse_args()
    print(f"perf_table: {len(SCENARIOS)} scenarios on wavegen-emu --profile, the held-key ones on wavegen-sim too",
          file=sys.stderr, flush=True)

    emu = {n: run_profile(a.emu, a.image, k, 4000 if k is None else None) for n, k in SCENARIOS.items()}
    host = {n: run_profile(a.sim, None, k) for n, k in SCENARIOS.items() if k is not None}

    rows = []  # (measure, measured, floor or limit, ratio or verdict)
    over = 0

    def call(prof, fn, stat="median"):
        c = prof["calls"].get(fn)
        return c[stat] if c and c["count"] else None

    def add(label, value, floor=None, limit=None, text=None):
        nonlocal over
        if value is None:
            rows.append((label, "not measured", "-", "-"))
            return
        measured = text or f"{cyc(value)} cycles = {ms(value)}"
        bound, verdict = [], []
        if floor:
            bound.append(f"floor {cyc(floor)} ({ms(floor)})")
            verdict.append(f"{value / floor:.2f}x floor")
        if limit:
            bound.append(f"limit {cyc(limit)} ({ms(limit)})")
            ok = value <= limit
            over += not ok
            verdict.append("within" if ok else "OVER")
        rows.append((label, measured, "; ".join(bound) or "-", ", ".join(verdict) or "-"))

    boot = emu["start-up"]
    add("start-up, reset to the first pass of menu", boot.get("startup"), STARTUP_FLOOR, int(2.45 * CORE_HZ))
    add("full-screen fill, LCD_Fill(0, 0, 240, 240)", call(boot, "LCD_Fill", "max"), FILL_FLOOR,
        int(1.45 * FILL_FLOOR))
    held = emu["held key, sine"]
    add("opaque 16x32 character, LCD_ShowChar", call(held, "LCD_ShowChar"), 512 * PIXEL_WIRE,
        int(1.6 * 512 * PIXEL_WIRE))
    add("opaque 32x32 character, LCD_ShowChinese32x32", call(held, "LCD_ShowChinese32x32"), 1024 * PIXEL_WIRE)
    for k in KINDS:
        p = emu[f"held key, {k}"]
        add(f"Set_Waveform12bit, {k}, 256 samples (median)", call(p, "Set_Waveform12bit"), None, 200_000)
    for k in KINDS:
        p = emu[f"held key, {k}"]
        add(f"output flat per refresh (Wave_Updata), {k}", call(p, "Wave_Updata"), None, 4 * CORE_HZ // 1000)
    for k in KINDS:
        p = emu[f"held key, {k}"]
        add(f"refresh pass, held key, waveform page, {k}", call(p, "menu (refreshing passes)"), WAVE_FLOOR,
            30 * CORE_HZ // 1000)
    pwm = emu["PWM page"]
    add("refresh pass, held key, PWM page", call(pwm, "menu (refreshing passes)"), PWM_FLOOR, 12 * CORE_HZ // 1000)
    add("page change (clear, labels, values), to the PWM page", call(pwm, "menu (refreshing passes)", "max"),
        FILL_FLOOR, 220 * CORE_HZ // 1000)
    add("Key_Scan in the TIM6 interrupt (max)", call(held, "Key_Scan", "max"), None, CORE_HZ // 1000)
    deepest = max(r.get("stack", 0) for r in emu.values())
    reserved = boot.get("reserved", 1024)
    rows.append(("deepest stack", f"{deepest} bytes", f"{reserved} bytes reserved by the link",
                 f"{deepest / reserved:.0%} of it"))
    speed = min(r.get("speed", 0) for r in emu.values())
    rows.append(("emulation speed (slowest run of this bench, start-up included)", f"{speed / 1e6:.0f} M cycles per wall second",
                 "48 M (real time)", f"{speed / CORE_HZ:.2f}x"))

    side = []  # host run beside the image: median refresh pass
    for name in host:
        e, h = call(emu[name], "menu (refreshing passes)"), call(host[name], "menu (refreshing passes)")
        side.append((name, e, h))

    if a.markdown:
        print("| measure | measured | floor, limit | ratio |")
        print("|---|---|---|---|")
        for r in rows:
            print("| " + " | ".join(r) + " |")
        print()
        print("| refresh pass (median) | emulated image | host run | host / image |")
        print("|---|---|---|---|")
        for name, e, h in side:
            print(f"| {name} | {ms(e)} | {ms(h)} | {h / e:.2f} |")
    else:
        widths = [max(len(r[i]) for r in rows) for i in range(4)]
        for r in rows:
            print("  ".join(x.ljust(w) for x, w in zip(r, widths)))
        print("\nrefresh pass (median)        emulated image   host run   host / image")
        for name, e, h in side:
            print(f"{name:<28} {ms(e):>14} {ms(h):>10}   {h / e:.2f}")
        print("\nscenarios (no EEPROM): " + "; ".join(
            f"{n}: {'no keys, 4000 ms' if k is None else k.strip().replace(chr(10), ' / ')}"
            for n, k in SCENARIOS.items()))
    bad = [n for n, e, h in side if not (1 / 1.5 <= h / e <= 1.5)]
    return 1 if over or bad else 0


if __name__ == "__main__":
    sys.exit(main())
