// Anchor, swallow rules and key codes.
#include "app/window/key_rules.hpp"

#include <cmath>

namespace tolva::window {

Anchor anchorOf(double x, double y, double scale, int width, int height) {
  Anchor a;
  a.x = x >= 0 ? static_cast<int>(std::trunc(x * scale)) : width / 2;
  a.y = y >= 0 ? static_cast<int>(std::trunc(y * scale)) : height / 2;
  return a;
}

bool shouldSwallowKey(std::uint32_t vk, bool down, bool foreground, std::set<std::uint32_t>& held) {
  if (!down) return held.erase(vk) > 0;
  if (held.count(vk) > 0) return true;
  if (!foreground) return false;
  const bool local =
      vk == 0x14 || vk == 0x90 || vk == 0x91 || (vk >= 0xA6 && vk <= 0xB7) || vk == 0xE7;
  if (local) return false;
  held.insert(vk);
  return true;
}

std::uint32_t scanCodeOf(std::uint32_t evdev) {
  // Codes 1 to 88 are the set-1 codes themselves.
  if (evdev >= 1 && evdev <= 88 && evdev != 84 && evdev != 85) return evdev;
  switch (evdev) {
    case 96:
      return 0xE01C;  // keypad Enter
    case 97:
      return 0xE01D;  // right Ctrl
    case 98:
      return 0xE035;  // keypad /
    case 99:
      return 0xE037;  // Print
    case 100:
      return 0xE038;  // right Alt
    case 102:
      return 0xE047;  // Home
    case 103:
      return 0xE048;  // Up
    case 104:
      return 0xE049;  // Page Up
    case 105:
      return 0xE04B;  // Left
    case 106:
      return 0xE04D;  // Right
    case 107:
      return 0xE04F;  // End
    case 108:
      return 0xE050;  // Down
    case 109:
      return 0xE051;  // Page Down
    case 110:
      return 0xE052;  // Insert
    case 111:
      return 0xE053;  // Delete
    case 113:
      return 0xE020;  // Mute
    case 114:
      return 0xE02E;  // Volume Down
    case 115:
      return 0xE030;  // Volume Up
    case 119:
      return 0x45;  // Pause, as the system maps its key
    case 125:
      return 0xE05B;  // left Windows
    case 126:
      return 0xE05C;  // right Windows
    case 127:
      return 0xE05D;  // Menu
    case 163:
      return 0xE019;  // next track
    case 164:
      return 0xE022;  // play / pause
    case 165:
      return 0xE010;  // previous track
    case 166:
      return 0xE024;  // stop
    default:
      return 0;
  }
}

std::uint32_t virtualKeyOf(std::uint32_t ks) {
  if (ks >= 'a' && ks <= 'z') return ks - 'a' + 0x41;
  if (ks >= 'A' && ks <= 'Z') return ks;
  if (ks >= '0' && ks <= '9') return ks;
  if (ks >= 0xFFBE && ks <= 0xFFD5) return ks - 0xFFBE + 0x70;  // F1..F24
  if (ks >= 0xFFB0 && ks <= 0xFFB9) return ks - 0xFFB0 + 0x60;  // keypad digits
  switch (ks) {
    case ' ':
      return 0x20;
    case ';':
      return 0xBA;
    case '=':
      return 0xBB;
    case ',':
      return 0xBC;
    case '-':
      return 0xBD;
    case '.':
      return 0xBE;
    case '/':
      return 0xBF;
    case '`':
      return 0xC0;
    case '[':
      return 0xDB;
    case '\\':
      return 0xDC;
    case ']':
      return 0xDD;
    case '\'':
      return 0xDE;
    case 0xFF08:
      return 0x08;  // BackSpace
    case 0xFF09:
      return 0x09;  // Tab
    case 0xFE20:
      return 0x09;  // ISO_Left_Tab
    case 0xFF0D:
      return 0x0D;  // Return
    case 0xFF13:
      return 0x13;  // Pause
    case 0xFF14:
      return 0x91;  // Scroll_Lock
    case 0xFF1B:
      return 0x1B;  // Escape
    case 0xFF50:
      return 0x24;  // Home
    case 0xFF51:
      return 0x25;  // Left
    case 0xFF52:
      return 0x26;  // Up
    case 0xFF53:
      return 0x27;  // Right
    case 0xFF54:
      return 0x28;  // Down
    case 0xFF55:
      return 0x21;  // Prior
    case 0xFF56:
      return 0x22;  // Next
    case 0xFF57:
      return 0x23;  // End
    case 0xFF61:
      return 0x2C;  // Print
    case 0xFF63:
      return 0x2D;  // Insert
    case 0xFFFF:
      return 0x2E;  // Delete
    case 0xFF67:
      return 0x5D;  // Menu
    case 0xFF7F:
      return 0x90;  // Num_Lock
    case 0xFF8D:
      return 0x0D;  // KP_Enter
    case 0xFF95:
      return 0x24;  // KP_Home
    case 0xFF96:
      return 0x25;  // KP_Left
    case 0xFF97:
      return 0x26;  // KP_Up
    case 0xFF98:
      return 0x27;  // KP_Right
    case 0xFF99:
      return 0x28;  // KP_Down
    case 0xFF9A:
      return 0x21;  // KP_Prior
    case 0xFF9B:
      return 0x22;  // KP_Next
    case 0xFF9C:
      return 0x23;  // KP_End
    case 0xFF9E:
      return 0x2D;  // KP_Insert
    case 0xFF9F:
      return 0x2E;  // KP_Delete
    case 0xFFAA:
      return 0x6A;  // KP_Multiply
    case 0xFFAB:
      return 0x6B;  // KP_Add
    case 0xFFAD:
      return 0x6D;  // KP_Subtract
    case 0xFFAE:
      return 0x6E;  // KP_Decimal
    case 0xFFAF:
      return 0x6F;  // KP_Divide
    case 0xFFE1:
      return 0xA0;  // Shift_L
    case 0xFFE2:
      return 0xA1;  // Shift_R
    case 0xFFE3:
      return 0xA2;  // Control_L
    case 0xFFE4:
      return 0xA3;  // Control_R
    case 0xFFE5:
      return 0x14;  // Caps_Lock
    case 0xFFE7:
      return 0x5B;  // Meta_L
    case 0xFFE8:
      return 0x5C;  // Meta_R
    case 0xFFE9:
      return 0xA4;  // Alt_L
    case 0xFFEA:
      return 0xA5;  // Alt_R
    case 0xFE03:
      return 0xA5;  // ISO_Level3_Shift (AltGr)
    case 0xFFEB:
      return 0x5B;  // Super_L
    case 0xFFEC:
      return 0x5C;  // Super_R
    case 0x1008FF26:
      return 0xA6;  // XF86Back
    case 0x1008FF27:
      return 0xA7;  // XF86Forward
    case 0x1008FF29:
      return 0xA8;  // XF86Refresh
    case 0x1008FF28:
      return 0xA9;  // XF86Stop
    case 0x1008FF1B:
      return 0xAA;  // XF86Search
    case 0x1008FF30:
      return 0xAB;  // XF86Favorites
    case 0x1008FF18:
      return 0xAC;  // XF86HomePage
    case 0x1008FF12:
      return 0xAD;  // XF86AudioMute
    case 0x1008FF11:
      return 0xAE;  // XF86AudioLowerVolume
    case 0x1008FF13:
      return 0xAF;  // XF86AudioRaiseVolume
    case 0x1008FF17:
      return 0xB0;  // XF86AudioNext
    case 0x1008FF16:
      return 0xB1;  // XF86AudioPrev
    case 0x1008FF15:
      return 0xB2;  // XF86AudioStop
    case 0x1008FF14:
      return 0xB3;  // XF86AudioPlay
    case 0x1008FF19:
      return 0xB4;  // XF86Mail
    case 0x1008FF32:
      return 0xB5;  // XF86AudioMedia
    case 0x1008FF1D:
      return 0xB7;  // XF86Calculator
    case 0x1008FF5D:
      return 0xB6;  // XF86Explorer (launch app 1)
    default:
      return 0;
  }
}

}  // namespace tolva::window
