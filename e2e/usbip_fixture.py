#!/usr/bin/env python3
"""A stand-in for the USB/IP server on 127.0.0.1:3240.

usbip_fixture.py reply    answers OP_REQ_IMPORT for 1-4 with a fixed reply (bus 1, device 5),
                          then echoes every byte until the client ends its side
usbip_fixture.py bye      as reply, but closes the connection once it has echoed "BYE"
usbip_fixture.py silent   takes the import request and never answers
Prints "ready" once listening, and "request" for each import request it reads.
"""
import socket
import struct
import sys
import threading


def reply_bytes():
    head = struct.pack(">HHI", 0x0111, 0x0003, 0)
    path = b"/sys/devices/platform/dummy_hcd.0/usb1/1-4".ljust(256, b"\0")
    busid = b"1-4".ljust(32, b"\0")
    nums = struct.pack(">IIIHHHBBBBBB", 1, 5, 3, 0x046D, 0xC52B, 0x1201, 0, 0, 0, 1, 1, 1)
    return head + path + busid + nums


def read_exact(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(c, mode):
    req = read_exact(c, 40)
    if req is not None:
        print("request", flush=True)
    if req is None or req[2:4] != b"\x80\x03" or req[8:11] != b"1-4":
        c.close()
        return
    if mode == "silent":
        threading.Event().wait()
    c.sendall(reply_bytes())
    while True:
        d = c.recv(1 << 20)
        if not d:
            c.shutdown(socket.SHUT_WR)
            c.close()
            return
        c.sendall(d)
        if mode == "bye" and b"BYE" in d:
            c.shutdown(socket.SHUT_RDWR)
            c.close()
            return


def main():
    mode = sys.argv[1]
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 3240))
    s.listen(8)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, mode), daemon=True).start()


if __name__ == "__main__":
    main()
