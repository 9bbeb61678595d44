// The application's own threads for blocking calls into the library and one-shot exchanges with
// the daemon: a fixed number, apart from Qt's global pool, so that blocked calls never starve
// the toolkit's own work.
#pragma once

#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

namespace tolva::ui {

inline constexpr int kBlockingThreads = 32;

// Made on first use and never destroyed: a call blocked in the library must not hold up exit.
QThreadPool& blockingPool();

// fn's result or exception into the promise.
template <class R, class Fn>
auto settle(std::shared_ptr<QPromise<R>> promise, Fn fn) {
  return [promise = std::move(promise), fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        promise->addResult(fn());
      }
    } catch (...) {
      promise->setException(std::current_exception());
    }
    promise->finish();
  };
}

// Runs fn on the pool; its result (or its exception) arrives through the future, which a GUI
// coroutine co_awaits.
template <class Fn>
auto runBlocking(Fn fn) -> QFuture<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  auto promise = std::make_shared<QPromise<R>>();
  QFuture<R> future = promise->future();
  promise->start();
  blockingPool().start(settle(promise, std::move(fn)));
  return future;
}

// The same on a thread of its own, for the rare calls that must not wait behind the pool's
// work (starting and stopping the daemon and the service: a quit stops the service).
template <class Fn>
auto runApart(Fn fn) -> QFuture<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  auto promise = std::make_shared<QPromise<R>>();
  QFuture<R> future = promise->future();
  promise->start();
  std::thread(settle(promise, std::move(fn))).detach();
  return future;
}

}  // namespace tolva::ui
