#!/usr/bin/env python3
"""The two outside ends of the gamepad relay for the end-to-end tests.

controller HOST PORT LOG [--late SECONDS]: a UDP controller that answers every datagram with
  20 bytes and writes the length of each datagram it got to LOG, one per line; with --late it
  binds only after SECONDS, so that packets sent before are refused by the kernel.
program SOCKET PEER COUNT [--hold SECONDS] [--bad]: a local gamepad program. It sends the control
  request joy, prints the reply with its time, then COUNT valid packets at 50 a second (with --bad also a
  71-byte one and one whose magic is wrong), prints every frame it receives as a JSON line
  {"kind", "len", "text" (0x22) or "hex" (0x21)} and closes after --hold seconds.
"""
import json
import socket
import struct
import sys
import threading
import time


def controller(host, port, log, late):
    if late:
        time.sleep(late)
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.bind((host, port))
    with open(log, "a", buffering=1) as out:
        out.write("up\n")
        while True:
            data, addr = s.recvfrom(2048)
            out.write("%d\n" % len(data))
            s.sendto(bytes(range(20)), addr)


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        got = sock.recv(n - len(buf))
        if not got:
            return None
        buf += got
    return buf


def frame(kind, payload):
    return struct.pack(">BI", kind, len(payload)) + payload


def program(path, peer, count, hold, bad):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    req = json.dumps({"op": "joy", "peer": peer}).encode()
    s.sendall(struct.pack(">I", len(req)) + req)
    head = read_exact(s, 4)
    if head is None:
        print(json.dumps({"reply": None}), flush=True)
        return
    body = read_exact(s, struct.unpack(">I", head)[0])
    print(json.dumps({"reply": json.loads(body), "t": time.time()}, ensure_ascii=False), flush=True)
    if not json.loads(body).get("ok"):
        return

    def reader():
        while True:
            h = read_exact(s, 5)
            if h is None:
                print(json.dumps({"closed": time.time()}), flush=True)
                return
            kind, n = struct.unpack(">BI", h)
            p = read_exact(s, n) or b""
            line = {"kind": kind, "len": n, "t": time.time()}
            if kind == 0x22:
                line["text"] = p.decode()
            else:
                line["hex"] = p.hex()
            print(json.dumps(line), flush=True)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    pkt = b"FJOY" + bytes(68)
    for i in range(count):
        s.sendall(frame(0x20, pkt))
        time.sleep(0.02)
    if bad:
        s.sendall(frame(0x20, b"FJOY" + bytes(67)))
        s.sendall(frame(0x20, b"XJOY" + bytes(68)))
        s.sendall(frame(0x11, b"{}"))
    deadline = time.time() + hold
    while time.time() < deadline and t.is_alive():
        time.sleep(0.05)
    s.close()


def main():
    args = sys.argv[1:]
    if args[0] == "controller":
        late = float(args[args.index("--late") + 1]) if "--late" in args else 0
        controller(args[1], int(args[2]), args[3], late)
    elif args[0] == "program":
        hold = float(args[args.index("--hold") + 1]) if "--hold" in args else 2
        program(args[1], args[2], int(args[3]), hold, "--bad" in args)


if __name__ == "__main__":
    main()
