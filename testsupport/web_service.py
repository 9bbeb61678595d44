#!/usr/bin/env python3
"""The test web service for accounts: answers the daemon's /api/* requests on loopback as a JSON
script says, and logs every request as one JSON line.

    web_service.py --script FILE --log FILE [--port N] [--cert PEM --key PEM]

Prints "up <port>" once it listens. The script is read again for every request, so a test
changes the service's answers by rewriting it:

    {"rules": [{"method": "POST", "path": "/api/login", "match": {"password": ""},
                "status": 200, "body": {...}, "delay": 0}, ...],
     "devices": [ ...service device records... ],
     "peers_status": 401}

The first rule whose method, path (without query) and "match" members (equal to the request
body's top-level members) fit gives the reply. Without one: /api/sysinfo, /api/heartbeat and
/api/logout answer 200 {}; GET /api/peers pages "devices" by current and pageSize with "total",
or answers "peers_status" when set; anything else 404.
"""
import argparse
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

args = None
log_lock = threading.Lock()


def load_script():
    try:
        with open(args.script, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def matches(rule, method, path, body):
    if rule.get("method", method) != method or rule.get("path", path) != path:
        return False
    want = rule.get("match", {})
    if not want:
        return True
    if not isinstance(body, dict):
        return False
    return all(k in body and body[k] == v for k, v in want.items())


def device_page(script, query):
    if "peers_status" in script:
        return script["peers_status"], script.get("peers_body", {})
    devices = script.get("devices", [])
    current = int(query.get("current", ["1"])[0])
    size = int(query.get("pageSize", ["100"])[0])
    page = devices[(current - 1) * size:current * size]
    return 200, {"data": page, "total": len(devices)}


class Service(http.server.BaseHTTPRequestHandler):
    def answer(self, method):
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        entry = {"t": time.time(), "method": method, "path": parts.path, "target": self.path,
                 "auth": self.headers.get("Authorization"), "body": body}
        with log_lock, open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

        script = load_script()
        status, reply = None, None
        for rule in script.get("rules", []):
            if matches(rule, method, parts.path, body):
                time.sleep(rule.get("delay", 0))
                status, reply = rule.get("status", 200), rule.get("body", {})
                break
        if status is None:
            if method == "GET" and parts.path == "/api/peers":
                status, reply = device_page(script, query)
            elif parts.path in ("/api/sysinfo", "/api/heartbeat", "/api/logout"):
                status, reply = 200, {}
            else:
                status, reply = 404, {"error": "没这个接口"}
        data = json.dumps(reply, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")

    def log_message(self, *unused):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    srv = Server(("127.0.0.1", args.port), Service)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("up", srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
