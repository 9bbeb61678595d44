// The desktop tab's auto-pause: the remote picture stops when its tab was hidden too long, or when
// nobody used it for a long time while the connection goes through a relay.
#pragma once

#include <chrono>
#include <optional>

namespace tolva::ui {

enum class DeskPause { left, idle };

class DeskAuto {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLeft{10};
  static constexpr std::chrono::seconds kIdle{300};

  void started(Clock::time_point now);
  // busy: the session records or sends files; open: a viewer is open.
  std::optional<DeskPause> setShown(bool shown, Clock::time_point now, bool busy, bool open);
  std::optional<DeskPause> due(Clock::time_point now, bool busy, bool relay, bool open);

  bool shown = false;
  std::optional<Clock::time_point> hiddenSince;
  Clock::time_point lastActive{};
};

}  // namespace tolva::ui
