#!/usr/bin/env python3
"""A scripted remote-desktop viewer: opens a desktop session through a daemon's control socket
and checks what the host sends, as the viewer of the interface library would see it.

desktop_viewer.py reply SOCK PEER DISPLAY   prints the first reply and closes
desktop_viewer.py view SOCK PEER W H        runs the session checks against a W x H screen
                                            (needs DISPLAY and xdotool for the pointer check)
desktop_viewer.py deep SOCK PEER            sends records nested 100,000 deep, then a ping that
                                            must still be answered
desktop_viewer.py chat SOCK PEER N ANSWER   sends N chat lines as fast as the stream takes them,
                                            waits for their acks (prints how many the host
                                            handed to its interface), then for the host's line
                                            ANSWER
"""
import json
import socket
import struct
import subprocess
import sys
import threading
import time

VIDEO, CONTROL, AUDIO = 0x10, 0x11, 0x12


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("stream ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def open_desktop(path, peer, display):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    req = {"op": "open", "peer": peer,
           "req": {"svc": "desktop", "display": display, "view_only": False, "fps": 10,
                   "max_width": 0}}
    body = json.dumps(req).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    (length,) = struct.unpack(">I", read_exact(s, 4))
    return s, read_exact(s, length).decode()


def send_record(s, obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    s.sendall(struct.pack(">BI", CONTROL, len(body)) + body)


def read_frame(s):
    kind, length = struct.unpack(">BI", read_exact(s, 5))
    return kind, read_exact(s, length)


class Session:
    def __init__(self, s):
        self.s = s
        self.records = []  # (time, record)
        self.videos = []  # (time, type, flags, width, height, seq)

    def pump(self, seconds, until=None):
        """Reads frames for at most `seconds`; stops early once until(record) is true."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            kind, payload = read_frame(self.s)
            now = time.monotonic()
            if kind == VIDEO:
                typ, flags, w, h, seq = struct.unpack(">BBHHQ", payload[:14])
                self.videos.append((now, typ, flags, w, h, seq))
                send_record(self.s, {"t": "ack", "n": seq})
            elif kind == CONTROL:
                text = payload.decode()
                rec = json.loads(text)
                # Compact, members in byte order of their names.
                assert text == json.dumps(rec, separators=(",", ":"), sort_keys=True,
                                          ensure_ascii=False), text
                self.records.append((now, rec))
                if until is not None and until(rec):
                    return rec
        return None

    def of(self, t):
        return [r for _, r in self.records if r.get("t") == t]


def view(path, peer, width, height):
    s, reply = open_desktop(path, peer, "")
    assert reply == '{"ok":true,"why":"primary"}', reply
    v = Session(s)
    v.pump(3.5)
    kinds = [r["t"] for _, r in v.records]
    assert kinds[:3] == ["config", "displays", "stats"], kinds
    config = v.records[0][1]
    assert config == {"t": "config", "ok": True, "why": None, "fps": 10, "max_width": 1920,
                      "kbps": 2000, "display": "primary", "codec": "h264", "codec_auto": True,
                      "os": "linux",
                      "caps": ["text", "clip_watch", "move_rel", "key_rep", "av1", "jpeg",
                               "lock_view"]}, config
    displays = v.records[1][1]
    assert [(d["id"], d["x"], d["y"], d["width"], d["height"], d["all"])
            for d in displays["list"]] == [("DISPLAY1", 0, 0, width, height, False)], displays
    # Xvfb's one RandR monitor is not marked primary; then "primary" stays the shown id.
    want_cur = "DISPLAY1" if displays["list"][0]["primary"] else "primary"
    assert displays["cur"] == want_cur, displays
    stats = [(t, r) for t, r in v.records if r["t"] == "stats"]
    assert len(stats) >= 3, kinds
    gaps = [b[0] - a[0] for a, b in zip(stats[1:], stats[2:])]
    assert all(0.5 < g < 1.6 for g in gaps), gaps
    cap = stats[-1][1]["cap"]
    assert cap["encoder"] == "openh264" and cap["src_width"] == width, cap
    assert "audio" not in stats[-1][1], stats[-1][1]
    assert v.videos, "no video frame"
    for _, typ, flags, w, h, _ in v.videos:
        assert typ == 1 and (w, h) == (width, height) and flags & 0xC0 == 0, (typ, flags, w, h)
    assert v.videos[0][2] & 0x03 == 0x03, "first frame is no key frame with parameter sets"
    print("stream: %d video frames, %d stats" % (len(v.videos), len(stats)), flush=True)

    send_record(s, {"t": "ping", "c": 5})
    pong = v.pump(5, lambda r: r["t"] == "pong")
    assert pong is not None and pong["c"] == 5 and isinstance(pong["s"], int), pong
    assert abs(pong["s"] / 1e6 - time.time()) < 5, pong

    send_record(s, {"t": "config", "codec": "jpeg"})
    changed = v.pump(10, lambda r: r["t"] == "config")
    assert changed is not None and changed["codec"] == "jpeg" and changed["ok"] is True, changed
    assert changed["why"] is None and len(changed["caps"]) == 7, changed
    first_jpeg = len(v.videos)
    st = v.pump(10, lambda r: r["t"] == "stats" and r["cap"] and r["cap"]["encoder"] == "jpeg")
    assert st is not None, v.of("stats")[-1]
    v.pump(1.5)
    jpeg_frames = v.videos[first_jpeg:]
    assert jpeg_frames and all(f[2] & 0x80 for f in jpeg_frames), jpeg_frames[:3]
    print("jpeg: %d frames" % len(jpeg_frames), flush=True)

    send_record(s, {"t": "move", "x": 0.5, "y": 0.5})
    send_record(s, {"t": "ping", "c": "after-move"})
    v.pump(5, lambda r: r["t"] == "pong" and r["c"] == "after-move")
    loc = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True,
                         text=True, check=True).stdout
    pos = dict(line.split("=", 1) for line in loc.split())
    x, y = int(pos["X"]), int(pos["Y"])
    assert abs(x - width // 2) <= 1 and abs(y - height // 2) <= 1, (x, y)
    print("pointer at %d,%d" % (x, y), flush=True)

    send_record(s, {"t": "audio", "on": False})
    off = v.pump(5, lambda r: r["t"] == "audio")
    assert off == {"t": "audio", "on": False}, off

    # The privacy curtain switches the monitors off through DPMS, which Xvfb has not: the viewer
    # is told so, and the session goes on.
    send_record(s, {"t": "privacy", "on": True})
    curtain = v.pump(10, lambda r: r["t"] == "privacy")
    assert curtain == {"t": "privacy", "dry": False, "ok": False, "on": False,
                       "why": "X 服务器没有 DPMS 扩展，隐私黑屏做不了（关不了本机显示器）"}, curtain

    # No user interface is subscribed to the host's events; the host runs with
    # TOLVA_ACTION_DRYRUN=power, so the lock is only rehearsed.
    send_record(s, {"t": "chat", "text": "  "})
    ack = v.pump(5, lambda r: r["t"] == "chat_ack")
    assert ack == {"t": "chat_ack", "ok": False, "why": "空的"}, ack
    send_record(s, {"t": "chat", "text": "你好"})
    ack = v.pump(5, lambda r: r["t"] == "chat_ack")
    assert ack["ok"] is False and ack["why"].endswith(" 没开界面，看不到"), ack
    send_record(s, {"t": "action", "a": "lock"})
    done = v.pump(10, lambda r: r["t"] == "action")
    assert done == {"t": "action", "a": "lock", "ok": True, "dry": True,
                    "done": "演习：会调 LockWorkStation"}, done
    s.close()
    print("ok", flush=True)


def deep(path, peer):
    s, reply = open_desktop(path, peer, "")
    assert json.loads(reply)["ok"] is True, reply
    v = Session(s)
    v.pump(10, lambda r: r["t"] == "config")
    inner = "[" * 100000 + "]" * 100000
    for t in ("config", "ping", "key", "chat", "audio", "clip_files"):
        body = ('{"t":"%s","c":%s,"x":%s}' % (t, inner, inner)).encode()
        s.sendall(struct.pack(">BI", CONTROL, len(body)) + body)
    send_record(s, {"t": "ping", "c": 7})
    pong = v.pump(20, lambda r: r["t"] == "pong" and r.get("c") == 7)
    assert pong is not None, [r for _, r in v.records][-5:]
    s.close()
    print("ok", flush=True)


def chat(path, peer, n, answer):
    s, reply = open_desktop(path, peer, "")
    assert json.loads(reply)["ok"] is True, reply
    s.settimeout(300)
    acks = {"ok": 0, "not": 0}
    acked = threading.Event()
    answered = threading.Event()

    def read():
        # Frames are read (and pictures acknowledged) so that the host never waits on this side.
        try:
            while not answered.is_set():
                kind, payload = read_frame(s)
                if kind == VIDEO:
                    send_record(s, {"t": "ack", "n": struct.unpack(">BBHHQ", payload[:14])[4]})
                elif kind == CONTROL:
                    rec = json.loads(payload.decode())
                    if rec.get("t") == "chat_ack":
                        acks["ok" if rec.get("ok") else "not"] += 1
                        if acks["ok"] + acks["not"] == n:
                            acked.set()
                    elif rec.get("t") == "chat" and rec.get("text") == answer:
                        answered.set()
        except (OSError, EOFError):
            pass
        acked.set()
        answered.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    started = time.monotonic()
    for i in range(n):
        send_record(s, {"t": "chat", "text": "flood line %d" % i})
    sent = time.monotonic() - started
    acked.wait(300)
    print("chat: %d sent in %.1f s, %d handed on, %d not" % (n, sent, acks["ok"], acks["not"]),
          flush=True)
    answered.wait(300)
    print("answer: %s" % answer, flush=True)
    s.close()


def main():
    mode = sys.argv[1]
    if mode == "reply":
        s, reply = open_desktop(sys.argv[2], sys.argv[3], sys.argv[4])
        print(reply, flush=True)
        s.close()
    elif mode == "view":
        view(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "deep":
        deep(sys.argv[2], sys.argv[3])
    elif mode == "chat":
        chat(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])


if __name__ == "__main__":
    main()
