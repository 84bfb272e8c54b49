#!/usr/bin/env python3
"""Digests of everything the runners leave, so that a speed change can be
shown to change none of it: --state, --trace, --screen, the EEPROM file, a
--vcd of the start-up, and (wavegen-emu) the cycle figures of --profile.

usage: bench/same_outputs.py [--emu PATH] [--sim PATH] [--image PATH] [--quick] > digests.txt
       diff before.txt after.txt

Each line is `runner scenario output digest`. Two lines of --profile are
left out: the speed line, the only wall-clock figure, and the counts of what
the fast paths skipped, which tell how the cycles were reached, not what
they are.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCENARIOS = {
    "wave-held": ("wait 3500\ntap next\nhold up 2500\n", []),
    "pwm-held": ("wait 3500\ntap page\nwait 600\nhold next 200\nhold up 2500\n", []),
    "demo": (open(os.path.join(ROOT, "scripts/demo.keys")).read(), []),
    "underrun": ("wait 3500\ntap next\ntap up\n", ["--fault", "dac-underrun:3200"]),
    "spi-stall": ("wait 3000\ntap next\ntap up\n", ["--fault", "spi-stall:3300"]),
    "bounce": ("wait 3000\ntap page\ntap next*2\ntap up*3\n", ["--fault", "bounce:4:7"]),
    "hsi48-dead": ("wait 3000\ntap next\n", ["--fault", "hsi48-dead"]),
}
QUICK = ("wave-held", "pwm-held", "underrun")
FAST_PATH_LINES = ("emulated speed", "skipped by the fast-forward")


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def run(cmd):
    p = subprocess.run(cmd, capture_output=True)
    if p.returncode not in (0, 3):
        sys.exit(f"{' '.join(cmd)}: exit {p.returncode}: {p.stderr.decode(errors='replace').strip()}")
    return p


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", default=os.path.join(ROOT, "build/host/wavegen-emu"))
    ap.add_argument("--sim", default=os.path.join(ROOT, "build/host/wavegen-sim"))
    ap.add_argument("--image", default=None)
    ap.add_argument("--quick", action="store_true", help="three scenarios, no VCD")
    a = ap.parse_args()
    names = QUICK if a.quick else tuple(SCENARIOS)
    with tempfile.TemporaryDirectory() as d:
        for name in names:
            keys, extra = SCENARIOS[name]
            kp = os.path.join(d, "keys")
            with open(kp, "w") as f:
                f.write(keys)
            for runner, exe in (("sim", a.sim), ("emu", a.emu)):
                ep = os.path.join(d, "eeprom.bin")
                if os.path.exists(ep):
                    os.remove(ep)
                outs = {k: os.path.join(d, k) for k in ("trace.csv", "screen.png")}
                cmd = [exe, "--keys", kp, "--state", "--eeprom", ep, "--trace", outs["trace.csv"],
                       "--screen", outs["screen.png"]] + extra
                if runner == "emu":
                    cmd.append("--profile")
                    if a.image:
                        cmd += ["--image", a.image]
                p = run(cmd)
                text = (p.stdout + p.stderr).decode()  # the state, then --profile's table
                lines = [l for l in text.splitlines() if not l.startswith(FAST_PATH_LINES)]
                print(runner, name, "stdout", digest("\n".join(lines).encode()))
                print(runner, name, "exit", p.returncode)
                for k, path in list(outs.items()) + [("eeprom", ep)]:
                    data = open(path, "rb").read() if os.path.exists(path) else b"(none)"
                    print(runner, name, k, digest(data))
        if not a.quick:
            for runner, exe in (("sim", a.sim), ("emu", a.emu)):
                vp = os.path.join(d, "start.vcd")
                cmd = [exe, "--no-eeprom", "--ms", "3000", "--vcd", vp]
                if runner == "emu" and a.image:
                    cmd += ["--image", a.image]
                run(cmd)
                print(runner, "start-up", "vcd", digest(open(vp, "rb").read()))


if __name__ == "__main__":
    main()
