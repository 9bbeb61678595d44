// What the model tests share: running a coroutine to its end on the event loop, waiting for a
// condition with a deadline, and the stand-in library's script and log.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/wire_text.hpp"

namespace tolva::ui::test {

// Long enough for a loaded two-core machine; a test that reaches it has failed.
inline constexpr std::chrono::seconds kDeadline{60};

// Spins the event loop until pred holds or the deadline passes; whether it held.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kDeadline);

// Runs the task to its end on the event loop; a task that does not end fails the test.
template <class T>
T run(QCoro::Task<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  auto wrapper = [](QCoro::Task<T> t, std::optional<T>& out,
                    std::exception_ptr& err) -> QCoro::Task<void> {
    try {
      out.emplace(co_await t);
    } catch (...) {
      err = std::current_exception();
    }
  };
  bool done = false;
  auto outer = [](QCoro::Task<void> inner, bool& flag) -> QCoro::Task<void> {
    co_await inner;
    flag = true;
  };
  outer(wrapper(std::move(task), result, failure), done);
  EXPECT_TRUE(waitUntil([&] { return done; })) << "the task did not end";
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void run(QCoro::Task<void> task);

// The same for a future of the pool.
template <class T>
T get(QFuture<T> future) {
  EXPECT_TRUE(waitUntil([&] { return future.isFinished(); })) << "the future did not end";
  return future.result();
}

// A script for the stand-in library in a fresh file, its log in another; both are selected
// through the environment for as long as this object lives.
class Stub {
 public:
  explicit Stub(const Json& script = Json::object());
  ~Stub();
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  // Replaces the script (the stub starts over).
  void write(const Json& script);
  // Every log line so far; with a call name, only those.
  std::vector<Json> log(const QString& call = QString()) const;
  // The requests logged, by op.
  std::vector<Json> requests(const QString& op) const;
  QString dir() const { return dir_.path(); }
  QString path(const QString& name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;
  int generation_ = 0;
};

// A status reply of a running daemon.
Json statusReply(const Json& extra = Json::object());

}  // namespace tolva::ui::test
