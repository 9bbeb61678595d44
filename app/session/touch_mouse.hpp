// Finger gestures on the remote picture as mouse records (taps, holds, drags, scrolling, the
// two-finger right click) and pinches handed on to zoom the local view.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include <QPointF>
#include <QTimer>

#include "vq-net/msg_input.hpp"

namespace tolva::ui {

class TouchMouse {
 public:
  enum class Mode { idle, one, held, scroll, drag, two, twoLifting, twoScroll, view, done };

  static constexpr int kHoldMs = 400;
  static constexpr int kDoubleTapMs = 500;
  static constexpr double kDoubleTapPx = 30;
  static constexpr double kSlopPx = 10;
  static constexpr double kTwoSlopPx = 18;
  static constexpr qint64 kRightTapMaxMs = 3000;

  struct Callbacks {
    std::function<void(const vq::msg::InputEvent&)> send;
    std::function<std::optional<QPointF>(QPointF)> norm;
    std::function<double()> wheelScale;
    std::function<void()> holdFeedback;
    std::function<void()> rightTapFeedback;
    std::function<void(const QString&)> log;
    std::function<bool()> zoomed;
    std::function<void(double scale, QPointF focalStart, QPointF focalNow, bool starting)> zoomBy;
  };

  explicit TouchMouse(Callbacks callbacks);

  // Times are the events' time stamps in milliseconds.
  void down(int pointer, QPointF point, qint64 time);
  void move(int pointer, QPointF point, qint64 time);
  void up(int pointer, QPointF point, qint64 time);
  void cancel(int pointer);
  void reset();
  int fingers() const { return static_cast<int>(cur_.size()); }
  Mode mode() const { return mode_; }
  // The hold timer's end (the timer calls it; tests too).
  void _onHold();

  bool swapButtons = false;
  bool invertWheel = false;

 private:
  void moveTo(QPointF p);
  void button(int b, bool down);
  void click(QPointF p, int b);
  void wheel(QPointF d);
  bool startView();
  void clear();

  Callbacks cb_;
  std::map<int, QPointF> cur_;
  std::map<int, QPointF> start_;
  std::optional<int> first_;
  std::optional<int> second_;
  double pinchStart_ = 0;
  QPointF pinchFocal_;
  Mode mode_ = Mode::idle;
  QTimer holdTimer_;
  qint64 downAt_ = 0;
  bool vertical_ = true;
  std::optional<qint64> lastTapAt_;
  std::optional<QPointF> lastTapPos_;
};

}  // namespace tolva::ui
