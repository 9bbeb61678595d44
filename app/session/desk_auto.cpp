// The auto-pause policy; the tab calls it with the time and what keeps the view busy.
#include "app/session/desk_auto.hpp"

namespace tolva::ui {

void DeskAuto::started(Clock::time_point now) {
  lastActive = now;
  hiddenSince = shown ? std::nullopt : std::optional(now);
}

std::optional<DeskPause> DeskAuto::setShown(bool on, Clock::time_point now, bool busy, bool open) {
  if (on == shown) return std::nullopt;
  shown = on;
  if (!on) {
    hiddenSince = now;
    return std::nullopt;
  }
  const std::optional<Clock::time_point> since = hiddenSince;
  hiddenSince.reset();
  if (open && !busy && since && now - *since > kLeft) return DeskPause::left;
  lastActive = now;
  return std::nullopt;
}

std::optional<DeskPause> DeskAuto::due(Clock::time_point now, bool busy, bool relay, bool open) {
  if (!open) return std::nullopt;
  if (busy) {
    lastActive = now;
    return std::nullopt;
  }
  if (!shown) {
    if (hiddenSince && now - *hiddenSince > kLeft) return DeskPause::left;
    return std::nullopt;
  }
  if (!relay) {
    lastActive = now;
    return std::nullopt;
  }
  if (now - lastActive > kIdle) return DeskPause::idle;
  return std::nullopt;
}

}  // namespace tolva::ui
