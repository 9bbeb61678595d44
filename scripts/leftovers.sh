#!/usr/bin/env bash
# Prints and kills the processes whose environment holds TOLVA_TEST_RUN=MARK: after a test run,
# whatever a test started and did not end. Usage: scripts/leftovers.sh MARK
set -u
exec python3 - "TOLVA_TEST_RUN=$1" <<'PY'
import os, signal, sys, time

mark = sys.argv[1].encode()

def found():
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    pids.append(int(name))
        except OSError:
            pass  # gone, or a kernel thread
    return pids

def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"

# Two rounds: a child that a killed parent had started in the meantime is found in the second.
for _ in range(2):
    pids = found()
    if not pids:
        break
    for pid in pids:
        print(f"  {pid} {cmdline(pid)}", flush=True)
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    time.sleep(1)
PY
