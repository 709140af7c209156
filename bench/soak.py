#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Soak run of os350-host: the host against its simulated PLC with faults,
for a fixed number of exchanges, with its memory (resident set size, from
/proc) at the start and at the end.

A short first run gives the exchanges per cycle. Then the host runs until
stopped, with --json; the script counts its cycles, reads VmRSS after a
warm-up and again once the exchanges are done, stops the host with SIGINT and
takes the number of exchanges from its summary. The growth per exchange is
the difference divided by the exchanges in between.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/%d/status" % pid)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="the os350-host program")
    parser.add_argument("--variables", required=True, help="the variable file")
    parser.add_argument("--exchanges", type=int, default=100000,
                        help="exchanges between the two readings (default 100000)")
    parser.add_argument("--warmup", type=int, default=2000,
                        help="exchanges before the first reading (default 2000)")
    parser.add_argument("host_args", nargs="*",
                        help="more options for the host (after --), e.g. the faults")
    args = parser.parse_args()

    base = [args.host, args.variables, "--json"] + args.host_args
    # The exchanges a cycle takes, from a short run with the same options.
    probe = subprocess.run(base + ["--cycles", "20"], stdout=subprocess.PIPE, text=True,
                           timeout=600)
    probe_summary = [json.loads(l) for l in probe.stdout.splitlines()
                     if '"event":"summary"' in l]
    if not probe_summary:
        sys.exit("soak: the host did not run (exit %s)" % probe.returncode)
    per_cycle = sum(s["requests"] for s in probe_summary[0]["stations"]) / 20
    warmup_cycles = max(1, round(args.warmup / per_cycle))
    window_cycles = max(1, round(args.exchanges / per_cycle))

    print("soak: " + " ".join(base), flush=True)
    host = subprocess.Popen(base, stdout=subprocess.PIPE, text=True, bufsize=1)
    start = None  # (cycle, rss, time)
    end = None
    summary = None
    try:
        for line in host.stdout:
            event = json.loads(line)
            kind = event.get("event")
            if kind == "summary":
                summary = event
                break
            if kind != "cycle":
                continue
            cycle = event["cycle"]
            if start is None and cycle >= warmup_cycles:
                start = (cycle, rss_kib(host.pid), time.monotonic())
            elif start and end is None and cycle >= start[0] + window_cycles:
                end = (cycle, rss_kib(host.pid), time.monotonic())
                host.send_signal(signal.SIGINT)
        host.wait(timeout=60)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    if not (start and end and summary):
        sys.exit("soak: the host stopped early (exit %s)" % host.returncode)

    stations = summary["stations"]
    requests = sum(s["requests"] for s in stations)
    good = sum(s["good"] for s in stations)
    total_cycles = summary["cycles"]
    # The exchanges between the two readings, at the run's rate per cycle.
    window = requests * (end[0] - start[0]) / total_cycles
    grown = (end[1] - start[1]) * 1024
    seconds = end[2] - start[2]
    print(f"soak: {requests} exchanges in {total_cycles} cycles, {requests - good} failed")
    print(f"soak: RSS {start[1] / 1024:.1f} MiB after cycle {start[0]}, "
          f"{end[1] / 1024:.1f} MiB after cycle {end[0]} ({window:.0f} exchanges, "
          f"{seconds:.0f} s)")
    print(f"soak: growth {grown / 1048576:+.2f} MiB, {grown / window:.1f} bytes per exchange")


if __name__ == "__main__":
    main()
