#!/usr/bin/env python3
"""Keystroke echo through a terminal client: runs the client command on a pseudo-terminal of its
own, as a user's terminal would, waits for the remote shell, then types one key at a time and
times until its echo comes back (and rubs it out again, untimed).

term_echo.py LABEL KEYS -- COMMAND...   prints "LABEL: p50 X ms, p99 Y ms over KEYS keys"
"""
import os
import pty
import select
import signal
import sys
import time


def read_until(fd, want, deadline, seen=b""):
    while want not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"waited for {want!r}; got {seen[-200:]!r}")
        r, _, _ = select.select([fd], [], [], left)
        if r:
            chunk = os.read(fd, 65536)
            if not chunk:
                raise EOFError(f"client ended; got {seen[-200:]!r}")
            seen += chunk
    return seen


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    label, keys = sys.argv[1], int(sys.argv[2])
    command = sys.argv[sys.argv.index("--") + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        # A hang-up the caller ignores (nohup) would be inherited and the client never end.
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        os.execvp(command[0], command)
    try:
        # The shell is there once it runs what it was sent; typed early, keys may be lost, so
        # the line goes again until the answer shows.
        seen = b""
        for _ in range(30):
            os.write(fd, b"echo RE''ADY-$((6*7))\r")
            try:
                seen = read_until(fd, b"READY-42", time.monotonic() + 1, seen)
                break
            except TimeoutError:
                continue
        else:
            raise TimeoutError(f"no shell; got {seen[-300:]!r}")
        time.sleep(0.5)
        while select.select([fd], [], [], 0.2)[0]:
            os.read(fd, 65536)
        times = []
        for _ in range(keys):
            start = time.perf_counter()
            os.write(fd, b"x")
            read_until(fd, b"x", time.monotonic() + 5)
            times.append((time.perf_counter() - start) * 1000)
            os.write(fd, b"\x7f")
            read_until(fd, b"\b", time.monotonic() + 5)
            time.sleep(0.005)
        print(f"{label}: p50 {percentile(times, 50):.3f} ms, p99 {percentile(times, 99):.3f} ms"
              f" over {keys} keys")
    finally:
        os.kill(pid, signal.SIGHUP)
        for _ in range(50):
            try:
                if os.waitpid(pid, os.WNOHANG)[0]:
                    break
            except ChildProcessError:
                break
            time.sleep(0.1)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
