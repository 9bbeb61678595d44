// The input records the desktop tab and its touch mouse send, built from the tab's own values.
#pragma once

#include <cstdint>
#include <optional>

#include <QPointF>
#include <QString>

#include "vq-net/msg_input.hpp"

namespace tolva::ui {

// A position on the picture, 0..1 across and down.
inline vq::msg::InputEvent moveRecord(QPointF norm) {
  return vq::msg::input_event::Move{static_cast<float>(norm.x()), static_cast<float>(norm.y())};
}

// Numbered as the host numbers them: 0 primary, 1 middle, 2 secondary, 3 back, 4 forward.
inline vq::msg::InputEvent buttonRecord(int number, bool down) {
  return vq::msg::input_event::Button{static_cast<std::uint8_t>(number), down};
}

// Notches; positive scrolls right and down.
inline vq::msg::InputEvent wheelRecord(double dx, double dy) {
  return vq::msg::input_event::Wheel{static_cast<float>(dx), static_cast<float>(dy)};
}

inline vq::msg::input_event::Key keyRecord(const QString& code, const QString& label, bool down) {
  return {code.toStdString(), label.toStdString(), down, std::nullopt};
}

}  // namespace tolva::ui
