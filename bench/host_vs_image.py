#!/usr/bin/env python3
"""Host run against the emulated image over the settings: the length of the
passes that refresh the page while a key is held (median, host / image) for
every waveform kind, precision, waveform frequency from the lowest to the
highest the menu reaches, PWM frequency from the lowest to the highest, on
both pages; and the start-up (reset to the DAC streaming, from each run's
--vcd) with and without each --fault. Both runners run every case in the one
invocation; the host run is to stay within 2 % (passes) and 1 % (start-up).

usage: bench/host_vs_image.py [--sim PATH] [--emu PATH] [--image PATH] [--jobs N] [--only TEXT]

Exit status 1 when a figure is outside its tolerance.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASS_TOLERANCE = 0.02
STARTUP_TOLERANCE = 0.01


def eeprom(kind=0, freq=5, scale=2, precision=0, upper=80, lower=0, pwm=5, pwm_scale=2, duty=50):
    """The store's bytes for these settings (the marker, the waveform block, the PWM block)."""
    b = bytearray(b"\xff" * 256)
    b[0] = 3
    b[6:13] = bytes([kind, freq >> 8, freq & 0xFF, scale, precision, upper, lower])
    b[16:20] = bytes([pwm >> 8, pwm & 0xFF, pwm_scale, duty])
    return bytes(b)


# Nothing selected: a held key refreshes the page every pass and changes nothing.
WAVE_HOLD = "wait 3000\nhold up 5000\n"
PWM_HOLD = "wait 3000\ntap page\nwait 600\nhold up 5000\n"
# The precision item: the held key's first press steps the stored precision
# to the one wanted (the store loads precision 2 with 256 samples; the menu
# gives it 60).
PRECISION_UP = "wait 3000\n" + "tap next\n" * 4 + "hold up 5000\n"
PRECISION_DOWN = "wait 3000\n" + "tap next\n" * 4 + "hold down 5000\n"

KINDS = ["sine", "sawtooth", "triangle", "rectangle"]

# (name, settings, key script): each a point of the grid.
PASS_CASES = (
    [(f"waveform page, {k}, 500 Hz", dict(kind=i), WAVE_HOLD) for i, k in enumerate(KINDS)]
    + [
        ("waveform page, precision 0 (256 samples)", dict(precision=1), PRECISION_DOWN),
        ("waveform page, precision 1 (128 samples)", dict(precision=2), PRECISION_DOWN),
        ("waveform page, precision 2 (60 samples)", dict(precision=1), PRECISION_UP),
        ("waveform page, 0 Hz (slowest period)", dict(freq=0, scale=0), WAVE_HOLD),
        ("waveform page, 1 Hz", dict(freq=1, scale=0), WAVE_HOLD),
        ("waveform page, 10 Hz", dict(freq=1, scale=1), WAVE_HOLD),
        ("waveform page, 100 Hz (25.6 k samples/s)", dict(freq=1, scale=2), WAVE_HOLD),
        ("waveform page, 200 Hz (51 k samples/s)", dict(freq=2, scale=2), WAVE_HOLD),
        ("waveform page, 1 kHz (256 k samples/s)", dict(freq=1, scale=3), WAVE_HOLD),
        ("waveform page, 3 kHz, precision 0's highest", dict(freq=3, scale=3), WAVE_HOLD),
        ("waveform page, 6 kHz, precision 1's highest", dict(freq=6, scale=3, precision=2), PRECISION_DOWN),
        ("waveform page, 12 kHz, precision 2's highest", dict(freq=12, scale=3, precision=1), PRECISION_UP),
        ("waveform page, 12 kHz at precision 0 (3.1 M samples/s)", dict(freq=12, scale=3), WAVE_HOLD),
        ("waveform page, 0 x 10k", dict(freq=0, scale=4), WAVE_HOLD),
        ("waveform page, rectangle, 12 kHz at precision 0", dict(kind=3, freq=12, scale=3), WAVE_HOLD),
        ("waveform page, triangle, 12 kHz, precision 2", dict(kind=2, freq=12, scale=3, precision=1), PRECISION_UP),
        ("waveform page, PWM at 60 kHz", dict(pwm=60000, pwm_scale=0), WAVE_HOLD),
        ("PWM page, 500 Hz", dict(), PWM_HOLD),
        ("PWM page, 0 Hz (slowest prescaler)", dict(pwm=0, pwm_scale=0), PWM_HOLD),
        ("PWM page, 1 Hz", dict(pwm=1, pwm_scale=0), PWM_HOLD),
        ("PWM page, 50 Hz", dict(pwm=5, pwm_scale=1), PWM_HOLD),
        ("PWM page, 5 kHz", dict(pwm=5, pwm_scale=3), PWM_HOLD),
        ("PWM page, 60 kHz (6 x 10k)", dict(pwm=6, pwm_scale=4), PWM_HOLD),
        ("PWM page, 60 kHz (60000 x 1)", dict(pwm=60000, pwm_scale=0), PWM_HOLD),
        ("PWM page, 0 x 1M", dict(pwm=0, pwm_scale=6), PWM_HOLD),
        ("PWM page, 25 % duty, waveform at 3 kHz", dict(duty=25, freq=3, scale=3), PWM_HOLD),
    ]
)

# (name, --fault arguments, run length in ms): the DAC starts well before the end.
STARTUP_CASES = [
    ("no fault", [], 3000),
    ("spi-stall:0", ["spi-stall:0"], 5000),
    ("spi-stall:1700 (in the first fill)", ["spi-stall:1700"], 5000),
    ("hsi48-dead", ["hsi48-dead"], 4000),
    ("i2c-stuck:0", ["i2c-stuck:0"], 5000),
    ("i2c-stuck:1700 (before the store's reads)", ["i2c-stuck:1700"], 5000),
    ("spi-stall:0 + hsi48-dead", ["spi-stall:0", "hsi48-dead"], 7000),
    ("hsi48-dead + i2c-stuck:0", ["hsi48-dead", "i2c-stuck:0"], 7000),
    ("spi-stall:0 + i2c-stuck:0", ["spi-stall:0", "i2c-stuck:0"], 7000),
    ("all three", ["spi-stall:0", "hsi48-dead", "i2c-stuck:0"], 9000),
]


def runner_args(a, emulated):
    return [a.emu, "--image", a.image] if emulated else [a.sim]


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)}: exit {p.returncode}: {p.stderr.strip()}")
    return p


def refresh_passes(a, emulated, settings, keys):
    """(count, median) of the passes that refreshed the page."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "eeprom.bin"), "wb") as f:
            f.write(eeprom(**settings))
        with open(os.path.join(d, "keys"), "w") as f:
            f.write(keys)
        p = run(runner_args(a, emulated) + ["--eeprom", os.path.join(d, "eeprom.bin"), "--eeprom-readonly",
                                            "--keys", os.path.join(d, "keys"), "--profile", "--quiet"])
    m = re.search(r"menu \(refreshing passes\)\s+(\d+)\s+[\d,]+\s+([\d,]+)", p.stdout + p.stderr)
    if not m:
        sys.exit(f"{'emulated' if emulated else 'host'} run printed no refreshing passes")
    return int(m.group(1)), int(m.group(2).replace(",", ""))


def dac_start_ns(a, emulated, faults, ms):
    """Virtual time of the first DAC voltage other than 0 V, from the run's VCD."""
    with tempfile.TemporaryDirectory() as d:
        vcd = os.path.join(d, "run.vcd")
        cmd = runner_args(a, emulated) + ["--no-eeprom", "--ms", str(ms), "--vcd", vcd, "--quiet"]
        for f in faults:
            cmd += ["--fault", f]
        run(cmd)
        code = None
        t = 0
        with open(vcd) as f:
            for line in f:
                if line.startswith("$var") and "PA4_DAC" in line:
                    code = line.split()[3]
                elif line.startswith("#"):
                    t = int(line[1:])
                elif code and line.startswith("r") and line.rstrip().endswith(" " + code):
                    if float(line[1:].split()[0]) != 0.0:
                        return t
    sys.exit(f"{'emulated' if emulated else 'host'} run: the DAC never streamed within {ms} ms ({faults})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sim", default=os.path.join(ROOT, "build/host/wavegen-sim"))
    ap.add_argument("--emu", default=os.path.join(ROOT, "build/host/wavegen-emu"))
    ap.add_argument("--image", default=os.path.join(ROOT, "build/chip/wavegen.elf"))
    ap.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--only", default="", help="run only the cases whose name holds this text")
    a = ap.parse_args()
    for path in (a.sim, a.emu, a.image):
        if not os.path.exists(path):
            sys.exit(f"{path}: not found (make chip host)")

    passes = [c for c in PASS_CASES if a.only in c[0]]
    startups = [c for c in STARTUP_CASES if a.only in c[0]]
    print(f"{len(passes)} settings x 2 runners: a 5 s hold each; {len(startups)} start-ups x 2 runners; "
          f"{a.jobs} at a time", flush=True)
    outside = 0
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        jobs = [(c, pool.submit(refresh_passes, a, False, c[1], c[2]), pool.submit(refresh_passes, a, True, c[1], c[2]))
                for c in passes]
        sjobs = [(c, pool.submit(dac_start_ns, a, False, c[1], c[2]), pool.submit(dac_start_ns, a, True, c[1], c[2]))
                 for c in startups]
        if jobs:
            print(f"\nrefresh passes while a key is held (median core cycles; tolerance ±{PASS_TOLERANCE:.0%})")
            print(f"{'setting':58s} {'host':>11s} {'image':>11s} {'passes':>9s} {'ratio':>7s}")
        for (name, _, _), h, e in jobs:
            (hn, hm), (en, em) = h.result(), e.result()
            r = hm / em
            bad = abs(r - 1) > PASS_TOLERANCE
            outside += bad
            print(f"{name:58s} {hm:11,d} {em:11,d} {hn:4d}/{en:<4d} {r:7.4f}{'  OUTSIDE' if bad else ''}",
                  flush=True)
        if sjobs:
            print(f"\nstart-up: reset to the DAC streaming (ms; tolerance ±{STARTUP_TOLERANCE:.0%})")
            print(f"{'--fault':58s} {'host':>11s} {'image':>11s} {'':>9s} {'ratio':>7s}")
        for (name, _, _), h, e in sjobs:
            hs, es = h.result(), e.result()
            r = hs / es
            bad = abs(r - 1) > STARTUP_TOLERANCE
            outside += bad
            print(f"{name:58s} {hs / 1e6:11.2f} {es / 1e6:11.2f} {'':9s} {r:7.4f}{'  OUTSIDE' if bad else ''}",
                  flush=True)
    print(f"\n{outside} outside the tolerance" if outside else "\nall within the tolerance")
    return 1 if outside else 0


if __name__ == "__main__":
    sys.exit(main())
