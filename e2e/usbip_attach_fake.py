#!/usr/bin/env python3
"""A scripted usbip for the attach side; its directory is $FAKE_USBIP_DIR.

attach -r H -t P -b B         rejected as a usage error, as the kernel's usbip does
--tcp-port P attach -r H -b B connects to H:P, sends OP_REQ_IMPORT for B, reads the 320-byte
                              reply, leaves a child relaying (it sends PING-1 and logs the echo,
                              sends BYE once the file "bye" exists) and exits 0
port                          lists the last import as port 03 (none with "no-port-entry")
detach -p N                   logs only
With the file "intruder", a child of this program connects first and logs how it ended.
"""
import os
import socket
import struct
import sys
import time

d = os.environ["FAKE_USBIP_DIR"]


def log(line):
    with open(os.path.join(d, "log"), "a") as f:
        f.write(line + "\n")


def read_exact(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            return data
        data += chunk
    return data


def relay(c):
    c.sendall(b"PING-1")
    log("echo " + read_exact(c, 6).decode(errors="replace"))
    c.settimeout(0.1)
    while True:
        if os.path.exists(os.path.join(d, "bye")):
            os.remove(os.path.join(d, "bye"))
            c.sendall(b"BYE")
        try:
            got = c.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            got = b""
        if not got:
            log("relay closed")
            return


def intruder(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    try:
        got = s.recv(1)
        log("intruder closed" if not got else "intruder got data")
    except OSError as e:
        log("intruder closed" if not isinstance(e, socket.timeout) else "intruder kept")


def attach(port, busid):
    if os.path.exists(os.path.join(d, "intruder")):
        pid = os.fork()
        if pid == 0:
            intruder(port)
            os._exit(0)
        os.waitpid(pid, 0)
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(struct.pack(">HHI", 0x0111, 0x8003, 0) + busid.encode().ljust(32, b"\0"))
    reply = read_exact(c, 320)
    if len(reply) != 320:
        print("usbip: error: short reply", file=sys.stderr)
        sys.exit(1)
    busnum, devnum, speed, vendor, product = struct.unpack(">IIIHH", reply[296:312])
    log("reply %s %d/%d speed %d %04x:%04x" % (
        reply[264:296].rstrip(b"\0").decode(), busnum, devnum, speed, vendor, product))
    with open(os.path.join(d, "listener"), "w") as f:
        f.write("%d %s" % (port, busid))
    if os.fork() == 0:
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        os.setsid()
        relay(c)
        os._exit(0)
    c.close()
    print('usbip: info: using port %d ("%d")' % (port, port))


def main():
    a = sys.argv[1:]
    log(" ".join(a))
    if a[:1] == ["attach"]:
        print("usbip attach: invalid option -- 't'\nusage: usbip attach <args>", file=sys.stderr)
        sys.exit(1)
    if a[:1] == ["--tcp-port"] and a[2:3] == ["attach"]:
        attach(int(a[1]), a[-1])
        return
    if a[:1] == ["port"]:
        print("Imported USB devices\n====================")
        listener = os.path.join(d, "listener")
        if os.path.exists(listener) and not os.path.exists(os.path.join(d, "no-port-entry")):
            port, busid = open(listener).read().split()
            print("Port 03: <Port in Use> at Full Speed(12Mbps)")
            print("       unknown vendor : unknown product (046d:c52b)")
            print("       1-1 -> usbip://127.0.0.1:%s/%s" % (port, busid))
            print("           -> remote bus/dev 001/005")
        return
    if a[:1] == ["detach"]:
        return
    sys.exit(2)


if __name__ == "__main__":
    main()
