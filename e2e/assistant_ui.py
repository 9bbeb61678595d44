#!/usr/bin/env python3
"""The user interface's side of the control request `assistant`.

assistant_ui.py reply SOCK PEER             prints the reply, then every event until the end
assistant_ui.py first SOCK PEER             prints the reply and closes the connection
assistant_ui.py session SOCK PEER OUT CMDS  writes the reply and every event to OUT, one line
                                            each as "<seconds since start> <json>", and sends
                                            each line of the FIFO CMDS as a command; the line
                                            "quit" closes the connection, "end" is printed to
                                            OUT when the daemon ends it
"""
import json
import os
import socket
import struct
import sys
import threading
import time


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def read_exact(s, n):
    data = b""
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except OSError:
            return None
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
    body = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()
    s.sendall(struct.pack(">I", len(body)) + body)


def main():
    mode, path, peer = sys.argv[1], sys.argv[2], sys.argv[3]
    s = connect(path)
    send(s, {"op": "assistant", "peer": peer})
    if mode in ("reply", "first"):
        s.settimeout(40)
        for body in frames(s):
            print(body, flush=True)
            if mode == "first":
                break
        return
    out_path, cmds = sys.argv[4], sys.argv[5]
    start = time.monotonic()
    out = open(out_path, "a", buffering=1)
    done = threading.Event()

    def reader():
        for body in frames(s):
            out.write("%.3f %s\n" % (time.monotonic() - start, body))
        out.write("%.3f end\n" % (time.monotonic() - start))
        out.flush()
        done.set()
        os._exit(0)

    threading.Thread(target=reader, daemon=True).start()
    while not done.is_set():
        with open(cmds) as fifo:
            for line in fifo:
                line = line.strip()
                if line == "quit":
                    s.shutdown(socket.SHUT_RDWR)
                    s.close()
                    done.wait(5)
                    return
                if line:
                    try:
                        send(s, json.loads(line))
                    except OSError:
                        return
    done.wait(1)


if __name__ == "__main__":
    main()
