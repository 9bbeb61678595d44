#!/usr/bin/env python3
"""A viewer of a desktop that the service relays from its session agent: the session survives the
agent's loss, chat is answered by the service, Ctrl+Alt+Delete is never passed on.

agent_viewer.py SOCK PEER AGENT_PID   prints one line per check; "ok" at the end
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_viewer import VIDEO, Session, open_desktop, read_frame, send_record  # noqa: E402


def jpeg_frames(sess, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        kind, payload = read_frame(sess.s)
        if kind == VIDEO:
            seq = int.from_bytes(payload[6:14], "big")
            send_record(sess.s, {"t": "ack", "n": seq})
            if b"\xff\xd8\xff" in payload[:64]:
                return True
    return False


def main():
    path, peer, agent = sys.argv[1], sys.argv[2], int(sys.argv[3])
    s, reply = open_desktop(path, peer, "")
    if '"ok":true' not in reply:
        print("reply", reply)
        return 1
    sess = Session(s)
    sess.pump(5, until=lambda r: r.get("t") == "config")
    send_record(s, {"t": "config", "codec": "jpeg"})
    send_record(s, {"t": "audio", "on": False})
    if not jpeg_frames(sess, 10):
        print("no jpeg frame before the agent's loss")
        return 1
    os.kill(agent, 9)
    if not jpeg_frames(sess, 15):
        print("no jpeg frame after the agent's loss")
        return 1
    send_record(s, {"t": "chat", "text": "hallo"})
    ack = sess.pump(5, until=lambda r: r.get("t") == "chat_ack")
    if ack is None:
        print("no chat_ack")
        return 1
    for code in ("ControlLeft", "AltRight", "Delete"):
        send_record(s, {"t": "key", "code": code, "key": code, "down": True})
    act = sess.pump(5, until=lambda r: r.get("t") == "action" and r.get("a") == "cad")
    if act is None or act.get("ok") is not False:
        print("cad action", act)
        return 1
    for code in ("Delete", "AltRight", "ControlLeft"):
        send_record(s, {"t": "key", "code": code, "key": code, "down": False})
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
