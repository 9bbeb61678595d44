#!/usr/bin/env python3
"""A control client as the front ends are: framed JSON over the daemon's Unix socket.

ctl_client.py req SOCK JSON        one request; prints every framed reply, one per line
ctl_client.py first SOCK JSON N    one request; prints the first N framed replies, then closes
ctl_client.py relay SOCK JSON N    one request; after its reply sends N random bytes and prints
                                   "same" when the same N bytes come back
ctl_client.py oversize SOCK        announces 65537 bytes; prints "closed" when nothing comes back
ctl_client.py parallel SOCK N      N clients at once ask for status; prints how many got it
"""
import json
import socket
import struct
import sys
import threading


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    return s


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frames(s):
    while True:
        head = read_exact(s, 4)
        if head is None:
            return
        (length,) = struct.unpack(">I", head)
        body = read_exact(s, length)
        if body is None:
            return
        yield body.decode()


def send(s, obj):
    body = json.dumps(obj, ensure_ascii=False).encode()
    s.sendall(struct.pack(">I", len(body)) + body)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "req":
        s = connect(path)
        send(s, json.loads(sys.argv[3]))
        for body in frames(s):
            print(body, flush=True)
    elif mode == "first":
        s = connect(path)
        send(s, json.loads(sys.argv[3]))
        for i, body in enumerate(frames(s)):
            print(body, flush=True)
            if i + 1 >= int(sys.argv[4]):
                break
        s.close()
    elif mode == "relay":
        import hashlib
        import os
        n = int(sys.argv[4])
        s = connect(path)
        s.settimeout(120)
        send(s, json.loads(sys.argv[3]))
        head = read_exact(s, 4)
        (length,) = struct.unpack(">I", head)
        reply = read_exact(s, length).decode()
        print(reply, flush=True)
        if not json.loads(reply).get("ok"):
            return
        data = os.urandom(1 << 20)
        want = hashlib.sha256()

        def writer():
            left = n
            while left > 0:
                chunk = data[: min(left, len(data))]
                s.sendall(chunk)
                want.update(chunk)
                left -= len(chunk)
            s.shutdown(socket.SHUT_WR)

        t = threading.Thread(target=writer)
        t.start()
        got = hashlib.sha256()
        total = 0
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got.update(chunk)
            total += len(chunk)
        t.join()
        print("same" if total == n and got.digest() == want.digest() else "differs %d" % total)
    elif mode == "oversize":
        s = connect(path)
        s.sendall(struct.pack(">I", 65537) + b"x" * 100)
        try:
            got = s.recv(1)
        except ConnectionResetError:
            got = b""
        print("closed" if got == b"" else "answered")
    elif mode == "parallel":
        n = int(sys.argv[3])
        ok = []
        lock = threading.Lock()

        def one():
            try:
                s = connect(path)
                send(s, {"op": "status"})
                reply = json.loads(next(frames(s)))
                if reply.get("app_version"):
                    with lock:
                        ok.append(1)
            except Exception as e:  # noqa: BLE001 - counted as a miss
                print(e, file=sys.stderr)

        threads = [threading.Thread(target=one) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(ok))


if __name__ == "__main__":
    main()
