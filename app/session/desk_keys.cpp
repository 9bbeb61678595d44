// HID usages are the common ground: X keycodes and set-1 scan codes both become one, and the
// W3C code follows from it by one table.
#include "app/session/desk_keys.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <QKeyEvent>

namespace tolva::ui {

namespace {

// One table row: from is a platform key code, to is the HID keyboard usage it stands for.
struct Pair {
  int from;
  int to;
};

// A linear search where the first match wins. A missing code gives 0, which no row uses as a
// target and which w3cCode turns into an empty string. Scan code 0x55 has no row, for example, so
// that key ends up without a code and has to be known by its label.
int lookup(const auto& table, int from) {
  auto it = std::find_if(std::begin(table), std::end(table),
                         [from](const Pair& p) { return p.from == from; });
  return it == std::end(table) ? 0 : it->to;
}

// One row for w3cCode: a usage and its W3C code, for keys whose name can't be computed from the
// number.
struct Named {
  int usage;
  const char* code;
};

// The 58 usages outside the letter, digit, F-key and keypad-digit ranges.
constexpr Named kNamedCodes[] = {{39, "Digit0"},
                                 {40, "Enter"},
                                 {41, "Escape"},
                                 {42, "Backspace"},
                                 {43, "Tab"},
                                 {44, "Space"},
                                 {45, "Minus"},
                                 {46, "Equal"},
                                 {47, "BracketLeft"},
                                 {48, "BracketRight"},
                                 {49, "Backslash"},
                                 {50, "IntlHash"},
                                 {51, "Semicolon"},
                                 {52, "Quote"},
                                 {53, "Backquote"},
                                 {54, "Comma"},
                                 {55, "Period"},
                                 {56, "Slash"},
                                 {57, "CapsLock"},
                                 {70, "PrintScreen"},
                                 {71, "ScrollLock"},
                                 {72, "Pause"},
                                 {73, "Insert"},
                                 {74, "Home"},
                                 {75, "PageUp"},
                                 {76, "Delete"},
                                 {77, "End"},
                                 {78, "PageDown"},
                                 {79, "ArrowRight"},
                                 {80, "ArrowLeft"},
                                 {81, "ArrowDown"},
                                 {82, "ArrowUp"},
                                 {83, "NumLock"},
                                 {84, "NumpadDivide"},
                                 {85, "NumpadMultiply"},
                                 {86, "NumpadSubtract"},
                                 {87, "NumpadAdd"},
                                 {88, "NumpadEnter"},
                                 {98, "Numpad0"},
                                 {99, "NumpadDecimal"},
                                 {100, "IntlBackslash"},
                                 {101, "ContextMenu"},
                                 {103, "NumpadEqual"},
                                 {135, "IntlRo"},
                                 {136, "KanaMode"},
                                 {137, "IntlYen"},
                                 {138, "Convert"},
                                 {139, "NonConvert"},
                                 {144, "Lang1"},
                                 {145, "Lang2"},
                                 {224, "ControlLeft"},
                                 {225, "ShiftLeft"},
                                 {226, "AltLeft"},
                                 {227, "MetaLeft"},
                                 {228, "ControlRight"},
                                 {229, "ShiftRight"},
                                 {230, "AltRight"},
                                 {231, "MetaRight"}};

// The kernel's numbering of keyboard-page usages, turned round.
constexpr Pair kEvdev[] = {
    {1, 41},    {2, 30},    {3, 31},    {4, 32},    {5, 33},    {6, 34},    {7, 35},    {8, 36},
    {9, 37},    {10, 38},   {11, 39},   {12, 45},   {13, 46},   {14, 42},   {15, 43},   {16, 20},
    {17, 26},   {18, 8},    {19, 21},   {20, 23},   {21, 28},   {22, 24},   {23, 12},   {24, 18},
    {25, 19},   {26, 47},   {27, 48},   {28, 40},   {29, 224},  {30, 4},    {31, 22},   {32, 7},
    {33, 9},    {34, 10},   {35, 11},   {36, 13},   {37, 14},   {38, 15},   {39, 51},   {40, 52},
    {41, 53},   {42, 225},  {43, 49},   {44, 29},   {45, 27},   {46, 6},    {47, 25},   {48, 5},
    {49, 17},   {50, 16},   {51, 54},   {52, 55},   {53, 56},   {54, 229},  {55, 85},   {56, 226},
    {57, 44},   {58, 57},   {59, 58},   {60, 59},   {61, 60},   {62, 61},   {63, 62},   {64, 63},
    {65, 64},   {66, 65},   {67, 66},   {68, 67},   {69, 83},   {70, 71},   {71, 95},   {72, 96},
    {73, 97},   {74, 86},   {75, 92},   {76, 93},   {77, 94},   {78, 87},   {79, 89},   {80, 90},
    {81, 91},   {82, 98},   {83, 99},   {85, 148},  {86, 100},  {87, 68},   {88, 69},   {89, 135},
    {90, 146},  {91, 147},  {92, 138},  {93, 136},  {94, 139},  {95, 140},  {96, 88},   {97, 228},
    {98, 84},   {99, 70},   {100, 230}, {102, 74},  {103, 82},  {104, 75},  {105, 80},  {106, 79},
    {107, 77},  {108, 81},  {109, 78},  {110, 73},  {111, 76},  {113, 127}, {114, 129}, {115, 128},
    {116, 102}, {117, 103}, {119, 72},  {121, 133}, {122, 144}, {123, 145}, {124, 137}, {125, 227},
    {126, 231}, {127, 101}, {183, 104}, {184, 105}, {185, 106}, {186, 107}, {187, 108}, {188, 109},
    {189, 110}, {190, 111}, {191, 112}, {192, 113}, {193, 114}, {194, 115}};

// Scan code set 1 to HID usages. The grab reports Pause as 0x45 and Num Lock as 0xE045, as the
// system that defined these codes does.
constexpr Pair kSet1[] = {
    {0x01, 41},   {0x02, 30},    {0x03, 31},    {0x04, 32},    {0x05, 33},    {0x06, 34},
    {0x07, 35},   {0x08, 36},    {0x09, 37},    {0x0A, 38},    {0x0B, 39},    {0x0C, 45},
    {0x0D, 46},   {0x0E, 42},    {0x0F, 43},    {0x10, 20},    {0x11, 26},    {0x12, 8},
    {0x13, 21},   {0x14, 23},    {0x15, 28},    {0x16, 24},    {0x17, 12},    {0x18, 18},
    {0x19, 19},   {0x1A, 47},    {0x1B, 48},    {0x1C, 40},    {0x1D, 224},   {0x1E, 4},
    {0x1F, 22},   {0x20, 7},     {0x21, 9},     {0x22, 10},    {0x23, 11},    {0x24, 13},
    {0x25, 14},   {0x26, 15},    {0x27, 51},    {0x28, 52},    {0x29, 53},    {0x2A, 225},
    {0x2B, 49},   {0x2C, 29},    {0x2D, 27},    {0x2E, 6},     {0x2F, 25},    {0x30, 5},
    {0x31, 17},   {0x32, 16},    {0x33, 54},    {0x34, 55},    {0x35, 56},    {0x36, 229},
    {0x37, 85},   {0x38, 226},   {0x39, 44},    {0x3A, 57},    {0x3B, 58},    {0x3C, 59},
    {0x3D, 60},   {0x3E, 61},    {0x3F, 62},    {0x40, 63},    {0x41, 64},    {0x42, 65},
    {0x43, 66},   {0x44, 67},    {0x45, 72},    {0x46, 71},    {0x47, 95},    {0x48, 96},
    {0x49, 97},   {0x4A, 86},    {0x4B, 92},    {0x4C, 93},    {0x4D, 94},    {0x4E, 87},
    {0x4F, 89},   {0x50, 90},    {0x51, 91},    {0x52, 98},    {0x53, 99},    {0x54, 70},
    {0x56, 100},  {0x57, 68},    {0x58, 69},    {0x59, 103},   {0x64, 104},   {0x65, 105},
    {0x66, 106},  {0x67, 107},   {0x68, 108},   {0x69, 109},   {0x6A, 110},   {0x6B, 111},
    {0x6C, 112},  {0x6D, 113},   {0x6E, 114},   {0x70, 136},   {0x71, 145},   {0x72, 144},
    {0x73, 135},  {0x76, 115},   {0x79, 138},   {0x7B, 139},   {0x7D, 137},   {0x7E, 133},
    {0xE01C, 88}, {0xE01D, 228}, {0xE020, 127}, {0xE02E, 129}, {0xE030, 128}, {0xE035, 84},
    {0xE037, 70}, {0xE038, 230}, {0xE045, 83},  {0xE047, 74},  {0xE048, 82},  {0xE049, 75},
    {0xE04B, 80}, {0xE04D, 79},  {0xE04F, 77},  {0xE050, 81},  {0xE051, 78},  {0xE052, 73},
    {0xE053, 76}, {0xE05B, 227}, {0xE05C, 231}, {0xE05D, 101}, {0xE05E, 102}};

// Used by two tables with different key spaces: Qt keys in kKeyNames, virtual-key codes in
// kVkNames. A number must be looked up in its own table, since 0x2D is Insert as a virtual key but
// the minus sign in Qt.
struct KeyName {
  int key;
  const char* name;
};

// Several Qt keys share a name: Return and Enter, Tab and Backtab (which Qt reports for
// Shift+Tab), Print and SysReq. The keypad's Enter is told apart by its code, not its label. Space
// needs a row because keyLabel's last fallback starts above 0x20, so Ctrl+Space would otherwise
// have no label.
constexpr KeyName kKeyNames[] = {{Qt::Key_CapsLock, "Caps Lock"},
                                 {Qt::Key_NumLock, "Num Lock"},
                                 {Qt::Key_ScrollLock, "Scroll Lock"},
                                 {Qt::Key_Return, "Enter"},
                                 {Qt::Key_Enter, "Enter"},
                                 {Qt::Key_Backspace, "Backspace"},
                                 {Qt::Key_Tab, "Tab"},
                                 {Qt::Key_Backtab, "Tab"},
                                 {Qt::Key_Escape, "Escape"},
                                 {Qt::Key_Delete, "Delete"},
                                 {Qt::Key_Insert, "Insert"},
                                 {Qt::Key_Home, "Home"},
                                 {Qt::Key_End, "End"},
                                 {Qt::Key_PageUp, "Page Up"},
                                 {Qt::Key_PageDown, "Page Down"},
                                 {Qt::Key_Up, "Arrow Up"},
                                 {Qt::Key_Down, "Arrow Down"},
                                 {Qt::Key_Left, "Arrow Left"},
                                 {Qt::Key_Right, "Arrow Right"},
                                 {Qt::Key_Print, "Print Screen"},
                                 {Qt::Key_SysReq, "Print Screen"},
                                 {Qt::Key_Pause, "Pause"},
                                 {Qt::Key_Menu, "Context Menu"},
                                 {Qt::Key_Space, " "}};

// Punctuation is named by its US character, whatever layout is active. Keypad and main keys may
// share a label, as 0x6D and 0xBD both give "-", and only the code tells them apart. The Control
// and Meta names must stay spelled as in swapCtrlMeta's label table, or the swap would change the
// code and leave the label.
constexpr KeyName kVkNames[] = {{0x08, "Backspace"},
                                {0x09, "Tab"},
                                {0x0D, "Enter"},
                                {0x13, "Pause"},
                                {0x14, "Caps Lock"},
                                {0x1B, "Escape"},
                                {0x20, " "},
                                {0x21, "Page Up"},
                                {0x22, "Page Down"},
                                {0x23, "End"},
                                {0x24, "Home"},
                                {0x25, "Arrow Left"},
                                {0x26, "Arrow Up"},
                                {0x27, "Arrow Right"},
                                {0x28, "Arrow Down"},
                                {0x2C, "Print Screen"},
                                {0x2D, "Insert"},
                                {0x2E, "Delete"},
                                {0x5B, "Meta Left"},
                                {0x5C, "Meta Right"},
                                {0x5D, "Context Menu"},
                                {0x6A, "*"},
                                {0x6B, "+"},
                                {0x6D, "-"},
                                {0x6E, "."},
                                {0x6F, "/"},
                                {0x90, "Num Lock"},
                                {0x91, "Scroll Lock"},
                                {0xA0, "Shift Left"},
                                {0xA1, "Shift Right"},
                                {0xA2, "Control Left"},
                                {0xA3, "Control Right"},
                                {0xA4, "Alt Left"},
                                {0xA5, "Alt Right"},
                                {0xBA, ";"},
                                {0xBB, "="},
                                {0xBC, ","},
                                {0xBD, "-"},
                                {0xBE, "."},
                                {0xBF, "/"},
                                {0xC0, "`"},
                                {0xDB, "["},
                                {0xDC, "\\"},
                                {0xDD, "]"},
                                {0xDE, "'"}};

// Gives nullptr when the key has no row, so callers test the pointer before making a string of it.
const char* nameIn(const auto& table, int key) {
  auto it = std::find_if(std::begin(table), std::end(table),
                         [key](const KeyName& k) { return k.key == key; });
  return it == std::end(table) ? nullptr : it->name;
}

// Only control characters: Qt's "\r" for Enter, "\b" for Backspace, C0 codes for Ctrl+letter.
bool printable(const QString& text) {
  // One character outside the control range is enough. Empty text, as modifier keys give, is not
  // printable, and neither is 0x7F; a space is.
  return std::any_of(text.begin(), text.end(),
                     [](QChar c) { return c.unicode() >= 0x20 && c.unicode() != 0x7F; });
}

// Anything that does not end in "Right" counts as left, including an empty code. "ShiftRight"
// gives " Right"; a Shift with no known code gives " Left".
QString side(const QString& code) {
  return code.endsWith(QLatin1String("Right")) ? QStringLiteral(" Right") : QStringLiteral(" Left");
}

}  // namespace

// Turns a HID usage into a W3C code. Runs of keys are computed and the rest come from kNamedCodes;
// the ranges and the table do not overlap, so the order of the checks does not matter. Only page
// 7, the keyboard page, is known.
QString w3cCode(int page, int u) {
  if (page != 7) return {};
  // Usage 4 gives 65, which is "A", and usage 29 gives 90, which is "Z".
  if (u >= 4 && u <= 29) return QStringLiteral("Key") + QChar(u + 61);
  // 30 gives 1 and 38 gives 9. HID puts zero after nine, at 39, so "Digit0" is in the table
  // instead.
  if (u >= 30 && u <= 38) return QStringLiteral("Digit") + QString::number(u - 29);
  // 58 gives F1 and 69 gives F12.
  if (u >= 58 && u <= 69) return QStringLiteral("F") + QString::number(u - 57);
  // The second run of F-keys lies apart from the first: 104 gives F13 and 115 gives F24.
  if (u >= 104 && u <= 115) return QStringLiteral("F") + QString::number(u - 91);
  // 89 gives 1 and 97 gives 9; the keypad's zero, at 98, also comes from the table.
  if (u >= 89 && u <= 97) return QStringLiteral("Numpad") + QString::number(u - 88);
  auto it = std::find_if(std::begin(kNamedCodes), std::end(kNamedCodes),
                         [u](const Named& n) { return n.usage == u; });
  // A usage can be known and still have no name here: kernel code 113 maps to usage 127, which
  // gives an empty string. Callers then fall back to the label.
  return it == std::end(kNamedCodes) ? QString() : QString::fromLatin1(it->code);
}

// Takes the kernel's own number, so a caller with an X keycode must take 8 off first. Kernel code
// 30 gives usage 4, the A key.
int hidOfEvdev(int evdev) { return lookup(kEvdev, evdev); }

// Extended keys carry their 0xE0 prefix in the high byte, which keeps twins apart: 0x1D is the
// left Control (224) and 0xE01D the right one (228); 0x1C is Enter and 0xE01C the keypad's Enter.
int hidOfSet1(int scan) { return lookup(kSet1, scan); }

// Prefers the text the key typed, then a fixed name by Qt key, then the plain character. The code
// only decides the side of a modifier, so it may be empty.
QString keyLabel(const QKeyEvent& e, const QString& code) {
  // With Control the text is often a control character, and with Alt it may not be the key's own,
  // so it is not used. Shift alone is left out on purpose of the result: Shift+A gives "A", while
  // Ctrl+Shift+A gives "a" from the fallback below.
  const bool chord = (e.modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0;
  if (!chord && printable(e.text())) return e.text();
  const int key = e.key();
  // Qt reports the same key for the left and right Shift, so the side has to come from the code.
  // The result, such as "Control Left", is the form that swapCtrlMeta and the virtual-key table
  // use too.
  switch (key) {
    case Qt::Key_Shift:
      return QStringLiteral("Shift") + side(code);
    case Qt::Key_Control:
      return QStringLiteral("Control") + side(code);
    case Qt::Key_Alt:
      return QStringLiteral("Alt") + side(code);
    case Qt::Key_AltGr:
      // AltGr is the right-hand key by nature, so the code is not asked.
      return QStringLiteral("Alt Right");
    // The three Qt keys become one name. Even for Super_L and Super_R the side follows the code,
    // so label and code agree.
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return QStringLiteral("Meta") + side(code);
    default:
      break;
  }
  // Qt numbers its F-keys in one run, so F13 is 12 past F1 and gives "F13".
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) {
    return QStringLiteral("F") + QString::number(key - Qt::Key_F1 + 1);
  }
  if (const char* name = nameIn(kKeyNames, key)) return QString::fromLatin1(name);
  // Letters, digits and punctuation by their unshifted character.
  if (key > 0x20 && key < 0x7F) return QString(QChar(key)).toLower();
  // No label: a key outside ASCII pressed with Ctrl, for instance. It can still be sent by its
  // code; with neither, sendKey refuses it.
  return {};
}

// Names a key of the grab, which brings no typed text. The label therefore ignores Shift and the
// layout: the A key gives "a" even with Shift down.
QString vkLabel(int vk) {
  // Virtual-key codes of letters are the capitals' ASCII codes, and adding 0x20 makes them small:
  // 0x56 becomes 0x76, "v".
  if (vk >= 0x41 && vk <= 0x5A) return QString(QChar(vk + 0x20));
  // The digit row's codes are the ASCII digits themselves.
  if (vk >= 0x30 && vk <= 0x39) return QString(QChar(vk));
  // Keypad digits get the same labels as the digit row: 0x65 gives "5".
  if (vk >= 0x60 && vk <= 0x69) return QString(QChar(vk - 0x60 + '0'));
  // 0x70 gives 1 and 0x87 gives 24, so one range covers F1 to F24.
  if (vk >= 0x70 && vk <= 0x87) return QStringLiteral("F") + QString::number(vk - 0x6F);
  if (const char* name = nameIn(kVkNames, vk)) return QString::fromLatin1(name);
  // The generic Shift, Control and Alt codes, 0x10 to 0x12, have no row and end here too; only
  // their left and right forms are named.
  return {};
}

// Exchanges Control and Meta in a key's code and label, keeping the side: ControlLeft with
// "Control Left" becomes MetaLeft with "Meta Left", and the other way round. Other values pass
// unchanged. A second call undoes the first, so a key must go through here once on its way to the
// host.
std::pair<QString, QString> swapCtrlMeta(const QString& code, const QString& label) {
  static const std::array<std::pair<QString, QString>, 2> codes{
      {{"ControlLeft", "MetaLeft"}, {"ControlRight", "MetaRight"}}};
  // The labels need a third row for the names without a side, the form that modKeyName gives.
  static const std::array<std::pair<QString, QString>, 3> labels{
      {{"Control", "Meta"}, {"Control Left", "Meta Left"}, {"Control Right", "Meta Right"}}};
  // Both directions are tried on each row, so a pair is listed once. Code and label are looked up
  // separately, and an empty one stays empty.
  auto swap = [](const auto& table, const QString& v) {
    for (const auto& [a, b] : table) {
      if (v == a) return b;
      if (v == b) return a;
    }
    return v;
  };
  return {swap(codes, code), swap(labels, label)};
}

// Expects a W3C code. An id made from a label, such as "key:Shift Left", is not recognised.
// CapsLock counts as a modifier, so sendKey does not repeat it and a paste puts off its release;
// Num Lock and Scroll Lock do not.
bool isModifierCode(const QString& code) {
  static const QStringList mods{"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
                                "AltRight",  "MetaLeft",   "MetaRight",   "CapsLock"};
  return mods.contains(code);
}

// The label for a modifier that is sent by its stored id, when no key event is at hand: flushUps
// and pasteNow use it. Unlike keyLabel it leaves the side out, so "ShiftRight" gives "Shift"; the
// side is still in the code sent with it.
QString modKeyName(const QString& code) {
  for (const char* m : {"Control", "Meta", "Shift", "Alt"}) {
    const QString name = QString::fromLatin1(m);
    if (code == name + "Left" || code == name + "Right") return name;
  }
  // Caps Lock around a paste keeps its own name.
  if (code == QLatin1String("CapsLock")) return QStringLiteral("Caps Lock");
  // A code that is not a modifier comes back as it is, so the label is not empty unless the code
  // was.
  return code;
}

}  // namespace tolva::ui
