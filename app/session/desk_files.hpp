// The desktop tab's part of the clipboard files: the question before a large transfer, asked
// through the tab's view (its text while open) and answered there once.
#pragma once

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>
#include <QString>

namespace tolva::ui {

class DeskFileConfirm {
 public:
  // changed runs whenever the question shows or goes.
  explicit DeskFileConfirm(std::function<void()> changed);
  ~DeskFileConfirm();
  DeskFileConfirm(const DeskFileConfirm&) = delete;
  DeskFileConfirm& operator=(const DeskFileConfirm&) = delete;

  // The question while it is open, else empty.
  QString text() const { return text_; }
  // Shows the question; a newer one answers the older with no. True on yes.
  QCoro::Task<bool> ask(QString text);
  void answer(bool yes);

 private:
  struct Wait;
  std::function<void()> changed_;
  std::shared_ptr<Wait> wait_;
  QString text_;
};

}  // namespace tolva::ui
