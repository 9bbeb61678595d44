// The rules of the pointer lock and the keyboard grab that do not touch the window system: the
// anchor of a lock, which keys the grab swallows, and the codes a grabbed key travels with
// (set-1 scan codes and virtual-key codes, as the remote side expects them).
#pragma once

#include <cstdint>
#include <set>

namespace tolva::window {

struct Anchor {
  int x = 0;
  int y = 0;
};

// The lock point in physical pixels of the view: (x, y) in logical pixels times scale, a
// negative coordinate replaced by the middle of that side.
Anchor anchorOf(double x, double y, double scale, int width, int height);

// Whether the grab swallows a key: a press already held is swallowed (a repeat); a press while
// the window is not the active one passes; lock keys, browser, volume, media and launch keys and
// the packet key pass; any other press joins the held set and is swallowed. A release is
// swallowed exactly when it leaves the held set.
bool shouldSwallowKey(std::uint32_t vk, bool down, bool foreground, std::set<std::uint32_t>& held);

// The set-1 scan code of a Linux input event code (an X keycode less 8): extended keys as
// 0xE000 plus their second byte; 0 for a code without one.
std::uint32_t scanCodeOf(std::uint32_t evdev);

// The virtual-key code of an X keysym (the keycode's base keysym); 0 for none.
std::uint32_t virtualKeyOf(std::uint32_t keysym);

}  // namespace tolva::window
