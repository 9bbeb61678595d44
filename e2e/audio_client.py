#!/usr/bin/env python3
"""A user interface's audio session: the control request `audio`, its records, the hang-up.

audio_client.py session SOCK PEER MODE SECONDS
    asks for the session, prints every record as "<seconds since the reply> <json>" and closes
    the connection after SECONDS (or when the daemon ends it first; then prints "ended")
audio_client.py rates FILE
    checks the counter records of a session's output: one at once, then one a second with
    `packets` rising by about 50 each time once sound flows; prints "ok" or what is wrong
audio_client.py heard FILE N
    exits 0 when a counter record of a session's output counts N packets or more
audio_client.py gaps SOCK PEER COUNT
    listens to PEER's microphone through a raw stream until COUNT audio packets came; prints
    "packets P gaps G" (G: packets missing between the first and the last sequence number)
audio_client.py hz FILE START END
    the frequency of the left channel of 48 kHz stereo s16le FILE between the byte offsets,
    from the periods between its rising zero crossings where it sounds; prints it in whole
    Hz, or "silent"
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
    # The source's first sound may come a while after the start (a sound server that was idle
    # wakes late); the rate counts from the first record with packets on.
    flowing = [i for i, (_, r) in enumerate(counts) if r["packets"] > 0]
    if not flowing:
        return "no packets: %r" % [r for _, r in counts]
    steady = counts[flowing[0]:]
    if len(steady) < 3:
        return "only %d counter records after the first packet" % len(steady)
    steps = [b[1]["packets"] - a[1]["packets"] for a, b in zip(steady, steady[1:])]
    steps.sort()
    median = steps[len(steps) // 2]
    if not 40 <= median <= 60:
        return "packets rise by %r a second" % steps
    if counts[-1][1]["bytes"] <= counts[-1][1]["packets"] * 20:
        return "bytes %r do not cover the packets" % counts[-1][1]
    return "ok"


def heard(path, n):
    for line in open(path, encoding="utf-8"):
        if line[0].isdigit():
            record = json.loads(line.split(" ", 1)[1])
            if record.get("packets", 0) >= n:
                return True
    return False


def gaps(path, peer, count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(path)
    req = {"op": "open", "peer": peer, "req": {"svc": "audio", "op": "listen", "source": ""}}
    body = json.dumps(req).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    head = read_exact(s, 4)
    reply = json.loads(read_exact(s, struct.unpack(">I", head)[0]))
    if not reply.get("ok"):
        return "refused: %r" % reply
    seqs = []
    while len(seqs) < count:
        head = read_exact(s, 5)
        if head is None:
            break
        kind, length = struct.unpack(">BI", head)
        payload = read_exact(s, length)
        if payload is None:
            break
        if kind == 0x12 and len(payload) >= 20:
            seqs.append(struct.unpack(">I", payload[8:12])[0])
    s.close()
    if not seqs:
        return "packets 0 gaps 0"
    return "packets %d gaps %d" % (len(seqs), seqs[-1] - seqs[0] + 1 - len(seqs))


def hz(path, start, end):
    with open(path, "rb") as f:
        f.seek(start - start % 4)
        data = f.read(max(0, end - start) // 4 * 4)
    left = struct.unpack("<%dh" % (len(data) // 2), data)[0::2]
    # Periods between rising zero crossings, placed between samples. A player that underruns
    # under load splices silence into the tone; such a gap makes one long period (or none), so
    # periods far from the median are left out instead of pulling the estimate down.
    rises = []
    sounding = 0
    for i in range(1, len(left)):
        x, y = left[i - 1], left[i]
        if abs(y) >= 1000:
            sounding += 1
        if x < 0 <= y and max(abs(v) for v in left[max(0, i - 60):i + 60]) >= 1000:
            rises.append(i - 1 + (-x) / (y - x))
    if sounding < 48000 // 2 or len(rises) < 3:
        return "silent"
    periods = sorted(b - a for a, b in zip(rises, rises[1:]))
    median = periods[len(periods) // 2]
    kept = [p for p in periods if 0.8 * median <= p <= 1.25 * median]
    return "%d" % round(48000 / (sum(kept) / len(kept)))


def main():
    if sys.argv[1] == "session":
        session(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]))
    elif sys.argv[1] == "rates":
        print(rates(sys.argv[2]))
    elif sys.argv[1] == "heard":
        sys.exit(0 if heard(sys.argv[2], int(sys.argv[3])) else 1)
    elif sys.argv[1] == "gaps":
        print(gaps(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    elif sys.argv[1] == "hz":
        print(hz(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))


if __name__ == "__main__":
    main()
