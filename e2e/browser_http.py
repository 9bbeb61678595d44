#!/usr/bin/env python3
"""Raw HTTP clients of the browser viewer gateway, for the checks a browser cannot make.

browser_http.py PORT PATH [HEADER...]   sends one request, prints what came back (Python repr);
                                        Host is 127.0.0.1:PORT unless a HEADER names another
browser_http.py PORT --pieces PATH      sends the request in pieces over 4 s, prints the answer
browser_http.py PORT --stall PATH       sends half a head and waits; prints the answer (b'' when
                                        the gateway closed without one)
browser_http.py PORT --silent           sends nothing and waits; prints the answer the same way
"""
import socket
import sys
import time


def answer(sock):
    data = b""
    sock.settimeout(20)
    # A stream that never ends (a WebSocket that was opened after all) is cut off too.
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def main():
    port = int(sys.argv[1])
    host = f"Host: 127.0.0.1:{port}"
    sock = socket.create_connection(("127.0.0.1", port))
    if sys.argv[2] == "--silent":
        pass
    elif sys.argv[2] == "--pieces":
        head = f"GET {sys.argv[3]} HTTP/1.1\r\n{host}\r\n\r\n".encode()
        parts = [head[:5], head[5:20], head[20:-2], head[-2:]]
        for i, part in enumerate(parts):
            if i:
                time.sleep(4 / (len(parts) - 1))
            sock.sendall(part)
    elif sys.argv[2] == "--stall":
        sock.sendall(f"GET {sys.argv[3]} HTTP/1.1\r\n".encode())
    else:
        extra = sys.argv[3:]
        named = any(h.lower().startswith("host:") for h in extra)
        lines = [f"GET {sys.argv[2]} HTTP/1.1"] + ([] if named else [host]) + extra
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    print(repr(answer(sock)))


if __name__ == "__main__":
    main()
