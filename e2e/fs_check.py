#!/usr/bin/env python3
"""The remote file system end to end: every exchange goes through A's control request `fs` to
B, which serves its exports. Prints one "FAIL ..." line per failed check; exit status 1 then.

fs_check.py SOCK_A PEER_B EXPORT READONLY_EXPORT OUTSIDE LOG_B SOCK_C
"""
import ctypes
import json
import os
import socket
import struct
import sys
import threading
import time

sock_a, peer, export, ro_export, outside, log_b, sock_c = sys.argv[1:8]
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


def exchange(request, payload=b"", path=export, sock=sock_a, raw=None):
    """One exchange on a new stream. Returns (control answer, reply or None, payload or None,
    every byte after the control answer)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(sock)
    ctl = json.dumps({"op": "fs", "peer": peer, "path": path}).encode()
    s.sendall(frame(ctl))
    (n,) = struct.unpack(">I", read_exact(s, 4))
    answer = json.loads(read_exact(s, n))
    if not answer.get("ok"):
        return answer, None, None, b""
    if raw is None:
        body = request if isinstance(request, bytes) else json.dumps(request).encode()
        raw = frame(body) + struct.pack(">I", len(payload)) + payload
    try:
        s.sendall(raw)
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    rest = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    except OSError:
        pass
    s.close()
    if len(rest) < 4:
        return answer, None, None, rest
    (n,) = struct.unpack(">I", rest[:4])
    reply = json.loads(rest[4:4 + n])
    (m,) = struct.unpack(">I", rest[4 + n:8 + n])
    return answer, reply, rest[8 + n:8 + n + m], rest


def call(request, **kw):
    return exchange(request, **kw)[1]


def err(request, **kw):
    r = call(request, **kw)
    return r.get("errno") if r and r.get("r") == "err" else r


def attr(request, **kw):
    r = call(request, **kw)
    assert r and r.get("r") == "attr", (request, r)
    return r["attr"]


def mode(path):
    return os.lstat(path).st_mode & 0o7777


E = export
# ---- hello, stat, create, open
check(call({"op": "hello"}) == {"r": "hello", "caps": ["read_file", "write_file", "changes"]},
      "hello")
root = attr({"op": "stat", "path": ""})
check(root["kind"] == "dir" and root["ino"] == 0 and root["uid"] == 0, f"stat root {root}")
a = attr({"op": "create", "path": "ro-made", "mode": 292, "exclusive": True})
check(a["mode"] == 292 and mode(f"{E}/ro-made") == 0o444, f"create 292: {a}")
with open(f"{E}/t", "w") as f:
    f.write("something")
a = attr({"op": "open", "path": "t", "write": True, "truncate": True})
check(a["size"] == 0 and os.path.getsize(f"{E}/t") == 0, f"open truncate: {a}")

# ---- setattr
check(attr({"op": "setattr", "path": "t", "mode": 292})["mode"] == 292 and mode(f"{E}/t") == 0o444,
      "setattr 292")
check(attr({"op": "setattr", "path": "t", "mode": 420})["mode"] == 420 and mode(f"{E}/t") == 0o644,
      "setattr 420")
with open(f"{E}/ro-file", "w") as f:
    f.write("read only!")
os.chmod(f"{E}/ro-file", 0o444)
check(err({"op": "setattr", "path": "ro-file", "size": 2}) == 13, "size without handle")
a = attr({"op": "setattr", "path": "ro-file", "size": 2, "handle": True})
check(a["size"] == 2 and os.path.getsize(f"{E}/ro-file") == 2 and mode(f"{E}/ro-file") == 0o444,
      f"size with handle: {a}")
for t in (-1, 99):
    a = attr({"op": "setattr", "path": "t", "mtime": {"at": t}})
    st = os.stat(f"{E}/t")
    check(a["mtime"] == 0 and st.st_mtime_ns == 0, f"mtime {t}: {a['mtime']} {st.st_mtime_ns}")

# ---- rename
with open(f"{E}/case", "w") as f:
    f.write("c")
check(call({"op": "rename", "from": "case", "to": "CASE"}) == {"r": "ok"} and
      os.path.exists(f"{E}/CASE") and not os.path.exists(f"{E}/case"), "case-only rename")
check(call({"op": "rename", "from": "CASE", "to": "ro-file"}) == {"r": "ok"} and
      open(f"{E}/ro-file").read() == "c", "rename onto a read-only file")
with open(f"{E}/other", "w") as f:
    f.write("o")
check(err({"op": "rename", "from": "other", "to": "t", "noreplace": True}) == 17, "noreplace")
os.makedirs(f"{E}/dir1")
os.makedirs(f"{E}/full/inner")
check(err({"op": "rename", "from": "other", "to": "dir1"}) == 21, "file onto directory")
check(err({"op": "rename", "from": "dir1", "to": "other"}) == 20, "directory onto file")
check(err({"op": "rename", "from": "dir1", "to": "full"}) == 39 and os.path.isdir(f"{E}/dir1") and
      os.path.isdir(f"{E}/full/inner"), "onto a non-empty directory")

# ---- unlink, rmdir, statfs
os.symlink("dir1", f"{E}/ldir")
check(call({"op": "unlink", "path": "ldir"}) == {"r": "ok"} and os.path.isdir(f"{E}/dir1") and
      not os.path.lexists(f"{E}/ldir"), "unlink of a link to a directory")
check(err({"op": "rmdir", "path": ""}) == 16, "rmdir root")
r = call({"op": "statfs", "path": ""})
check(r and r["r"] == "statfs" and r["st"]["namelen"] == 255 and not r["st"]["readonly"],
      f"statfs {r}")

# ---- paths
answer, r, _, _ = exchange({"op": "stat", "path": "/a"})
for bad in ("/a", "a/", "a//b", "a/./b", "../x"):
    check(err({"op": "stat", "path": bad}) == 13, f"path {bad}")
check(err({"op": "stat", "path": "n" * 256}) == 36, "256-byte name")
check(err({"op": "stat", "path": "a/" * 2048 + "b"}) == 36, "4097-byte path")
check(err({"op": "stat", "path": "a\u0000b"}) == 22, "NUL")
os.symlink("dir1", f"{E}/lmid")
check(err({"op": "stat", "path": "lmid/x"}) == 20, "link in the middle")
# Names that other systems cannot hold are ordinary ones here.
for name in ("CON", "COM1.txt", "aux.c", "con.h", "a:b", "a.", "a ", "q?*", "b\\s", "t\"<>|"):
    check(attr({"op": "create", "path": name, "mode": 420, "exclusive": True})["kind"] == "file"
          and os.path.exists(f"{E}/{name}"), f"create {name}")
    check(call({"op": "unlink", "path": name}) == {"r": "ok"} and not os.path.exists(f"{E}/{name}"),
          f"unlink {name}")
check(err({"op": "stat", "path": "a:b"}) == 2, "stat missing a:b")
with open(f"{E}/a:b", "w") as f:
    f.write("xy")
check(attr({"op": "stat", "path": "a:b"})["size"] == 2, "stat a:b")
check(attr({"op": "open", "path": "a:b", "write": False})["size"] == 2, "open a:b")
check(call({"op": "unlink", "path": "a:b"}) == {"r": "ok"} and not os.path.exists(f"{E}/a:b"),
      "unlink a:b")

# ---- a FIFO answers 6 at once
os.mkfifo(f"{E}/fifo")
check(attr({"op": "stat", "path": "fifo"})["kind"] == "fifo", "stat fifo")
started = time.monotonic()
for req in ({"op": "open", "path": "fifo", "write": False},
            {"op": "read", "path": "fifo", "offset": 0, "len": 10},
            {"op": "read_file", "path": "fifo", "max": 10}):
    check(err(req) == 6, f"fifo {req['op']}")
check(time.monotonic() - started < 20, "fifo answers took long")

# ---- links swapped in while requests run never reach outside
os.makedirs(f"{E}/sw")
with open(f"{E}/sw/t", "w") as f:
    f.write("inside")
with open(f"{E}/last", "w") as f:
    f.write("inside")
os.chmod(f"{E}/sw/t", 0o644)
os.chmod(f"{E}/last", 0o644)
with open(f"{outside}/t", "w") as f:
    f.write("canary, do not touch")
os.chmod(f"{outside}/t", 0o604)
os.symlink(outside, f"{E}/sw_alt")
os.symlink(f"{outside}/t", f"{E}/last_alt")
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
stop = threading.Event()


def swap():
    while not stop.is_set():
        for a_, b_ in (("sw", "sw_alt"), ("last", "last_alt")):
            libc.renameat2(-100, f"{E}/{a_}".encode(), -100, f"{E}/{b_}".encode(), RENAME_EXCHANGE)


swapper = threading.Thread(target=swap)
swapper.start()
canary_size = len("canary, do not touch")
for i in range(40):
    for p in ("sw/t", "last"):
        for req in ({"op": "stat", "path": p},
                    {"op": "open", "path": p, "write": True, "truncate": True},
                    {"op": "setattr", "path": p, "mode": 292},
                    {"op": "setattr", "path": p, "mode": 420, "size": 1}):
            r = call(req)
            if r and r.get("r") == "attr":
                check(r["attr"]["size"] != canary_size and r["attr"]["mode"] != 0o604,
                      f"reported the canary: {req} {r}")
stop.set()
swapper.join()
check(open(f"{outside}/t").read() == "canary, do not touch" and mode(f"{outside}/t") == 0o604,
      "canary touched")

# ---- the gate
check(err({"op": "stat", "path": ""}, path=outside) == 13, "outside every export")
check(err({"op": "stat", "path": ""}, path=f"{E}/t") == 20, "a file inside an export")
check(err({"op": "stat", "path": ""}, path=f"{E}/missing") == 2, "a missing directory")
R = ro_export
check(err({"op": "unlink", "path": "missing"}, path=R) == 30, "read-only unlink")
answer, r, _, rest = exchange({"op": "write", "path": "x", "offset": 0}, payload=os.urandom(1 << 20),
                              path=R)
check(r == {"r": "err", "errno": 30}, f"read-only write: {r}")
with open(f"{R}/readable", "w") as f:
    f.write("r")
check(attr({"op": "open", "path": "readable", "write": False}, path=R)["size"] == 1,
      "read-only open for reading")
check(call({"op": "access", "path": "readable", "mask": 4}, path=R) == {"r": "ok"},
      "read-only access 4")
r = call({"op": "statfs", "path": ""}, path=R)
check(r and r["st"]["readonly"], "statfs readonly flag")
answer, r, _, _ = exchange({"op": "write", "path": "x", "offset": 0}, payload=os.urandom(1 << 20),
                           sock=sock_c)
check(r == {"r": "err", "errno": 13}, f"refused daemon: {answer} {r}")

# ---- requests the loop cannot serve
check(err({"op": "chmod", "path": "t"}) == 38, "unknown op")
big = frame(json.dumps({"op": "write", "path": "big", "offset": 0}).encode()) + \
    struct.pack(">I", 2097153) + b"x" * 16
answer, r, _, rest = exchange(None, raw=big)
check(r is None and rest == b"", f"oversized payload answered: {rest[:40]!r}")
check(not os.path.exists(f"{E}/big"), "oversized payload wrote")
_, r, data, rest = exchange({"op": "stat", "path": ""})
n = struct.unpack(">I", rest[:4])[0]
check(rest[4 + n:] == b"\0\0\0\0", f"empty payload bytes: {rest[4 + n:]!r}")

deadline = time.monotonic() + 10
text = ""
while time.monotonic() < deadline:
    text = open(log_b, encoding="utf-8", errors="replace").read()
    if "数据太长：2097153 字节" in text and "看不懂的请求" in text:
        break
    time.sleep(0.2)
check("数据太长：2097153 字节" in text, "B's log has no 数据太长")
check("目录映射：看不懂的请求（" in text and "），回 ENOSYS" in text, "B's log has no ENOSYS line")
check("目录映射：拒绝越界或不规范的路径 \"../x\"" in text, "B's log has no path warning")

print(f"remote file system: {checked[0]} checks, {len(failed)} failed", flush=True)
sys.exit(1 if failed else 0)
