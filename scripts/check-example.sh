#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the example (scripts/run-example.sh) with JSON lines and checks what
# it read back, not only that it ended well: in cycle 1 the simulated PLC's
# first values, in cycles 2 and 3 the two writes' values (setpoints 1234, 42;
# the first markers 0, 1), both writes confirmed and the one-off read
# answered. A cycle line dropped because the output fell behind (counted in
# the summary) is not a failure; the last cycle's line is always written.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(mktemp)
trap 'rm -f "$out"' EXIT
scripts/run-example.sh --json >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json
import sys

events = [json.loads(line) for line in open(sys.argv[1]) if line.startswith("{")]
problems = []


def values(cycle, name):
    for event in events:
        if event.get("event") == "cycle" and event.get("cycle") == cycle:
            for variable in event["variables"]:
                if variable["name"] == name:
                    return variable["values"]
    return None


# A cycle line that the output could not keep up with gives way to the next
# one and is counted in the summary; the last cycle's line is always there.
cycles = [e["cycle"] for e in events if e.get("event") == "cycle"]
summary = [e for e in events if e.get("event") == "summary"]
dropped = summary[0].get("droppedCycles", 0) if summary else 0
if 3 not in cycles or len(cycles) + dropped != 3:
    problems.append(f"cycle lines {cycles} with {dropped} dropped, not three cycles")
if values(1, "setpoints") == [1234, 42]:
    problems.append("cycle 1 already shows the written setpoints")
for cycle in (2, 3):
    if cycle not in cycles:
        continue
    if values(cycle, "setpoints") != [1234, 42]:
        problems.append(f"cycle {cycle}: setpoints {values(cycle, 'setpoints')}, not [1234, 42]")
    markers = values(cycle, "markers")
    if not markers or markers[:2] != [0, 1]:
        problems.append(f"cycle {cycle}: markers {markers}, not starting 0, 1")
writes = {e["name"]: e["state"] for e in events if e.get("event") == "write"}
if writes != {"setpoints": "confirmed", "markers": "confirmed"}:
    problems.append(f"write states: {writes}")
onces = [e for e in events if e.get("event") == "once"]
if len(onces) != 1 or onces[0].get("outcome") != "success":
    problems.append(f"one-off reads: {onces}")
if len(summary) != 1 or summary[0].get("exit") != 0:
    problems.append("no summary with exit 0")
if problems:
    print("the example did not read back what it wrote:", *problems, sep="\n    ", file=sys.stderr)
    sys.exit(1)
print("example: both writes read back in cycles 2 and 3, one-off read answered")
PY

# The meter: typed and scaled values as an engineer reads them, and a typed
# write read back.
scripts/run-example.sh meter --json >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json
import sys

events = [json.loads(line) for line in open(sys.argv[1]) if line.startswith("{")]
problems = []


def value(cycle, name):
    for event in events:
        if event.get("event") == "cycle" and event.get("cycle") == cycle:
            for variable in event["variables"]:
                if variable["name"] == name:
                    return variable.get("value")
    return None


cycles = [e["cycle"] for e in events if e.get("event") == "cycle"]
expected = {"voltage": 230.4, "energy": 123456.789, "temperature": -5.5, "running": True}
for cycle in cycles:
    for name, want in expected.items():
        got = value(cycle, name)
        if got != want:
            problems.append(f"cycle {cycle}: {name} {got!r}, not {want!r}")
    want = 21.5 if cycle == 1 else 22.5
    if value(cycle, "setpoint") != want:
        problems.append(f"cycle {cycle}: setpoint {value(cycle, 'setpoint')!r}, not {want}")
if 3 not in cycles:
    problems.append(f"cycle lines {cycles}, no third cycle")
writes = {e["name"]: e["state"] for e in events if e.get("event") == "write"}
if writes != {"setpoint": "confirmed"}:
    problems.append(f"write states: {writes}")
onces = [e for e in events if e.get("event") == "once"]
if len(onces) != 1 or onces[0].get("value") != 123456.789:
    problems.append(f"one-off reads: {onces}")
if problems:
    print("the meter example did not read what the meter holds:", *problems, sep="\n    ",
          file=sys.stderr)
    sys.exit(1)
print("meter example: typed values read, the typed setpoint written and read back")
PY
