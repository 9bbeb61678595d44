"""PNG helpers of the clipboard history test: a patterned picture, a picture of noise that does
not compress, and the RGBA digest and size of a PNG file (8-bit RGB or RGBA, not interlaced)."""
import hashlib
import os
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def make(path, w, h):
    rows = []
    for y in range(h):
        r = bytearray(w * 4)
        r[0::4] = bytes((x * 3 + y) & 255 for x in range(w))
        r[1::4] = bytes([(y * 5) & 255]) * w
        r[2::4] = bytes((x ^ y) & 255 for x in range(w))
        r[3::4] = b"\xff" * w
        rows.append(bytes(r))
    raw = b"".join(b"\0" + r for r in rows)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)
    return hashlib.sha256(b"".join(rows)).hexdigest()


def noise(path, w, h):
    rows = [os.urandom(w * 3 + 1)[1:] for _ in range(h)]
    raw = b"".join(b"\0" + r for r in rows)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)
    rgba = b"".join(bytes(b for i in range(w) for b in (r[i * 3], r[i * 3 + 1], r[i * 3 + 2], 255)) for r in rows)
    return hashlib.sha256(rgba).hexdigest()


def decode(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, head = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    w, h, depth, ctype, _, _, interlace = head
    assert depth == 8 and ctype in (2, 6) and interlace == 0, head
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = w * bpp
    prev = bytearray(stride)
    out = bytearray()
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride if f else 0):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if bpp == 3:
            line = bytearray(b for i in range(w) for b in (line[i * 3], line[i * 3 + 1], line[i * 3 + 2], 255))
        out += line
    return w, h, depth, ctype, hashlib.sha256(bytes(out)).hexdigest()


if __name__ == "__main__":
    if sys.argv[1] == "make":
        print(make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    elif sys.argv[1] == "noise":
        print(noise(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    else:
        w, h, depth, ctype, digest = decode(open(sys.argv[2], "rb").read())
        print(w, h, depth, ctype, digest)
