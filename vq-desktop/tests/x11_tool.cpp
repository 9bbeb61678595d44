// Drives the X11 capture and display code against a real X server for the Xvfb test.
//   x11_tool shot <display> [xgetimage]   → "<w>x<h> <backend> <r> <g> <b>" (pixel at the centre)
//   x11_tool changes                      → "changes <heard> <still> <drawn> <after grab>": whether
//                                           the capture hears of changes, and whether one was
//                                           reported before drawing, after drawing on the root
//                                           window, and after the grab that followed
//   x11_tool monitors                     → one "<name> <l> <t> <r> <b> <primary>" line each
//   x11_tool move <x> <y>                 → injects one absolute move
//   x11_tool keys                         → opens a focused window, injects KeyA and a text and
//                                           prints "keycodes <n>…" and "text <what arrived>",
//                                           then, with left and right buttons swapped, buttons
//                                           0 and 3 and four quarter notches down: "buttons …"
//   x11_tool block                        → blocks local input and prints the slave devices'
//                                           enabled flags, "keycodes <n>" for a KeyA injected
//                                           meanwhile, then the flags once the block is dropped
//   x11_tool curtain                      → "held" while the privacy curtain holds, or
//                                           "refused: <why>"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/displays.hpp"
#include "vq-desktop/injector.hpp"
#include "vq-desktop/local_actions.hpp"
#include "vq-desktop/screen_capture.hpp"
#include "vq-net/text.hpp"

using namespace vq::desktop;

namespace {

int shot(std::string_view display, bool xgetimage) {
  auto cap = xgetimage ? open_xgetimage_capture(display) : open_screen_capture(display);
  if (!cap) {
    std::fprintf(stderr, "%s\n", cap.error().text().c_str());
    return 2;
  }
  // Twice, so the steady-state path is exercised too.
  auto pic = (*cap)->grab();
  if (pic) pic = (*cap)->grab();
  if (!pic) {
    std::fprintf(stderr, "%s\n", pic.error().text().c_str());
    return 2;
  }
  const std::uint8_t* px = pic->data + (pic->height / 2) * pic->stride + (pic->width / 2) * 4;
  std::string name((*cap)->name());
  std::printf("%zux%zu %s %d %d %d\n", pic->width, pic->height, name.c_str(), px[pic->red],
              px[pic->green], px[pic->blue]);
  return 0;
}

int changes() {
  auto cap = open_screen_capture("");
  if (!cap) {
    std::fprintf(stderr, "%s\n", cap.error().text().c_str());
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  CaptureBackend& c = **cap;
  if (auto pic = c.grab(); !pic) return 2;
  const bool heard = c.reports_changes();
  const bool still = c.wait_for_change(Clock::now() + std::chrono::milliseconds(300));
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, 0xff8000);
  XFillRectangle(d, DefaultRootWindow(d), gc, 10, 10, 50, 50);
  XSync(d, False);
  const bool drawn = c.wait_for_change(Clock::now() + std::chrono::seconds(20));
  if (auto pic = c.grab(); !pic) return 2;
  const bool after = c.wait_for_change(Clock::now() + std::chrono::milliseconds(300));
  XFreeGC(d, gc);
  XCloseDisplay(d);
  std::printf("changes %d %d %d %d\n", heard, still, drawn, after);
  return 0;
}

std::string utf8(char32_t c) {
  std::string out;
  vq::append_utf8(out, c);
  return out;
}

int fail(const vq::Error& e) {
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 2;
}

int move(float x, float y) {
  auto inj = open_injector("");
  if (!inj) return fail(inj.error());
  vq::msg::InputEvent ev = vq::msg::input_event::Move{x, y};
  if (auto ok = (*inj)->inject(ev); !ok) return fail(ok.error());
  return 0;
}

int keys() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | ButtonPressMask | StructureNotifyMask);
  XMapWindow(d, w);
  for (XEvent ev;;) {
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);

  auto inj = open_injector("");
  if (!inj) return fail(inj.error());
  using vq::msg::InputEvent;
  namespace ie = vq::msg::input_event;
  const InputEvent events[] = {
      ie::Key{"KeyA", "a", true, std::nullopt},
      ie::Key{"KeyA", "a", false, std::nullopt},
      ie::Text{"héllo 你好"},
  };
  for (const auto& e : events) {
    if (auto ok = (*inj)->inject(e); !ok) return fail(ok.error());
  }
  // Keys typed as text come one per spare keycode; the first press is the table key.
  std::string text;
  std::string codes;
  for (int presses = 0; presses < 9;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      if (presses++ == 0) {
        codes = std::to_string(ev.xkey.keycode);
        continue;
      }
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      text += utf8(sym >= 0x01000000 ? static_cast<char32_t>(sym - 0x01000000)
                                     : static_cast<char32_t>(sym));
    }
  }
  std::printf("keycodes %s\ntext %s\n", codes.c_str(), text.c_str());

  unsigned char map[256];
  int n = XGetPointerMapping(d, map, sizeof map);
  std::swap(map[0], map[2]);
  XSetPointerMapping(d, map, n);
  XSync(d, False);
  const InputEvent clicks[] = {
      ie::Move{0.05f, 0.05f}, ie::Button{0, true},  ie::Button{0, false},
      ie::Button{3, true},    ie::Button{3, false}, ie::Wheel{0, 0.25f},
      ie::Wheel{0, 0.25f},    ie::Wheel{0, 0.25f},  ie::Wheel{0, 0.25f},
  };
  for (const auto& e : clicks) {
    if (auto ok = (*inj)->inject(e); !ok) return fail(ok.error());
  }
  std::string buttons;
  for (int presses = 0; presses < 3;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != ButtonPress) continue;
    ++presses;
    buttons += " " + std::to_string(ev.xbutton.button);
  }
  std::swap(map[0], map[2]);
  XSetPointerMapping(d, map, n);
  std::printf("buttons%s\n", buttons.c_str());
  inj->reset();
  XCloseDisplay(d);
  return 0;
}

// "<name>=<enabled>" of every slave device, sorted by name (the server reorders its list).
std::string slave_states(Display* d) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  std::vector<std::string> states;
  for (int i = 0; i < n; ++i) {
    if (info[i].use == XIMasterPointer || info[i].use == XIMasterKeyboard) continue;
    states.push_back(std::string(info[i].name) + "=" + (info[i].enabled ? "1" : "0"));
  }
  XIFreeDeviceInfo(info);
  std::sort(states.begin(), states.end());
  std::string out;
  for (const auto& s : states) out += (out.empty() ? "" : ", ") + s;
  return out;
}

int block() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  XMapWindow(d, w);
  for (XEvent ev;;) {
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  {
    auto guard = block_local_input();
    if (!guard) return fail(guard.error());
    std::printf("blocked %s\n", slave_states(d).c_str());
    auto inj = open_injector("");
    if (!inj) return fail(inj.error());
    namespace ie = vq::msg::input_event;
    for (bool down : {true, false}) {
      vq::msg::InputEvent e = ie::Key{"KeyA", "a", down, std::nullopt};
      if (auto ok = (*inj)->inject(e); !ok) return fail(ok.error());
    }
    for (XEvent ev;;) {
      XNextEvent(d, &ev);
      if (ev.type != KeyPress) continue;
      std::printf("keycodes %u\n", ev.xkey.keycode);
      break;
    }
  }
  std::printf("restored %s\n", slave_states(d).c_str());
  XCloseDisplay(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("x11_tool"));
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "move" && argc == 4) return move(std::stof(argv[2]), std::stof(argv[3]));
  if (cmd == "keys") return keys();
  if (cmd == "block") return block();
  if (cmd == "curtain") {
    auto guard = show_privacy_curtain();
    std::printf("%s\n", guard ? "held" : ("refused: " + guard.error().text()).c_str());
    return guard ? 0 : 3;
  }
  if (cmd == "shot" && argc >= 3)
    return shot(argv[2], argc > 3 && std::string_view(argv[3]) == "xgetimage");
  if (cmd == "changes") return changes();
  if (cmd == "monitors") {
    for (const auto& m : list_monitors())
      std::printf("%s %d %d %d %d %d\n", m.device_name.c_str(), m.left, m.top, m.right, m.bottom,
                  m.primary ? 1 : 0);
    return 0;
  }
  std::fprintf(stderr,
               "usage: x11_tool shot <display> [xgetimage] | changes | monitors | move <x> <y> | "
               "keys | block | "
               "curtain\n");
  return 64;
}
