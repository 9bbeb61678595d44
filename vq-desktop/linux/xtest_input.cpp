// XTest input injection. Keys go by the kernel keycode of their PC scan code, so the remote
// keyboard layout decides what a key means, as on a local keyboard; text is typed through
// keysyms placed on spare keycodes, which works whatever the layout.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/injector.hpp"
#include "vq-desktop/keymap.hpp"
#include "vq-desktop/linux/x11_util.hpp"

namespace vq::desktop {
namespace {

using Clock = std::chrono::steady_clock;
namespace ie = msg::input_event;

// Decodes one UTF-8 sequence; bad bytes count as U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i) {
  // Takes at least one byte, so a loop over next_char always advances; the caller must ensure i <
  // s.size().
  auto b = static_cast<unsigned char>(s[i++]);
  // The lead byte's high bits give the number of continuation bytes, and -1 marks a byte that
  // cannot start a sequence. For E4 B8 AD, 0xE4 >> 4 is 14, so two bytes follow, the mask 0x3F >>
  // 2 keeps 0x4, and the loop builds 0x4, 0x138, 0x4E2D.
  int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (extra < 0) return 0xFFFD;
  char32_t c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks a sequence is not consumed, so C3 41 yields U+FFFD and then 'A' on the
    // next call.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return c;
}

bool is_one_char(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  next_char(s, i);
  return i == s.size();
}

KeySym keysym_for(char32_t c) {
  // Latin-1 keysyms equal their code points; everything else uses the Unicode keysym range.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  // U+4E2D becomes keysym 0x01004E2D.
  return 0x01000000 + c;
}

class XTestInjector final : public Injector {
 public:
  XTestInjector(Display* dpy, std::string text, Monitor m)
      : dpy_(dpy), text_(std::move(text)), monitor_(std::move(m)), refreshed_(Clock::now()) {
    find_spare_keycodes();
  }
  // Order matters: held keys and buttons go up first, then the borrowed keycodes are cleared, and
  // both need the connection that is closed last.
  ~XTestInjector() override {
    (void)release_all();
    restore_spare_keycodes();
    XCloseDisplay(dpy_);
  }

  Result<void> inject(const msg::InputEvent& event) override {
    return std::visit([this](const auto& e) { return on(e); },
                      static_cast<const msg::InputEvent::variant&>(event));
  }

  // Sends an up event for everything this injector still holds down, using the keycodes stored at
  // press time. With nothing held it sends no events, so repeated calls do no harm.
  Result<void> release_all() override {
    for (const auto& [id, keycode] : held_keys_) XTestFakeKeyEvent(dpy_, keycode, False, 0);
    for (auto b : held_buttons_) XTestFakeButtonEvent(dpy_, x_button(b), False, 0);
    held_keys_.clear();
    held_buttons_.clear();
    wheel_.reset();
    XFlush(dpy_);
    return {};
  }

 private:
  Result<void> on(const ie::Move& e) {
    refresh_display();
    int x = display_pixel(e.x, monitor_.left, monitor_.right);
    int y = display_pixel(e.y, monitor_.top, monitor_.bottom);
    // Screen -1 means the screen the pointer is on.
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    XFlush(dpy_);
    return {};
  }

  Result<void> on(const ie::MoveRel& e) {
    auto step = [](float v, float& rem) {
      // Fractions carry over in rem: three moves of 0.4 give 0, 0 and then 1, leaving about 0.2. A
      // NaN must not get in, since it would stay in the remainder for good, and the clamp keeps
      // the later cast within int.
      rem += std::isfinite(v) ? std::clamp(v, -4000.0f, 4000.0f) : 0.0f;
      float whole = std::trunc(rem);
      rem -= whole;
      return static_cast<int>(whole);
    };
    int dx = step(e.dx, rel_x_), dy = step(e.dy, rel_y_);
    if (dx == 0 && dy == 0) return {};
    XTestFakeRelativeMotionEvent(dpy_, dx, dy, 0);
    XFlush(dpy_);
    return {};
  }

  Result<void> on(const ie::Button& e) {
    // x_button indexes a table of five entries without a check of its own, so larger numbers must
    // stop here.
    if (e.button > 4) return {};
    // Only a change of state goes on to the server: a second down finds the button already in the
    // set, and an up without a down finds nothing to erase.
    if (e.down ? !held_buttons_.insert(e.button).second : held_buttons_.erase(e.button) == 0)
      return {};
    XTestFakeButtonEvent(dpy_, x_button(e.button), e.down ? True : False, 0);
    XFlush(dpy_);
    return {};
  }

  Result<void> on(const ie::Wheel& e) {
    WheelAmounts clicks = wheel_.take_clicks(wheel_.add(e.dx, e.dy));
    // Vertical first; X buttons 4/5 scroll up/down and 6/7 left/right.
    auto send = [this](int n, unsigned positive, unsigned negative) {
      // X has no wheel amount, so each click is one press and release pair; vertical -3 sends
      // three pairs of logical button 5.
      for (int i = 0; i < std::abs(n); ++i) {
        unsigned b = physical_button(n > 0 ? positive : negative);
        XTestFakeButtonEvent(dpy_, b, True, 0);
        XTestFakeButtonEvent(dpy_, b, False, 0);
      }
    };
    send(clicks.vertical, 4, 5);
    send(clicks.horizontal, 7, 6);
    if (clicks.vertical != 0 || clicks.horizontal != 0) XFlush(dpy_);
    return {};
  }

  Result<void> on(const ie::Key& e) {
    // The same id must come out for the down and the up. The code is preferred because the key
    // value can change in between, such as "A" down and "a" up when Shift is let go first.
    std::string id = !e.code.empty() ? e.code : fmt::format("key:{}", e.key);
    if (!e.down) {
      // The up event uses the keycode stored at the press and does not look it up again.
      // Characters sent through type_chars were never stored, so their up events end here.
      auto it = held_keys_.find(id);
      if (it == held_keys_.end()) return {};
      XTestFakeKeyEvent(dpy_, it->second, False, 0);
      held_keys_.erase(it);
      XFlush(dpy_);
      return {};
    }
    KeyCode key = key_for_code(e.code);
    if (key.kind == KeyKind::none) key = key_for_key_value(e.key);
    if (key.kind == KeyKind::none) {
      // A key with no known position but a single character as its value is typed as a complete
      // tap and not held.
      if (is_one_char(e.key)) {
        type_chars(e.key);
        return {};
      }
      spdlog::debug("认不出的键：code={} key={}", e.code, e.key);
      return {};
    }
    unsigned keycode = x_keycode_for_key(key);
    if (keycode == 0) return {};
    // A repeated down overwrites the same entry and sends another press, so one up still ends the
    // hold.
    held_keys_[id] = keycode;
    XTestFakeKeyEvent(dpy_, keycode, True, 0);
    XFlush(dpy_);
    return {};
  }

  Result<void> on(const ie::Text& e) {
    std::string chars;
    // Runs of ordinary characters are collected and must go out before a Tab or Enter is tapped,
    // or the order would change: "ab\tc" types "ab", taps Tab, then types "c".
    auto flush_chars = [&] {
      type_chars(chars);
      chars.clear();
    };
    for (std::size_t i = 0; i < e.text.size();) {
      std::size_t start = i;
      char32_t c = next_char(e.text, i);
      if (c == U'\t' || c == U'\n' || c == U'\r') {
        flush_chars();
        tap(x_keycode_for_key(key_for_code(c == U'\t' ? "Tab" : "Enter")));
      } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        continue;
      } else {
        chars.append(e.text, start, i - start);
      }
    }
    flush_chars();
    XFlush(dpy_);
    return {};
  }

  Result<void> on(const ie::ReleaseAll&) { return release_all(); }

  void tap(unsigned keycode) {
    XTestFakeKeyEvent(dpy_, keycode, True, 0);
    XTestFakeKeyEvent(dpy_, keycode, False, 0);
  }

  // Each character gets a spare keycode of its own; the mapping stays until the slot is
  // reused, so clients that read the mapping late still see the right keysym.
  void type_chars(std::string_view chars) {
    // Without a spare keycode nothing is typed; the return also keeps the modulo below from
    // dividing by zero.
    if (spare_.empty()) return;
    for (std::size_t i = 0; i < chars.size();) {
      KeySym sym = keysym_for(next_char(chars, i));
      // Slots are used in rotation, so with eight spares the ninth character takes over the first
      // one's keycode.
      unsigned keycode = spare_[next_spare_];
      next_spare_ = (next_spare_ + 1) % spare_.size();
      // The keysym fills both the plain and the shifted column, so a held Shift does not alter the
      // character.
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(dpy_, static_cast<int>(keycode), 2, syms, 1);
      // Waits until the server has processed the new mapping before the key is pressed.
      XSync(dpy_, False);
      tap(keycode);
      XSync(dpy_, False);
    }
  }

  void find_spare_keycodes() {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(dpy_, &low, &high);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<::KeyCode>(low), high - low + 1, &per);
    if (map == nullptr) return;
    // Searches from the highest keycode down and stops at eight.
    for (int k = high; k >= low && spare_.size() < 8; --k) {
      // The map holds `per` keysyms for each keycode, starting at `low`: with per = 7, keycode low
      // + 3 begins at entry 21. A keycode is spare only if its whole row is NoSymbol.
      const KeySym* row = map + static_cast<std::ptrdiff_t>(k - low) * per;
      if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; }))
        spare_.push_back(static_cast<unsigned>(k));
    }
    XFree(map);
  }

  // These keycodes were empty when found, so writing NoSymbol puts them back as they were. The
  // sync makes the server process this before the connection closes.
  void restore_spare_keycodes() {
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (unsigned k : spare_) XChangeKeyboardMapping(dpy_, static_cast<int>(k), 2, none, 1);
    XSync(dpy_, False);
  }

  // XTest presses physical buttons, which the pointer mapping may swap; look for the physical
  // button that gives the wanted logical one so that button 0 stays the primary button.
  unsigned physical_button(unsigned logical) {
    // Entry i holds the logical number of physical button i + 1. With the left-handed map {3, 2,
    // 1}, logical 1 is found at i = 2, so physical button 3 is pressed.
    unsigned char map[256];
    int n = XGetPointerMapping(dpy_, map, sizeof map);
    for (int i = 0; i < n; ++i) {
      if (map[i] == logical) return static_cast<unsigned>(i + 1);
    }
    // If no physical button gives the wanted number, it is used unchanged.
    return logical;
  }

  unsigned x_button(std::uint8_t b) {
    // Skips 4 to 7, which X uses for scrolling, so input buttons 3 and 4 become 8 and 9. b must be
    // at most 4.
    constexpr unsigned logical[] = {1, 2, 3, 8, 9};
    return physical_button(logical[b]);
  }

  void refresh_display() {
    auto now = Clock::now();
    // Absolute moves can come in quick succession, so the monitor is looked up at most once a
    // second; new geometry may take that long to apply.
    if (now - refreshed_ < std::chrono::seconds(1)) return;
    refreshed_ = now;
    // A failed lookup keeps the last known geometry.
    if (auto m = find_display(text_)) monitor_ = *m;
  }

  Display* dpy_;
  std::string text_;
  Monitor monitor_;
  Clock::time_point refreshed_;
  // Maps the id built in on(Key) to the keycode that was pressed.
  std::unordered_map<std::string, unsigned> held_keys_;
  std::set<std::uint8_t> held_buttons_;
  WheelAccumulator wheel_;
  float rel_x_ = 0, rel_y_ = 0;
  std::vector<unsigned> spare_;
  std::size_t next_spare_ = 0;
};

}  // namespace

Result<InjectorPtr> open_injector(std::string_view display) {
  auto m = find_display(display);
  if (!m) return m.error();
  init_xlib();
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return Error::msg(fmt::format("连不上 X 显示 {}", XDisplayName(nullptr)));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    // No injector owns the connection yet, so it is closed by hand here; from the construction
    // below on, the injector's destructor closes it.
    XCloseDisplay(dpy);
    return Error::msg("X 服务器没有 XTEST，注入不了输入");
  }
  return InjectorPtr(std::make_unique<XTestInjector>(dpy, std::string(display), *m));
}

}  // namespace vq::desktop
