#!/usr/bin/env python3
"""Members of a meeting on a relay, as the user interfaces drive them: member streams with their
state records, and watching another member's camera or screen through the relay.

meet_client.py reply SOCK PEER REQ_JSON   prints the first reply and closes
meet_client.py meeting SOCK_M1 SOCK_M2 RELAY LOG_R LOG_M2
                                          runs the meeting checks; prints "ok" at the end
"""
import json
import socket
import struct
import sys
import time

import os
import subprocess
import tempfile

from camera_viewer import View, Log, check, read_exact, step

CONTROL = 0x11


def logged_at(line):
    """The wall-clock time of a log line, from its own stamp ("2026-12-19T11:25:05.033833Z")."""
    import datetime
    stamp = line.split()[0].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(
        tzinfo=datetime.timezone.utc).timestamp()


def decoded_pictures(videos, width, height):
    """How many whole pictures ffmpeg decodes from the frames."""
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
          "ffmpeg gave %d bytes for %dx%d" % (len(out.stdout), width, height))
    return len(out.stdout) // size


def open_req(path, peer, req):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    body = json.dumps({"op": "open", "peer": peer, "req": req}, ensure_ascii=False).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    (length,) = struct.unpack(">I", read_exact(s, 4))
    return s, read_exact(s, length).decode()


def reply_of(path, peer, req):
    s, reply = open_req(path, peer, req)
    s.close()
    return reply


def join(path, relay, room):
    s, reply = open_req(path, relay, {"svc": "meet", "room": room})
    check(reply == '{"ok":true}', "join %s: %s" % (room, reply))
    s.settimeout(None)
    return View(s)


def watch_req(display):
    return {"svc": "desktop", "display": display, "view_only": True, "fps": 10, "max_width": 0}


def members(view, since=0):
    """The members records after the first `since` records, as (time, [member…])."""
    with view.lock:
        recs = view.records[since:]
    out = []
    for t, text in recs:
        r = json.loads(text)
        if r.get("t") == "members":
            out.append((t, r["members"]))
    return out


def hang_up(view):
    # A plain close waits for the reading thread's recv to return before the end goes out.
    view.s.shutdown(socket.SHUT_RDWR)
    view.s.close()


def send_state(view, state):
    view.send({"t": "state", "state": state})


def quiet_after_tick(view, seconds):
    """Waits for the next periodic list, then returns the record count right after it."""
    n = len(view.records)
    view.wait("a periodic members record", 7, lambda v: len(v.records) > n)
    time.sleep(0.1)
    return len(view.records)


def meeting(sock1, sock2, relay, log_r, log_m2):
    logr = Log(log_r)
    log2 = Log(log_m2)

    step("joining")
    m1 = join(sock1, relay, "r1")
    m1.wait("M1's first list", 5, lambda v: len(members(v)) >= 1)
    n1 = len(m1.records)
    m2 = join(sock2, relay, "r1")
    m2.wait("M2's two lists", 5, lambda v: len(members(v)) >= 2)
    for _, ms in members(m2)[:2]:
        check(len(ms) == 2, "M2's list right after joining: %r" % ms)
    m1.wait("M1's list with M2", 5, lambda v: any(len(ms) == 2 for _, ms in members(v, n1)))
    ids = {m["name"]: m["id"] for m in members(m2)[0][1]}
    id1, id2 = ids["一号机"], ids["二号机"]
    print("members:", ids)

    step("periodic lists")
    t0 = time.monotonic()
    m1.wait("two periodic lists", 12, lambda v: len([t for t, _ in members(v) if t > t0]) >= 2)
    times = [t for t, _ in members(m1) if t > t0]
    check(4.0 <= times[1] - times[0] <= 6.0, "lists %.2f s apart" % (times[1] - times[0]))

    step("states")
    n = len(m1.records)
    send_state(m2, {"mood": "好"})
    m1.wait("M2's state at M1", 5, lambda v: any(
        {m["id"]: m["state"] for m in ms}.get(id2) == {"mood": "好"} for _, ms in members(v, n)))
    n = quiet_after_tick(m1, 7)
    send_state(m2, {"mood": "好"})
    time.sleep(2.5)
    check(len(m1.records) == n, "an unchanged state was broadcast")
    n = quiet_after_tick(m1, 7)
    send_state(m2, {"big": "x" * 20480})
    time.sleep(2.5)
    check(len(m1.records) == n, "a 20 KiB state was broadcast")
    m1.wait("the next list", 7, lambda v: len(v.records) > n)
    last = {m["id"]: m["state"] for m in members(m1)[-1][1]}
    check(last[id2] == {"mood": "好"}, "stored state after the big one: %r" % last[id2])

    step("refused displays")
    for display, why in [("relay:r1", "看不懂 relay:r1"),
                         ("relay:r1:%s:camera" % id2, "看不懂 relay:r1:%s:camera" % id2),
                         ("relay:r1:%s" % id1, "你和 %s 不都在会议 r1 里" % id1),
                         ("relay:r2:%s" % id2, "你和 %s 不都在会议 r2 里" % id2),
                         ("relay:r1:%s:screen" % id2, "看不了 %s：对方没在共享屏幕" % id2)]:
        got = json.loads(reply_of(sock1, relay, watch_req(display)))
        check(got == {"ok": False, "why": why}, "%s: %r" % (display, got))

    step("watching M2's camera")
    display = "relay:r1:%s" % id2
    s, reply = open_req(sock1, relay, watch_req(display))
    check(json.loads(reply) == {"ok": True, "why": display}, "watch reply: " + reply)
    cam = View(s)
    cam.wait("camera frames", 15, lambda v: len(v.videos) >= 15)
    with cam.lock:
        first = cam.videos[:15]
    check(first[0][1] & 1 == 1, "first relayed frame not a keyframe")
    w, h = first[0][2], first[0][3]
    print("relayed camera: %d frames of %dx%d decoded" % (decoded_pictures(first, w, h), w, h))
    check(len(logr.lines("中继：开始看 %s（r1，摄像头）" % id2)) == 1, "start lines")
    time.sleep(1.2)
    st, _ = cam.stats()
    check(st["cap"]["backend"] == "relay" and "key_req" in st["cap"], "relayed stats: %r" % st)
    s2, reply = open_req(sock1, relay, watch_req(display))
    cam2 = View(s2)
    cam2.wait("second watcher's frames", 15, lambda v: len(v.videos) >= 5)
    check(len(logr.lines("中继：开始看 %s（r1，摄像头）" % id2)) == 1,
          "second watcher opened another source")
    check(len(log2.lines("远程桌面（app 采集 camera")) == 1,
          "streams to M2: %r" % log2.lines("远程桌面（app 采集"))

    step("the last watcher leaves")
    hang_up(cam)
    hang_up(cam2)
    gone = time.time()
    line = "中继：不再看 %s（r1）" % id2
    logr.wait(line, 9)
    after = logged_at(logr.lines(line)[0]) - gone
    print("source closed %.3f s after the last watcher" % after)
    for l in logr.lines("远程桌面结束"):
        print("  watcher's end %.3f s after the close" % (logged_at(l) - gone))
    # 5.0 to 5.25 s by the 250 ms ticks; a loaded machine may run a tick late.
    check(5.0 <= after <= 5.6, "source closed after %.3f s" % after)

    step("watching M2's screen")
    screen = "relay:r1:%s:screen" % id2
    send_state(m2, {"screen": True})
    time.sleep(0.5)
    s, reply = open_req(sock1, relay, watch_req(screen))
    check(json.loads(reply) == {"ok": True, "why": screen}, "screen reply: " + reply)
    scr = View(s)
    scr.wait("screen frames", 15, lambda v: len(v.videos) >= 5)
    check(len(logr.lines("中继：开始看 %s（r1，屏幕）" % id2)) == 1, "screen start line")
    send_state(m2, {"screen": False})
    scr.wait("the screen view's end", 5, lambda v: v.ended is not None)

    step("M2 leaves")
    s, reply = open_req(sock1, relay, watch_req(display))
    cam = View(s)
    cam.wait("camera frames", 15, lambda v: len(v.videos) >= 3)
    closed = time.monotonic()
    closed_wall = time.time()
    hang_up(m2)
    logr.wait("[%s] 离开会议 r1" % id2, 5)
    cam.wait("the camera view's end", 3, lambda v: v.ended is not None)
    print("  leave line %.3f s after the close" %
          (logged_at(logr.lines("[%s] 离开会议 r1" % id2)[0]) - closed_wall))
    print("view ended %.2f s after M2 closed its stream" % (cam.ended - closed))
    check(cam.ended - closed < 1.0, "view ended %.2f s after the leave" % (cam.ended - closed))
    n = len(m1.records)
    m1.wait("the list without M2", 7, lambda v: any(len(ms) == 1 for _, ms in members(v, n)))
    hang_up(m1)
    print("ok")


def main():
    mode = sys.argv[1]
    if mode == "reply":
        print(reply_of(sys.argv[2], sys.argv[3], json.loads(sys.argv[4])))
    elif mode == "meeting":
        try:
            meeting(*sys.argv[2:7])
        except AssertionError as e:
            print("FAIL", e)
            sys.exit(1)


if __name__ == "__main__":
    main()
