#!/usr/bin/env python3
"""A user interface's audio session: the control request `audio`, its records, the hang-up.

audio_client.py session SOCK PEER MODE SECONDS
    asks for the session, prints every record as "<seconds since the reply> <json>" and closes
    the connection after SECONDS (or when the daemon ends it first; then prints "ended")
audio_client.py rates FILE
    checks the counter records of a session's output: one at once, then one a second with
    `packets` rising by about 50 each time; prints "ok" or what is wrong
"""
import json
import socket
import struct
import sys
import time


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def session(path, peer, mode, seconds):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    body = json.dumps({"op": "audio", "peer": peer, "mode": mode}).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    start = None
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            head = read_exact(s, 4)
        except socket.timeout:
            break
        if head is None:
            print("ended", flush=True)
            return
        (length,) = struct.unpack(">I", head)
        record = read_exact(s, length).decode()
        now = time.monotonic()
        if start is None:
            start = now
        print("%.3f %s" % (now - start, record), flush=True)
    s.close()


def rates(path):
    lines = [l.split(" ", 1) for l in open(path, encoding="utf-8") if l[0].isdigit()]
    recs = [(float(t), json.loads(r)) for t, r in lines]
    if not recs or recs[0][1] != {"ok": True}:
        return "no start reply: %r" % recs[:1]
    counts = recs[1:]
    if len(counts) < 4:
        return "only %d counter records" % len(counts)
    if counts[0][0] > 0.5:
        return "the first counter record came after %.2f s" % counts[0][0]
    gaps = [b[0] - a[0] for a, b in zip(counts, counts[1:])]
    if any(g < 0.5 or g > 1.5 for g in gaps):
        return "counter records not a second apart: %r" % gaps
    steps = [b[1]["packets"] - a[1]["packets"] for a, b in zip(counts[1:], counts[2:])]
    steps.sort()
    median = steps[len(steps) // 2]
    if not 40 <= median <= 60:
        return "packets rise by %r a second" % steps
    if counts[-1][1]["bytes"] <= counts[-1][1]["packets"] * 20:
        return "bytes %r do not cover the packets" % counts[-1][1]
    return "ok"


def main():
    if sys.argv[1] == "session":
        session(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]))
    elif sys.argv[1] == "rates":
        print(rates(sys.argv[2]))


if __name__ == "__main__":
    main()
