#!/usr/bin/env python3
"""Watches a running daemon from the outside, the way its user sees it.

daemon_watch.py sample SOCK PID STOPFILE   asks for status every 100 ms and reads the daemon's
                                           resident memory and open descriptors until STOPFILE
                                           exists; prints one JSON line with the peaks, the
                                           slowest status and every status that failed
daemon_watch.py idle PID                   prints the resident kB and descriptors, each the
                                           median of five reads 100 ms apart
daemon_watch.py settle PID RSS FDS SECS [KB]
                                           waits up to SECS until both are within 10 % of the
                                           given values, the memory allowed KB more; prints
                                           the last reading, exit 1 if they never were
"""
import json
import os
import socket
import struct
import sys
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def status_secs(path):
    """Seconds from connecting to the end of the status reply; raises on any failure."""
    start = time.monotonic()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect(path)
        body = json.dumps({"op": "status"}).encode()
        s.sendall(struct.pack(">I", len(body)) + body)
        head = b""
        while len(head) < 4:
            chunk = s.recv(4 - len(head))
            if not chunk:
                raise OSError("closed before the reply")
            head += chunk
        (length,) = struct.unpack(">I", head)
        data = b""
        while len(data) < length:
            chunk = s.recv(length - len(data))
            if not chunk:
                raise OSError("closed inside the reply")
            data += chunk
        if "fp" not in json.loads(data):
            raise OSError("not a status: " + data.decode(errors="replace")[:200])
    finally:
        s.close()
    return time.monotonic() - start


def within(value, idle, extra=0):
    return abs(value - idle) <= idle * 0.1 + extra


def main():
    mode = sys.argv[1]
    if mode == "sample":
        path, pid, stop = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        peak_rss = peak_fds = samples = 0
        worst = 0.0
        failures = []
        while not os.path.exists(stop):
            try:
                worst = max(worst, status_secs(path))
            except (OSError, ValueError) as e:
                failures.append(str(e))
            peak_rss = max(peak_rss, rss_kb(pid))
            peak_fds = max(peak_fds, fds(pid))
            samples += 1
            time.sleep(0.1)
        print(json.dumps({"samples": samples, "peak_rss_kb": peak_rss, "peak_fds": peak_fds,
                          "worst_status_ms": round(worst * 1000), "failures": failures[:5]}),
              flush=True)
    elif mode == "idle":
        pid = int(sys.argv[2])
        rss, fd = [], []
        for _ in range(5):
            rss.append(rss_kb(pid))
            fd.append(fds(pid))
            time.sleep(0.1)
        print(sorted(rss)[2], sorted(fd)[2])
    elif mode == "settle":
        pid, rss0, fds0, secs = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
        extra = int(sys.argv[6]) if len(sys.argv) > 6 else 0
        end = time.monotonic() + secs
        start = time.monotonic()
        while True:
            rss, fd = rss_kb(pid), fds(pid)
            if (within(rss, rss0, extra) and within(fd, fds0)) or time.monotonic() > end:
                break
            time.sleep(0.2)
        ok = within(rss, rss0, extra) and within(fd, fds0)
        print(json.dumps({"rss_kb": rss, "fds": fd, "settled": ok,
                          "after_s": round(time.monotonic() - start, 1)}), flush=True)
        sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
