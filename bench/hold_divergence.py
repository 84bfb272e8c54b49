#!/usr/bin/env python3
"""How often, and by how many steps, the host run and the emulated image end
apart on random key scripts. A held key auto-repeats once per main-loop pass,
so a long hold counts its repeats by pass length: the host run keeps the
image's pass lengths within a few per mille, not to the cycle, and a long
hold can end a step or two apart. Taps and holds shorter than the repeat
delay (about 500 ms) do not depend on pass lengths.

usage: bench/hold_divergence.py [--cases N] [--seed N] [--jobs N] [--sim PATH] [--emu PATH] [--image PATH]

Each category runs N seeded random scripts on both runners and compares the
end states (settings, menu, outputs, screen). Exit status 1 when a script of
taps and short holds ends apart (that must never happen).
"""
import argparse
import concurrent.futures
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEAT_DELAY_MS = 500


def eeprom(r):
    """A stored setting now and then, so the holds start from other values."""
    b = bytearray(b"\xff" * 256)
    if r.random() < 0.5:
        b[0] = 3
        b[6:13] = bytes([r.randrange(4), 0, r.randrange(1, 30), r.randrange(3), r.randrange(2),
                         r.randrange(40, 81), r.randrange(0, 40)])
        b[16:20] = bytes([0, r.randrange(1, 60), r.randrange(4), r.randrange(0, 101)])
    return bytes(b)


def short_press(r, key):
    return f"tap {key}\n" if r.random() < 0.5 else f"hold {key} {r.randrange(120, REPEAT_DELAY_MS - 30)}\n"


def script(r, category):
    """A key script of this category: taps and short holds only, several
    auto-repeating holds, or a general mix with one long hold at least."""
    lines = ["wait 3000\n"]
    if r.random() < 0.3:
        lines.append("tap page\nwait 600\n")
    longs = {"short": 0, "holds": r.randrange(3, 7), "mixed": 1}[category]
    steps = r.randrange(8, 20)
    long_at = set(r.sample(range(steps), min(longs, steps)))
    for i in range(steps):
        key = r.choice(["next", "up", "down", "up", "down"])
        if i in long_at:
            lines.append(f"hold {r.choice(['up', 'down'])} {r.randrange(600, 3000)}\n")
        elif category == "mixed" and r.random() < 0.2:
            lines.append(f"hold {key} {r.randrange(20, 1200)}\n")
        else:
            lines.append(short_press(r, key))
        lines.append(f"wait {r.randrange(60, 400)}\n")
    lines.append("wait 600\n")
    return "".join(lines)


def run(program, args):
    p = subprocess.run([program] + args, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{program}: exit {p.returncode}: {p.stderr.strip()}")
    return json.loads(p.stdout)


def numbers(state):
    s = state["settings"]
    return [s["kind"], *s["wave"].values(), *s["pwm"].values(), state["menu"]["page"], state["menu"]["item"]]


def one_case(a, category, seed):
    r = random.Random(seed)
    keys = script(r, category)
    image = eeprom(r)
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "keys"), "w") as f:
            f.write(keys)
        with open(os.path.join(d, "eeprom.bin"), "wb") as f:
            f.write(image)
        common = ["--keys", os.path.join(d, "keys"), "--eeprom", os.path.join(d, "eeprom.bin"), "--eeprom-readonly",
                  "--state"]
        host = run(a.sim, common)
        target = run(a.emu, ["--image", a.image] + common)
    apart = any(host[k] != target[k] for k in ("settings", "menu", "dac_out", "pwm_out")) or \
        host["panel"]["frame_sha256"] != target["panel"]["frame_sha256"]
    steps = sum(abs(x - y) for x, y in zip(numbers(host), numbers(target)))
    return apart, steps


CATEGORIES = [
    ("short", "taps and holds shorter than the repeat delay"),
    ("holds", "3 to 6 auto-repeating holds (0.6 to 3 s) among taps"),
    ("mixed", "random presses (20 ms to 1.2 s) with one hold of 0.6 s or more"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", type=int, default=60, help="scripts per category (default 60)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--sim", default=os.path.join(ROOT, "build/host/wavegen-sim"))
    ap.add_argument("--emu", default=os.path.join(ROOT, "build/host/wavegen-emu"))
    ap.add_argument("--image", default=os.path.join(ROOT, "build/chip/wavegen.elf"))
    a = ap.parse_args()
    for path in (a.sim, a.emu, a.image):
        if not os.path.exists(path):
            sys.exit(f"{path}: not found (make chip host)")
    print(f"{a.cases} random scripts per category on both runners, seed {a.seed}, {a.jobs} at a time", flush=True)
    failed = False
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for cat, what in CATEGORIES:
            futures = [pool.submit(one_case, a, cat, a.seed * 1_000_003 + i * 7 + len(cat))
                       for i in range(a.cases)]
            results = [f.result() for f in futures]
            apart = [s for ap_, s in results if ap_]
            line = f"{what}: {len(apart)} of {len(results)} end apart ({100 * len(apart) / len(results):.1f} %)"
            if apart:
                line += f", by {statistics.median(apart):g} steps (median), {max(apart)} at most"
            print(line, flush=True)
            if cat == "short" and apart:
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
