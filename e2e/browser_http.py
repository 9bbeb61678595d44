#!/usr/bin/env python3
"""Raw HTTP clients of the browser viewer gateway, for the checks a browser cannot make.

browser_http.py PORT PATH [HEADER...]   sends one request, prints what came back (Python repr)
browser_http.py PORT --pieces PATH      sends the request in pieces over 4 s, prints the answer
browser_http.py PORT --stall PATH       sends half a head and waits; prints the answer (b'' when
                                        the gateway closed without one)
"""
import socket
import sys
import time


def answer(sock):
    data = b""
    sock.settimeout(20)
    while True:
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
    sock = socket.create_connection(("127.0.0.1", port))
    if sys.argv[2] == "--pieces":
        head = f"GET {sys.argv[3]} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        parts = [head[:5], head[5:20], head[20:-2], head[-2:]]
        for i, part in enumerate(parts):
            if i:
                time.sleep(4 / (len(parts) - 1))
            sock.sendall(part)
    elif sys.argv[2] == "--stall":
        sock.sendall(f"GET {sys.argv[3]} HTTP/1.1\r\n".encode())
    else:
        lines = [f"GET {sys.argv[2]} HTTP/1.1", "Host: 127.0.0.1"] + sys.argv[3:]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    print(repr(answer(sock)))


if __name__ == "__main__":
    main()
