#!/usr/bin/env python3
"""Scripted viewers of a host's shared camera: the local user interface's view on the host and a
peer's view through another daemon, with the local controls, as the user interfaces drive them.

camera_viewer.py reply SOCK PEER DISPLAY   prints the first reply and closes
camera_viewer.py call SOCK_A SOCK_B PEER_B LOG_B SOUND
                                           runs the camera call checks; prints "ok" at the end
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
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


def open_view(path, peer, display, fps=10, max_width=0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(15)
    s.connect(path)
    req = {"op": "open", "peer": peer,
           "req": {"svc": "desktop", "display": display, "view_only": False, "fps": fps,
                   "max_width": max_width}}
    body = json.dumps(req).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    (length,) = struct.unpack(">I", read_exact(s, 4))
    return s, read_exact(s, length).decode()


class View:
    """Reads every frame on its own thread."""

    def __init__(self, s):
        self.s = s
        self.lock = threading.RLock()
        self.records = []  # (time, text)
        self.videos = []  # (time, flags, width, height, payload)
        self.audio = []  # times
        self.ended = None
        self.send_lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                kind, length = struct.unpack(">BI", read_exact(self.s, 5))
                payload = read_exact(self.s, length)
                now = time.monotonic()
                with self.lock:
                    if kind == CONTROL:
                        self.records.append((now, payload.decode()))
                    elif kind == VIDEO:
                        flags = payload[1]
                        w, h = struct.unpack(">HH", payload[2:6])
                        self.videos.append((now, flags, w, h, payload[34:]))
                        (seq,) = struct.unpack(">Q", payload[6:14])
                        self.send({"t": "ack", "n": seq})
                    elif kind == AUDIO:
                        self.audio.append(now)
        except (EOFError, OSError) as e:
            with self.lock:
                self.ended = time.monotonic()

    def send(self, obj):
        body = json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()
        with self.send_lock:
            self.s.sendall(struct.pack(">BI", CONTROL, len(body)) + body)

    def stats(self):
        """The newest stats record as (parsed, raw text)."""
        with self.lock:
            for _, text in reversed(self.records):
                if '"t":"stats"' in text:
                    return json.loads(text), text
        return None, None

    def wait(self, what, seconds, pred):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with self.lock:
                if pred(self):
                    return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)


class Log:
    def __init__(self, path):
        self.path = path

    def lines(self, text):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return [l for l in f if text in l]

    def wait(self, text, seconds, count=1):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if len(self.lines(text)) >= count:
                return time.monotonic()
            time.sleep(0.05)
        raise AssertionError("no log line %r" % text)


def step(what):
    print("--", what, flush=True)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def pairs_in_order(text):
    """The keys of "cap" in the order the record carries them."""
    order = []

    def hook(pairs):
        order.append([k for k, _ in pairs])
        return dict(pairs)

    json.loads(text, object_pairs_hook=hook)
    rec = json.loads(text)
    for keys in order:
        if set(keys) == set(rec["cap"].keys()):
            return keys
    return []


def decode_check(videos, width, height):
    """ffmpeg decodes the frames; the rows of the background ramp as the synthetic camera draws."""
    with tempfile.NamedTemporaryFile(suffix=".h264", delete=False) as f:
        for v in videos:
            f.write(v[4])
        name = f.name
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", name, "-f", "rawvideo",
                          "-pix_fmt", "yuv420p", "-"], capture_output=True)
    os.unlink(name)
    check(out.returncode == 0, "ffmpeg failed: %s" % out.stderr.decode())
    size = width * height * 3 // 2
    check(len(out.stdout) >= size and len(out.stdout) % size == 0,
          "ffmpeg gave %d bytes" % len(out.stdout))
    first = out.stdout[:width * height]
    faults = 0
    for r in range(height):
        if 90 <= r < 150 or 8 <= r < 16:
            continue  # the moving square's band and the frame counter
        want = 130 + (40 * r) // height
        mean = sum(first[r * width:(r + 1) * width]) / width
        if abs(mean - want) > 4:
            faults += 1
    check(faults == 0, "%d background rows off" % faults)
    return len(out.stdout) // size


def call(sock_a, sock_b, peer_b, log_b, sound):
    log = Log(log_b)

    # ---- a camera that is not there, named by number
    step('a camera that is not there, named by number')
    s, reply = open_view(sock_b, "local", "camera:9")
    s.close()
    r = json.loads(reply)
    check(r["ok"] is False and r["why"].startswith("开不了摄像头：没有摄像头 9（有：")
          and all(("fake:%d" % i) in r["why"] for i in range(3)), "camera:9: " + reply)

    # ---- the local view
    step('the local view')
    s, reply = open_view(sock_b, "local", "camera:1", fps=30, max_width=320)
    check(reply == '{"ok":true,"why":"camera:1"}', "local reply: " + reply)
    local = View(s)
    local.wait("a stats record", 5, lambda v: v.stats()[0] is not None)
    local.wait("frames", 10, lambda v: len(v.videos) >= 20)
    with local.lock:
        first = local.videos[:20]
    check(first[0][1] & 1 == 1, "first frame not a keyframe")
    check(all((v[2], v[3]) == (320, 240) for v in first), "frame size %r" % [(v[2], v[3]) for v in first[:3]])
    decoded = decode_check(first, 320, 240)
    print("local view: %d frames decoded" % decoded)

    # ---- a peer joins the same stream
    step('a peer joins the same stream')
    s2, reply = open_view(sock_a, peer_b, "camera")
    check(json.loads(reply)["ok"] is True, "peer reply: " + reply)
    peer = View(s2)
    peer.wait("peer frames", 10, lambda v: len(v.videos) >= 5)
    check(len(log.lines("摄像头：开了 ")) == 1, "open lines: %r" % log.lines("摄像头：开了"))

    if sound:
        peer.send({"t": "audio", "on": True})
        peer.wait("audio packets", 10, lambda v: len(v.audio) >= 10)
        log.wait("摄像头：麦克风开了（", 5)
    time.sleep(1.2)
    st, raw = peer.stats()
    cap = st["cap"]
    check(cap["camera"] == "测试画面 2" and cap["device"] == "fake:1", "camera: %r" % cap)
    check(len(cap["cameras"]) == 3 and cap["source"] == "camera" and cap["format"] == "i420",
          "cap: %r" % cap)
    if sound:
        check(cap["mic"] != "" and not cap["mic"].startswith("开不了"), "mic: %r" % cap["mic"])
    keys = pairs_in_order(raw)
    check(keys == sorted(keys, key=lambda k: k.encode()), "cap order %r" % keys)

    # ---- the local controls
    step('the local controls')
    local.send({"t": "flip"})
    log.wait("摄像头：开了 测试画面 1（fake:0", 10)
    local.send({"t": "flip"})
    log.wait("摄像头：开了 测试画面 2（fake:1", 10, count=2)

    local.send({"t": "camera", "on": False})
    log.wait("摄像头：关了（本机关了摄像头）", 5)
    time.sleep(0.5)
    with local.lock:
        n = len(local.videos)
    time.sleep(1.0)
    with local.lock:
        check(len(local.videos) == n, "frames after the camera went off")
    local.send({"t": "camera", "on": True})
    local.wait("frames again", 5, lambda v: len(v.videos) > n + 3)

    local.send({"t": "screen", "on": True, "display": ""})
    local.wait("screen frames", 10,
               lambda v: any((x[2], x[3]) == (1920, 1080) for x in v.videos))
    time.sleep(1.2)
    st, _ = local.stats()
    check(st["cap"]["source"] == "screen" and st["cap"]["screen_size"] == [1920, 1080],
          "screen stats: %r" % st["cap"])
    local.send({"t": "screen"})
    log.wait("共享屏幕：换回摄像头", 5)
    local.wait("camera frames again", 10, lambda v: (v.videos[-1][2], v.videos[-1][3]) == (320, 240))
    time.sleep(1.2)
    check(local.stats()[0]["cap"]["source"] == "camera", "source after the screen")

    if sound:
        local.send({"t": "mic", "on": False})
        log.wait("摄像头：本机麦克风静音", 5)
        time.sleep(0.5)
        with peer.lock:
            a, v = len(peer.audio), len(peer.videos)
        time.sleep(1.0)
        with peer.lock:
            check(len(peer.audio) == a, "audio while muted")
            check(len(peer.videos) > v, "no frames while muted")

    local.send({"t": "hangup"})
    hung = log.wait("摄像头：本机挂断，2 个会话断开", 5)
    local.wait("local end", 5, lambda v: v.ended is not None)
    peer.wait("peer end", 5, lambda v: v.ended is not None)
    off = log.wait("摄像头：关了（没人看了）", 6)
    print("camera off %.2f s after the hang-up" % (off - hung))
    check(1.5 <= off - hung <= 3.5, "idle stop after %.2f s" % (off - hung))
    print("ok")


def main():
    mode = sys.argv[1]
    if mode == "reply":
        s, reply = open_view(sys.argv[2], sys.argv[3], sys.argv[4])
        s.close()
        print(reply)
    elif mode == "call":
        try:
            call(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6] == "1")
        except AssertionError as e:
            print("FAIL", e)
            sys.exit(1)


if __name__ == "__main__":
    main()
