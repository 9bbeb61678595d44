#!/usr/bin/env python3
"""A peer that B offers a directory tries to leave it through a link that a process on B renames
into the offered path, again and again, while the peer gets and lists below it through A's
control request `open` (its stream to B is relayed raw). Each round is one request of one kind:

  tree  get OFFERED/x, a directory: its tree as records
  file  get OFFERED/x/inside.txt
  list  list OFFERED/x
  all   get OFFERED, whose entries x and lnk swap places while it goes out

The outside directory holds secret.txt and an inside.txt that reads "outside". Prints one JSON
line of counts per kind; exit status 1 when any round saw anything of the outside directory.

offer_escape.py SOCK_A PEER_B OFFERED ROUNDS

Every kind runs ROUNDS rounds in two threads of its own, so that requests meet the swaps often.
"""
import json
import socket
import struct
import sys
import threading

sock_a, peer, offered, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
OUTSIDE_BODY = b"outside\n"


class Reader:
    def __init__(self, s):
        self.s = s
        self.buf = b""

    def exact(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def record(self):
        head = self.exact(4)
        if head is None:
            return None
        body = self.exact(struct.unpack(">I", head)[0])
        return None if body is None else json.loads(body)


def request(req):
    """A reader on A's relayed stream to B after an ok reply; None when B refused."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(sock_a)
    body = json.dumps({"op": "open", "peer": peer, "req": req}).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    r = Reader(s)
    reply = r.record()
    if not reply or not reply.get("ok"):
        s.close()
        return None
    return r


def get(path):
    """(served, outside seen, ended with an error record)"""
    r = request({"svc": "get", "path": path})
    if r is None:
        return False, False, False
    outside = False
    failed = False
    while True:
        rec = r.record()
        if rec is None or rec.get("t") in ("end", "error"):
            failed = rec is None or rec.get("t") == "error"
            break
        if rec.get("t") != "file":
            continue
        names = (rec.get("rel") or "") + "/" + (rec.get("name") or "")
        data = r.exact(rec["size"])
        if data is None:
            failed = True
            break
        if "secret.txt" in names or data == OUTSIDE_BODY:
            outside = True
    r.s.close()
    return True, outside, failed


def listing(path):
    r = request({"svc": "list", "path": path})
    if r is None:
        return False, False, False
    outside = False
    failed = False
    while True:
        rec = r.record()
        if rec is None or rec.get("t") in ("end", "error"):
            failed = rec is None or rec.get("t") == "error"
            break
        if rec.get("t") == "entries":
            if any(e["name"] == "secret.txt" for e in rec["entries"]):
                outside = True
    r.s.close()
    return True, outside, failed


kinds = {
    "tree": lambda: get(offered + "/x"),
    "file": lambda: get(offered + "/x/inside.txt"),
    "list": lambda: listing(offered + "/x"),
    "all": lambda: get(offered),
}
counts = {k: {"served": 0, "refused": 0, "failed": 0, "escapes": 0} for k in kinds}
lock = threading.Lock()


def worker(kind, n):
    for _ in range(n):
        served, outside, failed = kinds[kind]()
        with lock:
            c = counts[kind]
            c["served" if served else "refused"] += 1
            c["failed"] += failed
            c["escapes"] += outside


threads = [threading.Thread(target=worker, args=(k, n))
           for k in kinds for n in (rounds // 2, rounds - rounds // 2)]
for t in threads:
    t.start()
for t in threads:
    t.join()

escapes = sum(c["escapes"] for c in counts.values())
print(json.dumps({"rounds": rounds, "escapes": escapes, "kinds": counts}))
sys.exit(1 if escapes else 0)
