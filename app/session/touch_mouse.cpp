// The touch mouse's gestures. A gesture is decided by its first fingers' moves against their
// slop and by time since touch-down; once decided it keeps its meaning until every finger is up.
#include "app/session/touch_mouse.hpp"

#include <cmath>
#include <utility>

#include "app/session/input_records.hpp"

namespace tolva::ui {

namespace {

double dist(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }
QPointF mid(QPointF a, QPointF b) { return (a + b) / 2; }
bool verticalOf(QPointF d) { return 2 * std::abs(d.y()) >= std::abs(d.x()); }

}  // namespace

TouchMouse::TouchMouse(Callbacks callbacks) : cb_(std::move(callbacks)) {
  holdTimer_.setSingleShot(true);
  holdTimer_.setInterval(kHoldMs);
  QObject::connect(&holdTimer_, &QTimer::timeout, [this] { _onHold(); });
}

void TouchMouse::_onHold() {
  if (mode_ != Mode::one) return;
  mode_ = Mode::held;
  if (cb_.holdFeedback) cb_.holdFeedback();
}

void TouchMouse::moveTo(QPointF p) {
  if (!cb_.norm) return;
  if (const std::optional<QPointF> n = cb_.norm(p)) {
    cb_.send(moveRecord(*n));
  }
}

void TouchMouse::button(int b, bool down) {
  if (swapButtons && (b == 0 || b == 2)) b = 2 - b;
  cb_.send(buttonRecord(b, down));
}

void TouchMouse::click(QPointF p, int b) {
  moveTo(p);
  button(b, true);
  button(b, false);
}

void TouchMouse::wheel(QPointF d) {
  double factor = (cb_.wheelScale ? cb_.wheelScale() : 1.0) / 50;
  if (!invertWheel) factor = -factor;
  const double dx = vertical_ ? 0.0 : d.x() * factor;
  const double dy = vertical_ ? d.y() * factor : 0.0;
  if (dx == 0 && dy == 0) return;
  cb_.send(wheelRecord(dx, dy));
}

void TouchMouse::down(int pointer, QPointF point, qint64 time) {
  if (cur_.contains(pointer)) return;
  cur_[pointer] = point;
  start_[pointer] = point;
  if (cur_.size() == 1) {
    first_ = pointer;
    downAt_ = time;
    mode_ = Mode::one;
    moveTo(point);
    holdTimer_.start();
  } else if (cur_.size() == 2 && (mode_ == Mode::one || mode_ == Mode::held)) {
    holdTimer_.stop();
    mode_ = Mode::two;
    second_ = pointer;
  } else if (mode_ == Mode::two || mode_ == Mode::twoLifting) {
    mode_ = Mode::done;
  }
}

void TouchMouse::move(int pointer, QPointF point, qint64 time) {
  auto it = cur_.find(pointer);
  if (it == cur_.end()) return;
  const QPointF delta = point - it->second;
  it->second = point;
  const QPointF fromStart = point - start_[pointer];
  const double moved = dist(point, start_[pointer]);
  switch (mode_) {
    case Mode::one:
    case Mode::held:
      if (moved <= kSlopPx) return;
      holdTimer_.stop();
      if (time - downAt_ < kHoldMs) {
        mode_ = Mode::scroll;
        vertical_ = verticalOf(fromStart);
        wheel(fromStart);
      } else {
        mode_ = Mode::drag;
        button(0, true);
        moveTo(point);
      }
      return;
    case Mode::scroll:
      if (pointer == first_) wheel(delta);
      return;
    case Mode::drag:
      if (pointer == first_) moveTo(point);
      return;
    case Mode::two: {
      if (moved <= kTwoSlopPx || startView()) return;
      if (cb_.log) cb_.log(QStringLiteral("两指拖：滚动"));
      mode_ = Mode::twoScroll;
      vertical_ = verticalOf(fromStart);
      QPointF sum;
      for (const auto& [id, p] : cur_) sum += p - start_[id];
      wheel(sum / static_cast<double>(cur_.size()));
      return;
    }
    case Mode::twoLifting:
      if (moved > kTwoSlopPx) mode_ = Mode::done;
      return;
    case Mode::twoScroll:
      wheel(delta / 2);
      return;
    case Mode::view: {
      if (!first_ || !second_ || !cur_.contains(*first_) || !cur_.contains(*second_)) return;
      if (pointer != *first_ && pointer != *second_) return;
      const QPointF a = cur_[*first_];
      const QPointF b = cur_[*second_];
      const double scale = pinchStart_ > 1 ? dist(a, b) / pinchStart_ : 1.0;
      if (cb_.zoomBy) cb_.zoomBy(scale, pinchFocal_, mid(a, b), false);
      return;
    }
    case Mode::idle:
    case Mode::done:
      return;
  }
}

bool TouchMouse::startView() {
  if (!first_ || !second_) return false;
  const int f = *first_;
  const int s = *second_;
  if (!start_.contains(f) || !start_.contains(s) || !cur_.contains(f) || !cur_.contains(s)) {
    return false;
  }
  const double d0 = dist(start_[f], start_[s]);
  const double d1 = dist(cur_[f], cur_[s]);
  const QPointF m0 = mid(start_[f], start_[s]);
  const QPointF m1 = mid(cur_[f], cur_[s]);
  const bool zoomed = cb_.zoomed && cb_.zoomed();
  if (!zoomed && !(std::abs(d1 - d0) > dist(m0, m1))) return false;
  if (cb_.log)
    cb_.log(zoomed ? QStringLiteral("两指：挪 / 放大画面") : QStringLiteral("两指捏合：放大画面"));
  mode_ = Mode::view;
  pinchStart_ = d0;
  pinchFocal_ = m0;
  if (cb_.zoomBy) cb_.zoomBy(d0 > 1 ? d1 / d0 : 1.0, m0, m1, true);
  return true;
}

void TouchMouse::up(int pointer, QPointF point, qint64 time) {
  auto it = cur_.find(pointer);
  if (it == cur_.end()) return;
  it->second = point;
  switch (mode_) {
    case Mode::one:
    case Mode::held: {
      holdTimer_.stop();
      QPointF at = start_[pointer];
      if (lastTapAt_ && lastTapPos_ && time - *lastTapAt_ <= kDoubleTapMs &&
          dist(at, *lastTapPos_) <= kDoubleTapPx) {
        at = *lastTapPos_;
      }
      click(at, 0);
      lastTapAt_ = time;
      lastTapPos_ = at;
      break;
    }
    case Mode::drag:
      if (pointer == first_) {
        moveTo(point);
        button(0, false);
        mode_ = Mode::done;
      }
      break;
    case Mode::twoLifting: {
      const qint64 held = time - downAt_;
      if (held > kRightTapMaxMs) {
        if (cb_.log) cb_.log(QStringLiteral("两指按了 %1 ms，太久不算右键").arg(held));
      } else {
        click(first_ && start_.contains(*first_) ? start_[*first_] : point, 2);
        if (cb_.rightTapFeedback) cb_.rightTapFeedback();
        if (cb_.log) cb_.log(QStringLiteral("两指点：右键（%1 ms）").arg(held));
      }
      break;
    }
    default:
      break;
  }
  cur_.erase(pointer);
  if (mode_ == Mode::two && cur_.size() == 1) {
    mode_ = Mode::twoLifting;
  } else if (mode_ == Mode::view && (pointer == first_ || pointer == second_)) {
    mode_ = Mode::done;
  }
  if (cur_.empty()) clear();
}

void TouchMouse::cancel(int pointer) {
  if (!cur_.contains(pointer)) return;
  if (mode_ == Mode::drag && pointer == first_) button(0, false);
  cur_.erase(pointer);
  if (!cur_.empty()) {
    mode_ = Mode::done;
  } else {
    clear();
  }
}

void TouchMouse::reset() {
  cur_.clear();
  clear();
}

void TouchMouse::clear() {
  holdTimer_.stop();
  start_.clear();
  first_.reset();
  second_.reset();
  mode_ = Mode::idle;
}

}  // namespace tolva::ui
