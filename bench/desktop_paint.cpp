// A busy desktop for the latency benchmark: a full-screen window with a fixed detailed
// background, a box that moves and changes colour, and a frame counter, repainted 60 times a
// second on $DISPLAY until killed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "desktop_paint: no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, screen);
  const int h = DisplayHeight(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, screen);
  const Window win =
      XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);

  // Background: gradients with fine stripes and some noise, so that the encoder has detail to
  // keep; drawn into a pixmap once.
  const Pixmap bg = XCreatePixmap(dpy, win, w, h, DefaultDepth(dpy, screen));
  {
    std::vector<std::uint32_t> px(std::size_t(w) * h);
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint32_t noise = (seed >> 28) & 0x7;
        const std::uint32_t r = (x * 255 / w) ^ ((y / 4) % 2 ? 0x10 : 0);
        const std::uint32_t g = (y * 255 / h) + noise;
        const std::uint32_t b = ((x / 8 + y / 8) % 2) ? 0x80 : 0x60;
        px[std::size_t(y) * w + x] = (r << 16) | ((g & 0xff) << 8) | b;
      }
    }
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                               0, reinterpret_cast<char*>(px.data()), w, h, 32, 0);
    XPutImage(dpy, bg, gc, img, 0, 0, 0, 0, w, h);
    img->data = nullptr;  // owned by the vector
    XDestroyImage(img);
  }

  XCopyArea(dpy, bg, win, gc, 0, 0, w, h, 0, 0);
  const int bw = 400, bh = 300;
  int bx = 100, by = 100, dx = 9, dy = 6;
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t n = 0;; ++n) {
    const int ox = bx, oy = by;
    bx += dx;
    by += dy;
    if (bx < 0 || bx + bw > w) dx = -dx, bx += 2 * dx;
    if (by < 0 || by + bh > h) dy = -dy, by += 2 * dy;
    XCopyArea(dpy, bg, win, gc, ox, oy, bw, bh, ox, oy);
    XSetForeground(dpy, gc, ((n * 7) & 0xff) << 16 | ((n * 3) & 0xff) << 8 | 0x40);
    XFillRectangle(dpy, win, gc, bx, by, bw, bh);
    XCopyArea(dpy, bg, win, gc, 20, 20, 300, 40, 20, 20);
    XSetForeground(dpy, gc, WhitePixel(dpy, screen));
    const std::string text = "frame " + std::to_string(n);
    XDrawString(dpy, win, gc, 30, 45, text.c_str(), static_cast<int>(text.size()));
    XSync(dpy, False);
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
}
