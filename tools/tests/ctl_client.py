#!/usr/bin/env python3
"""A control client as the front ends are: framed JSON over the daemon's Unix socket.

ctl_client.py req SOCK JSON        one request; prints every framed reply, one per line
ctl_client.py first SOCK JSON N    one request; prints the first N framed replies, then closes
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
