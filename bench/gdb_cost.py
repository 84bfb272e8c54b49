#!/usr/bin/env python3
"""What a debugger costs the emulated run: the same 20 virtual seconds of the
real image plain, under --gdb with gdb-multiarch continuing to the end, with
two breakpoints that are never hit (checked per block: an operation in the
blocks that hold them), and with one watchpoint on a RAM word that is not
written (checked at the stores into its line). CPU time of wavegen-emu
(user + system), median of alternated runs; the bare continue as a ratio to
the plain run, the breakpoints and the watchpoint as ratios to the bare
continue. The run's core cycles (--profile) must be the same in every case.

Then the link under a flood: a client floods '+' while the core runs, then
sends Ctrl-C; the wall time to the stop reply, and the runner's resident
memory before and after the flood.

usage: bench/gdb_cost.py [--reps N] [--ms MS] [--build DIR]
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ELF = os.path.join(ROOT, "build", "chip", "wavegen.elf")

CASES = [
    ("plain", None, None),
    ("--gdb, continue", "continue\n", "plain"),
    ("--gdb, 2 breakpoints", "break Error_Handler\nhbreak HardFault_Handler\ncontinue\n", "--gdb, continue"),
    ("--gdb, 1 watchpoint", "watch atcworkflag\ncontinue\n", "--gdb, continue"),
]


def start_gdb_run(args):
    p = subprocess.Popen(args + ["--gdb", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    port = int(re.search(r"localhost:(\d+)", p.stderr.readline()).group(1))
    return p, port


def run(emu, ms, script):
    """CPU seconds of wavegen-emu and its run's cycle count."""
    args = [emu, "--image", ELF, "--ms", str(ms), "--profile"]
    if script is None:
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        out = p.stderr.read()  # --profile's table
    else:
        p, port = start_gdb_run(args)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "session.gdb")
            with open(path, "w") as f:
                f.write(f"set pagination off\nset confirm off\ntarget remote localhost:{port}\n{script}")
            subprocess.run(["gdb-multiarch", "-batch", "-nx", "-x", path, ELF],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        out = p.stderr.read()
    _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(args)}: exit {os.waitstatus_to_exitcode(status)}")
    cycles = re.search(r"^run\s+([\d,]+) cycles", out, re.M).group(1)
    return ru.ru_utime + ru.ru_stime, cycles


def frame(payload):
    return f"${payload}#{sum(payload.encode()) % 256:02x}".encode()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def flood(emu, seconds):
    """Wall seconds from Ctrl-C to its stop reply under a flood of '+', and
    the resident memory (KiB) before and after the flood."""
    p, port = start_gdb_run([emu, "--image", ELF, "--ms", "600000"])
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(frame("QStartNoAckMode"))
    got = b""
    while b"#" not in got:
        got += s.recv(4096)
    s.sendall(frame("c"))
    time.sleep(0.2)
    before = rss_kib(p.pid)
    stop = threading.Event()
    chunk = b"+" * 65536

    def pour():
        while not stop.is_set():
            s.sendall(chunk)

    t = threading.Thread(target=pour)
    t.start()
    time.sleep(seconds)
    after = rss_kib(p.pid)
    stop.set()
    t.join()
    t0 = time.monotonic()
    s.sendall(b"\x03")
    got = b""
    while b"T02" not in got:
        got += s.recv(4096)
    latency = time.monotonic() - t0
    s.sendall(frame("k"))
    s.close()
    p.wait()
    return latency, before, after


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--ms", type=int, default=20000)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    a = ap.parse_args()
    print(f"gdb_cost: {a.reps} rounds of {len(CASES)} runs of {a.ms} ms of the image, with and without gdb",
          file=sys.stderr, flush=True)
    emu = os.path.join(a.build, "wavegen-emu")
    times = {name: [] for name, _, _ in CASES}
    cycles = {}
    for _ in range(a.reps):
        for name, script, _ in CASES:
            t, c = run(emu, a.ms, script)
            times[name].append(t)
            cycles.setdefault(name, set()).add(c)
    print(f"{a.ms} ms of the real image, median of {a.reps} alternated runs")
    print(f"{'case':24} {'cpu s':>7} {'ratio':>6}  {'to':16} core cycles")
    same = True
    for name, _, base in CASES:
        m = statistics.median(times[name])
        r = m / statistics.median(times[base]) if base else 1.0
        c = ", ".join(sorted(cycles[name]))
        same = same and cycles[name] == cycles["plain"]
        print(f"{name:24} {m:7.2f} {r:6.2f}  {base or '':16} {c}")
    print("core cycles: the same in every case" if same else "core cycles DIFFER")
    lat = []
    grown = []
    for _ in range(3):
        latency, before, after = flood(emu, 1.0)
        lat.append(latency)
        grown.append(after - before)
    print(f"Ctrl-C under a flood of '+': answered in {statistics.median(lat) * 1000:.1f} ms (median of 3), "
          f"resident memory grew {max(grown)} KiB at most")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
