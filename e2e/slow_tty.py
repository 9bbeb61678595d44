#!/usr/bin/env python3
"""A terminal slower than the output: runs a command on a pseudo-terminal of its own, types one
line once the command has printed something, then reads the output in small slow pieces for its
first megabyte and at full speed after that. The text between the markers #<# and #># must be the
file given, byte for byte; the command must end with status 0 and leave the terminal blocking.

Usage: slow_tty.py EXPECTED_FILE LINE -- COMMAND ARGS..."""
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import time

expected_path, line = sys.argv[1], sys.argv[2]
assert sys.argv[3] == "--"
command = sys.argv[4:]
expected = open(expected_path, "rb").read()

master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)

got = bytearray()
deadline = time.monotonic() + 180
typed_at = None


def fail(why):
    child.kill()
    tail = bytes(got[-300:]).decode("utf-8", "replace")
    print(f"FAIL {why}; last output: {tail!r}")
    sys.exit(1)


start = -1
while True:
    if time.monotonic() > deadline:
        fail(f"no end marker after {len(got)} bytes")
    slow = len(got) < (1 << 20)
    want = 4096 if slow else 1 << 16
    ready, _, _ = select.select([master], [], [], 1.0)
    if ready:
        try:
            chunk = os.read(master, want)
        except OSError:
            chunk = b""
        if not chunk:
            fail(f"the terminal closed (status {child.poll()})")
        got += chunk
    elif child.poll() is not None:
        fail(f"the command ended with status {child.returncode}")
    if typed_at is None and got:
        os.write(master, line.encode() + b"\r")
        typed_at = time.monotonic()
    elif start < 0 and typed_at is not None and time.monotonic() - typed_at > 10:
        # Keys typed while the remote shell still started may be lost: type again.
        os.write(master, line.encode() + b"\r")
        typed_at = time.monotonic()
    if start < 0:
        start = got.find(b"#<#")
    if start >= 0 and got.find(b"#>#", start) >= 0:
        break
    if slow:
        time.sleep(0.01)

end = got.find(b"#>#", start)
body = bytes(got[start + 3 : end])
# The rest of the output up to the end of the command.
while child.poll() is None and time.monotonic() < deadline:
    ready, _, _ = select.select([master], [], [], 0.2)
    if ready:
        try:
            os.read(master, 1 << 16)
        except OSError:
            break
try:
    status = child.wait(timeout=max(1, deadline - time.monotonic()))
except subprocess.TimeoutExpired:
    fail("the command did not end")
if body != expected:
    first = next((i for i, (a, b) in enumerate(zip(body, expected)) if a != b), min(len(body), len(expected)))
    fail(f"got {len(body)} bytes, expected {len(expected)}; first difference at {first}")
if status != 0:
    fail(f"status {status}")
if fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK:
    fail("the terminal was left non-blocking")
print(f"OK {len(body)} bytes through a slow terminal")
