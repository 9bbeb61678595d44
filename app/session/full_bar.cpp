// One pending hide at a time: each new delay replaces the last; entering cancels it.
#include "app/session/full_bar.hpp"

#include <algorithm>

namespace tolva::ui {

FullBarState::FullBarState(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &FullBarState::_due);
}

FullBarState::~FullBarState() = default;

double FullBarState::widthLimit(double screenWidth) { return std::max(120.0, screenWidth - 24); }

void FullBarState::setShown(bool on) {
  if (on == shown_) return;
  shown_ = on;
  emit changed();
}

void FullBarState::begin() {
  onScreen_ = true;
  _closeLater(kFirst);
}

void FullBarState::end() {
  onScreen_ = false;
  due_.reset();
  timer_.stop();
}

void FullBarState::_closeLater(std::chrono::milliseconds delay) {
  due_ = now() + delay;
  timer_.start(delay);
}

void FullBarState::_show() {
  due_.reset();
  timer_.stop();
  setShown(true);
}

void FullBarState::_due() {
  if (!due_) return;
  if (const Clock::time_point at = now(); at < *due_) {
    // A timer that fired early waits out the rest.
    timer_.start(std::chrono::ceil<std::chrono::milliseconds>(*due_ - at));
    return;
  }
  due_.reset();
  if (onScreen_ && !hovering_ && shown_) setShown(false);
}

void FullBarState::enter() {
  hovering_ = true;
  emit changed();
  _show();
}

void FullBarState::leave() {
  hovering_ = false;
  emit changed();
  _closeLater(kLeave);
}

void FullBarState::tapHandle() {
  _show();
  if (!hovering_) _closeLater(kTap);
}

void FullBarState::pressBar() {
  if (!hovering_) _closeLater(kTap);
}

void FullBarState::hide() {
  due_.reset();
  timer_.stop();
  setShown(false);
}

}  // namespace tolva::ui
