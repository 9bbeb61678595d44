#!/usr/bin/env python3
"""A peer held to an export tries to leave it through a link: it opens a file-system stream for a
real directory inside the export, lets B's gate check it, renames a link to an outside directory
into that path, and only then sends its request (a listing, or a file to create). Through A's
control request `fs`, whose stream to B is relayed raw. Prints one JSON line; exit status 1 when
anything outside the export was listed or created.

fs_escape.py SOCK_A PEER_B EXPORT OUTSIDE ROUNDS
"""
import json
import os
import socket
import struct
import sys
import time

sock_a, peer, export, outside, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(
    sys.argv[5])


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frame(body):
    return struct.pack(">I", len(body)) + body


def open_stream(path):
    """A's stream to B for `path`, its request not sent yet; None when A refused."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(sock_a)
    s.sendall(frame(json.dumps({"op": "fs", "peer": peer, "path": path}).encode()))
    (n,) = struct.unpack(">I", read_exact(s, 4))
    if not json.loads(read_exact(s, n)).get("ok"):
        s.close()
        return None
    return s


def send_request(s, request):
    """The reply record and its payload, or (None, b"") when the stream ended without one."""
    s.sendall(frame(json.dumps(request).encode()) + struct.pack(">I", 0))
    s.shutdown(socket.SHUT_WR)
    rest = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    s.close()
    if len(rest) < 4:
        return None, b""
    (n,) = struct.unpack(">I", rest[:4])
    reply = json.loads(rest[4:4 + n])
    (m,) = struct.unpack(">I", rest[4 + n:8 + n])
    return reply, rest[8 + n:8 + n + m]


def rename(src, dst):
    s = open_stream(export)
    reply, _ = send_request(s, {"op": "rename", "from": src, "to": dst}) if s else (None, b"")
    if reply != {"r": "ok"}:
        print(json.dumps({"rename": [src, dst], "reply": reply}), file=sys.stderr)
    return reply == {"r": "ok"}


escapes = 0
served = 0
refused = 0
# The gate runs as B takes the stream in and the swap must come after it: a round refused
# because the swap came first (the gate then sees the link) gives the next ones longer.
pause = 0.3
for i in range(rounds):
    s = open_stream(os.path.join(export, "x"))
    if s is None:
        refused += 1
        continue
    time.sleep(pause)
    if not (rename("x", "xdir") and rename("lnk", "x")):
        print(json.dumps({"error": "swap", "round": i}))
        sys.exit(2)
    if i % 2 == 0:
        reply, data = send_request(s, {"op": "readdir", "path": ""})
        if reply is not None and reply.get("r") == "entries":
            served += 1
            names = [e["name"] for e in json.loads(data)]
            if "secret.txt" in names:
                escapes += 1
        elif reply is not None:
            refused += 1
            pause = min(pause * 2, 5)
    else:
        reply, _ = send_request(
            s, {"op": "create", "path": "planted.txt", "mode": 420, "exclusive": True})
        if reply is not None and reply.get("r") == "attr":
            served += 1
        elif reply is not None:
            refused += 1
            pause = min(pause * 2, 5)
        if os.path.lexists(os.path.join(outside, "planted.txt")):
            escapes += 1
            os.remove(os.path.join(outside, "planted.txt"))
    if os.path.lexists(os.path.join(export, "xdir", "planted.txt")):
        os.remove(os.path.join(export, "xdir", "planted.txt"))
    if not (rename("x", "lnk") and rename("xdir", "x")):
        print(json.dumps({"error": "swap back", "round": i}))
        sys.exit(2)

print(json.dumps({"rounds": rounds, "served": served, "refused": refused, "escapes": escapes}))
sys.exit(1 if escapes else 0)
