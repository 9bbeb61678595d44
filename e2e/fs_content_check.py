#!/usr/bin/env python3
"""File contents, listings and the change watch end to end: every exchange goes through A's
control request `fs` to B. Prints one "FAIL ..." line per failed check; exit status 1 then.

fs_content_check.py SOCK_A PEER_B EXPORT OUTSIDE LOG_B
"""
import ctypes
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

sock_a, peer, export, outside, log_b = sys.argv[1:6]
E = export
failed = []
checked = [0]


def check(ok, what):
    checked[0] += 1
    if not ok:
        failed.append(what)
        print("FAIL", what, flush=True)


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


def exchange(request, payload=b""):
    """One exchange on a new stream: (reply, payload) or (None, None)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(90)
    s.connect(sock_a)
    s.sendall(frame(json.dumps({"op": "fs", "peer": peer, "path": export}).encode()))
    (n,) = struct.unpack(">I", read_exact(s, 4))
    answer = json.loads(read_exact(s, n))
    if not answer.get("ok"):
        return None, None
    body = json.dumps(request).encode()
    s.sendall(frame(body) + struct.pack(">I", len(payload)) + payload)
    s.shutdown(socket.SHUT_WR)
    head = read_exact(s, 4)
    if head is None:
        return None, None
    reply = json.loads(read_exact(s, struct.unpack(">I", head)[0]))
    m = struct.unpack(">I", read_exact(s, 4))[0]
    data = read_exact(s, m) if m else b""
    s.close()
    return reply, data


def err(request, payload=b""):
    r, _ = exchange(request, payload)
    return r.get("errno") if r and r.get("r") == "err" else r


# ---- contents: 3 MiB in three 1 MiB writes, read back
blob = os.urandom(3 << 20)
open(f"{E}/big", "wb").close()
for i in range(3):
    r, _ = exchange({"op": "write", "path": "big", "offset": i << 20},
                    blob[i << 20:(i + 1) << 20])
    check(r and r["r"] == "written" and r["n"] == 1 << 20, f"write chunk {i}: {r}")
back = b""
for i in range(3):
    r, data = exchange({"op": "read", "path": "big", "offset": i << 20, "len": 1 << 20})
    back += data or b""
check(hashlib.sha256(back).digest() == hashlib.sha256(blob).digest(), "3 MiB read back differs")
with open(f"{E}/short", "wb") as f:
    f.write(blob[:(5 << 19)])
r, data = exchange({"op": "read", "path": "short", "offset": 2 << 20, "len": 1 << 20})
check(r == {"r": "data"} and len(data) == 1 << 19, f"read at the end: {r} {len(data or b'')}")

# ---- bad input
with open(f"{E}/ten", "wb") as f:
    f.write(b"0123456789")
check(err({"op": "read", "path": "ten", "offset": 0, "len": 1048577}) == 22, "read len 1048577")
check(err({"op": "write", "path": "ten", "offset": (1 << 63) - 1}, b"x") == 27,
      "write at 2^63 - 1")
check(err({"op": "write", "path": "ten", "offset": 0}, b"x" * 1048577) == 22,
      "write of 1048577 bytes")
r, data = exchange({"op": "read_file", "path": "ten", "max": 9})
check(r and r["r"] == "file_data" and r["whole"] is False and data == b"", f"read_file 9: {r}")
r, data = exchange({"op": "read_file", "path": "ten", "max": 10})
check(r and r["whole"] is True and data == b"0123456789", f"read_file 10: {r}")
r, _ = exchange({"op": "write_file", "path": "wf", "mode": 292, "exclusive": True}, b"made")
check(r and r["r"] == "written" and r["n"] == 4 and open(f"{E}/wf", "rb").read() == b"made" and
      os.lstat(f"{E}/wf").st_mode & 0o7777 == 0o444, f"write_file: {r}")
check(open(f"{E}/ten", "rb").read() == b"0123456789", "refused writes changed the file")


# ---- listings
def listing(path):
    names, after, pages = [], None, 0
    while True:
        q = {"op": "readdir", "path": path}
        if after is not None:
            q["after"] = after
        r, data = exchange(q)
        if not r or r.get("r") != "entries":
            return None, r
        page = json.loads(data)
        pages += 1
        names += [e["name"] for e in page]
        if not r["more"]:
            return names, pages
        after = page[-1]["name"]


os.makedirs(f"{E}/many")
os.makedirs(f"{E}/empty")
want = set()
for i in range(10000):
    name = ("F%05d" if i % 2 else "f%05d") % i
    want.add(name)
    open(f"{E}/many/{name}", "wb").close()
names, pages = listing("many")
check(names is not None and len(names) == 10000 and set(names) == want, "10,000 names once each")
check(names == sorted(names, key=lambda n: n.encode()) and names[0].startswith("F"),
      "bytewise order, upper case first")
check(isinstance(pages, int) and pages > 1, f"one page for 10,000 entries: {pages}")
r, data = exchange({"op": "readdir", "path": "empty"})
check(r == {"r": "entries", "more": False} and data == b"[]", f"empty directory: {r} {data!r}")

# The same while another process deletes half of them.
doomed = sorted(n for n in want if n.startswith("f"))
deleter = threading.Thread(target=lambda: [os.unlink(f"{E}/many/{n}") for n in doomed])
deleter.start()
names2, pages2 = listing("many")
deleter.join()
check(names2 is not None, f"listing while deleting failed: {pages2}")
if names2 is not None:
    check(len(names2) == len(set(names2)), "a name twice while deleting")
    check(all(n in names2 for n in want if n.startswith("F")), "a remaining name missing")

os.makedirs(f"{E}/odd")
open(os.path.join(f"{E}/odd".encode(), b"bad\xff\xfename"), "wb").close()
open(f"{E}/odd/good", "wb").close()
r, data = exchange({"op": "readdir", "path": "odd"})
check(r and [e["name"] for e in json.loads(data)] == ["good"], f"a name not UTF-8 listed: {data!r}")

# ---- the change watch
os.makedirs(f"{E}/w")
with open(f"{E}/w/watched", "w") as f:
    f.write("w")


def fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


KINDS = ["file", "dir", "symlink", "fifo", "socket", "char", "block"]


def entry_hash(name, a):
    data = name.encode() + b"\xff" + bytes([KINDS.index(a["kind"])])
    data += a["mode"].to_bytes(4, "little") + a["ino"].to_bytes(8, "little")
    if a["kind"] != "dir":
        data += a["size"].to_bytes(8, "little")
        data += (a["mtime"] & (2**64 - 1)).to_bytes(8, "little")
        data += (a["ctime"] & (2**64 - 1)).to_bytes(8, "little")
    return fnv(data)


def dir_fp(path):
    r, data = exchange({"op": "readdir", "path": path})
    entries = json.loads(data)
    total = sum(entry_hash(e["name"], e["attr"]) for e in entries) & 0xFFFFFFFFFFFFFFFF
    return total ^ ((len(entries) * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF)


def path_fp(path):
    r, _ = exchange({"op": "stat", "path": path})
    return entry_hash("", r["attr"]) or 1


w_fp, f_fp = dir_fp("w"), path_fp("w/watched")
r, _ = exchange({"op": "changes", "dirs": [["w", w_fp]], "paths": [["w/watched", f_fp]],
                 "wait_ms": 0})
check(r == {"r": "changed", "dirs": []}, f"current fingerprints: {r}")
started = time.monotonic()
r, _ = exchange({"op": "changes", "dirs": [["gone", 0]], "wait_ms": 5000})
check(r == {"r": "changed", "dirs": ["gone"]} and time.monotonic() - started < 3,
      f"missing directory: {r}")


def touch_later():
    time.sleep(1.5)
    with open(f"{E}/w/watched", "a") as f:
        f.write("more")


toucher = threading.Thread(target=touch_later)
toucher.start()
started = time.monotonic()
r, _ = exchange({"op": "changes", "dirs": [["w", w_fp]], "paths": [["w/watched", f_fp]],
                 "wait_ms": 5000})
took = time.monotonic() - started
toucher.join()
check(r == {"r": "changed", "dirs": ["w"], "paths": ["w/watched"]} and took < 4.5,
      f"touched file: {r} after {took:.1f} s")

pairs = [["w", dir_fp("w")] for _ in range(70)]
pairs[64] = ["gone", 0]
started = time.monotonic()
r, _ = exchange({"op": "changes", "dirs": pairs, "wait_ms": 2000})
check(r == {"r": "changed", "dirs": []} and time.monotonic() - started >= 1.5,
      f"the 65th pair: {r}")

# ---- links swapped in while content requests run never reach outside
os.makedirs(f"{E}/sw")
with open(f"{E}/sw/t", "w") as f:
    f.write("inside")
with open(f"{outside}/t", "w") as f:
    f.write("canary, do not touch")
os.symlink(outside, f"{E}/sw_alt")
libc = ctypes.CDLL(None, use_errno=True)
stop = threading.Event()


def swap():
    while not stop.is_set():
        libc.renameat2(-100, f"{E}/sw".encode(), -100, f"{E}/sw_alt".encode(), 2)


swapper = threading.Thread(target=swap)
swapper.start()
for i in range(40):
    for q, payload in (({"op": "read", "path": "sw/t", "offset": 0, "len": 100}, b""),
                       ({"op": "read_file", "path": "sw/t", "max": 100}, b""),
                       ({"op": "readdir", "path": "sw"}, b""),
                       ({"op": "write", "path": "sw/t", "offset": 0}, b"INSIDE"),
                       ({"op": "write_file", "path": "sw/t", "mode": 420, "exclusive": False},
                        b"inside")):
        r, data = exchange(q, payload)
        check(b"canary" not in (data or b""), f"read the canary: {q}")
stop.set()
swapper.join()
check(open(f"{outside}/t").read() == "canary, do not touch" and os.listdir(outside) == ["t"],
      "canary touched")

deadline = time.monotonic() + 10
text = ""
while time.monotonic() < deadline:
    text = open(log_b, encoding="utf-8", errors="replace").read()
    if "目录映射：odd 里有 1 个名字转不成 UTF-8，没列出来" in text:
        break
    time.sleep(0.2)
check("目录映射：odd 里有 1 个名字转不成 UTF-8，没列出来" in text, "B's log has no UTF-8 count")

print(f"file contents and listings: {checked[0]} checks, {len(failed)} failed", flush=True)
sys.exit(1 if failed else 0)
