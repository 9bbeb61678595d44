// The full-screen bar's timing: shown or shrunk to its handle, the pointer over it, and the one
// hide timer that taps, visits and the first showing start. FullBar.qml is its view.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace tolva::ui {

class FullBarState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool hovering READ hovering NOTIFY changed)

 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirst{3000};
  static constexpr std::chrono::milliseconds kLeave{900};
  static constexpr std::chrono::milliseconds kTap{6000};

  explicit FullBarState(QObject* parent = nullptr);
  ~FullBarState() override;

  bool shown() const { return shown_; }
  bool hovering() const { return hovering_; }
  // The bar's width limit on a screen of that width.
  Q_INVOKABLE static double widthLimit(double screenWidth);

  // The bar was put on screen; it was taken off.
  Q_INVOKABLE void begin();
  Q_INVOKABLE void end();
  Q_INVOKABLE void enter();
  Q_INVOKABLE void leave();
  Q_INVOKABLE void tapHandle();
  Q_INVOKABLE void pressBar();
  Q_INVOKABLE void hide();

  void _closeLater(std::chrono::milliseconds delay);
  void _show();
  // The hide timer's end (the timer calls it; tests too, with their clock).
  void _due();

  // Seam for tests: the clock the timer's deadline is read against.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  bool pending() const { return due_.has_value(); }

 signals:
  void changed();

 private:
  void setShown(bool on);

  bool shown_ = true;
  bool hovering_ = false;
  bool onScreen_ = false;
  std::optional<Clock::time_point> due_;
  QTimer timer_;
};

}  // namespace tolva::ui
