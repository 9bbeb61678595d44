#!/usr/bin/env python3
"""A tiny X client on libX11 through ctypes: one window at the top-left corner, filled with one
colour, that takes the keyboard focus and prints every key press and release, pointer button and
pointer motion it gets.

x_key_logger.py WIDTH HEIGHT RRGGBB [pointer]
    prints "ready", then "press NAME" / "release NAME" lines (NAME is the keysym of column 0)
    until killed; with "pointer" also "button N press" / "button N release" lines and
    "pointer X Y" lines (the pointer's position in the window)
"""
import ctypes
import ctypes.util
import sys

KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify, MapNotify = 2, 3, 4, 5, 6, 19
KeyPressMask, KeyReleaseMask, StructureNotifyMask = 1 << 0, 1 << 1, 1 << 17
ButtonPressMask, ButtonReleaseMask, PointerMotionMask = 1 << 2, 1 << 3, 1 << 6
RevertToParent, CurrentTime = 2, 0


class XKeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("root", ctypes.c_ulong), ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("x_root", ctypes.c_int),
                ("y_root", ctypes.c_int), ("state", ctypes.c_uint), ("keycode", ctypes.c_uint),
                ("same_screen", ctypes.c_int)]


# Button and motion events share the key event's layout up to the button (the keycode's place).
class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xkey", XKeyEvent), ("pad", ctypes.c_long * 24)]


def main():
    width, height, colour = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3], 16)
    pointer = len(sys.argv) > 4 and sys.argv[4] == "pointer"
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                      ctypes.c_ulong]
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    x.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_int)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XKeysymToString.restype = ctypes.c_char_p
    x.XKeysymToString.argtypes = [ctypes.c_ulong]

    dpy = x.XOpenDisplay(None)
    if not dpy:
        sys.exit("cannot open the display")
    root = x.XDefaultRootWindow(dpy)
    win = x.XCreateSimpleWindow(dpy, root, 0, 0, width, height, 0, 0, colour)
    mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask
    if pointer:
        mask |= ButtonPressMask | ButtonReleaseMask | PointerMotionMask
    x.XSelectInput(dpy, win, mask)
    x.XMapRaised(dpy, win)
    ev = XEvent()
    while True:
        x.XNextEvent(dpy, ctypes.byref(ev))
        if ev.type == MapNotify:
            break
    x.XSetInputFocus(dpy, win, RevertToParent, CurrentTime)
    x.XSync(dpy, 0)
    print("ready", flush=True)
    while True:
        x.XNextEvent(dpy, ctypes.byref(ev))
        if ev.type in (ButtonPress, ButtonRelease):
            print("button %d %s" % (ev.xkey.keycode, "press" if ev.type == ButtonPress else
                                    "release"), flush=True)
        elif ev.type == MotionNotify:
            print("pointer %d %d" % (ev.xkey.x, ev.xkey.y), flush=True)
        elif ev.type in (KeyPress, KeyRelease):
            # The injector maps spare keycodes on the fly, so ask the server for the mapping of
            # each key rather than trusting a cached one.
            per = ctypes.c_int(0)
            syms = x.XGetKeyboardMapping(dpy, ev.xkey.keycode, 1, ctypes.byref(per))
            sym = syms[0] if syms and per.value > 0 else 0
            if syms:
                x.XFree(syms)
            name = x.XKeysymToString(sym)
            print("%s %s" % ("press" if ev.type == KeyPress else "release",
                             name.decode() if name else "0x%x" % sym), flush=True)


if __name__ == "__main__":
    main()
