#!/usr/bin/env python3
"""GUI operations through a daemon's control socket, and a check of the PNG they return.

gui_client.py op SOCK PEER DISPLAY OP [PNG]   opens {"svc":"gui"} to PEER and prints the first
                                              reply; a screenshot's image goes to PNG
gui_client.py png FILE W H RRGGBB             checks an 8-bit RGB PNG of W x H in one colour
"""
import json
import socket
import struct
import sys
import zlib


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("stream ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def op(path, peer, display, op_text, png_out):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    req = {"op": "open", "peer": peer,
           "req": {"svc": "gui", "display": display, "op": json.loads(op_text)}}
    body = json.dumps(req).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    (length,) = struct.unpack(">I", read_exact(s, 4))
    reply = read_exact(s, length).decode()
    print(reply)
    if png_out and json.loads(reply).get("ok"):
        (n,) = struct.unpack(">I", read_exact(s, 4))
        with open(png_out, "wb") as f:
            f.write(read_exact(s, n))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_rgb(data):
    """(width, height, rows) of an 8-bit RGB, non-interlaced PNG; fails on anything else."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    w, h, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 2, 0), "IHDR %r" % (header,)
    raw = zlib.decompress(idat)
    stride, rows, prev = w * 3, [], bytearray(w * 3)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            line[i] = (line[i] + [0, a, b, (a + b) // 2, paeth(a, b, c)][f]) & 0xFF
        rows.append(line)
        prev = line
    return w, h, rows


def check_png(path, w, h, colour):
    with open(path, "rb") as f:
        got_w, got_h, rows = decode_rgb(f.read())
    if (got_w, got_h) != (w, h):
        sys.exit("size %dx%d, want %dx%d" % (got_w, got_h, w, h))
    want = bytes.fromhex(colour) * w
    for y, row in enumerate(rows):
        if bytes(row) != want:
            sys.exit("row %d: %s" % (y, bytes(row[:6]).hex()))
    print("ok")


def main():
    if sys.argv[1] == "op":
        op(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5],
           sys.argv[6] if len(sys.argv) > 6 else None)
    else:
        check_png(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])


if __name__ == "__main__":
    main()
