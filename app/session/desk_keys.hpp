// The desktop tab's key tables: physical keys as USB HID usages (from X keycodes and from the
// window program's set-1 scan codes), their W3C codes, and the labels sent beside them.
#pragma once

#include <utility>

#include <QString>

class QKeyEvent;

namespace tolva::ui {

// The W3C UI Events code of a HID usage; empty when the usage has none.
QString w3cCode(int usagePage, int usage);
// The keyboard-page usage of a Linux evdev code (an X keycode less 8); 0 for none.
int hidOfEvdev(int evdev);
// The keyboard-page usage of a set-1 scan code (0xE0 in the high byte for extended keys).
int hidOfSet1(int scan);
// The label of a toolkit key event: its character, or the logical key's name.
QString keyLabel(const QKeyEvent& event, const QString& code);
// The label of a Windows virtual-key code ("" for one it does not know).
QString vkLabel(int vk);
// Control and Meta exchanged, in codes and labels.
std::pair<QString, QString> swapCtrlMeta(const QString& code, const QString& label);
// The modifier codes, whose repeats never go out and whose releases can wait for a paste.
bool isModifierCode(const QString& code);
// "Control", "Meta", "Shift", "Alt" of a modifier code; the code itself for the others.
QString modKeyName(const QString& code);

}  // namespace tolva::ui
