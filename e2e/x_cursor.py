#!/usr/bin/env python3
"""Prints "hidden" when the X server's current cursor has no visible pixel, else "shown".

Usage: x_cursor.py  (the display from DISPLAY)
"""
import ctypes
import ctypes.util
import sys


class CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong),
                ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def main():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    xfixes = ctypes.CDLL(ctypes.util.find_library("Xfixes"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no X display")
    event, error = ctypes.c_int(), ctypes.c_int()
    major, minor = ctypes.c_int(4), ctypes.c_int(0)
    if not xfixes.XFixesQueryExtension(ctypes.c_void_p(display), ctypes.byref(event), ctypes.byref(error)):
        sys.exit("no XFIXES extension")
    xfixes.XFixesQueryVersion(ctypes.c_void_p(display), ctypes.byref(major), ctypes.byref(minor))
    image = xfixes.XFixesGetCursorImage(display)
    if not image:
        sys.exit("no cursor image")
    c = image.contents
    # ARGB in the low 32 bits of each long; a pixel shows when its alpha is not 0.
    shown = any((c.pixels[i] >> 24) & 0xFF for i in range(c.width * c.height))
    print("shown" if shown else "hidden")


if __name__ == "__main__":
    main()
