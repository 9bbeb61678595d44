// Method channels in one process.
#include "app/core/channel.hpp"

#include <memory>

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QHash>
#include <QMetaObject>
#include <QPromise>

namespace tolva::ui {

MethodChannel::MethodChannel() : app_(new ChannelEnd(this)), program_(new ChannelEnd(this)) {
  app_->other_ = program_;
  program_->other_ = app_;
}

MethodChannel& MethodChannel::named(const QString& name) {
  static auto* table = new QHash<QString, MethodChannel*>;
  MethodChannel*& ch = (*table)[name];
  if (ch == nullptr) ch = new MethodChannel;
  return *ch;
}

void ChannelEnd::invoke(const QString& method, const QVariant& arg, Reply done) {
  QPointer<ChannelEnd> from(this);
  QPointer<ChannelEnd> to(other_);
  QMetaObject::invokeMethod(
      other_,
      [from, to, method, arg, done = std::move(done)]() mutable {
        if (!to) return;
        to->receive(method, arg, [from, done = std::move(done)](MethodReply r) mutable {
          if (!done || !from) return;
          QMetaObject::invokeMethod(
              from.data(),
              [from, done = std::move(done), r = std::move(r)] {
                if (from) done(r);
              },
              Qt::QueuedConnection);
        });
      },
      Qt::QueuedConnection);
}

void ChannelEnd::receive(const QString& method, const QVariant& arg, Reply done) {
  if (!handler_) {
    done(MethodReply::notImplemented());
    return;
  }
  handler_(method, arg, std::move(done));
}

namespace {

// A call whose reply never comes (a side gone, a reply dropped) ends as a failure.
struct PendingReply {
  QPromise<MethodReply> promise;
  bool answered = false;
  void answer(MethodReply r) {
    if (answered) return;
    answered = true;
    promise.addResult(std::move(r));
    promise.finish();
  }
  ~PendingReply() {
    // A call still queued when the application ends is destroyed while Qt holds its event
    // queue: answering would post to that queue and never return. Nobody waits any more.
    if (QCoreApplication::instance() == nullptr || QCoreApplication::closingDown()) {
      answered = true;
      new QPromise<MethodReply>(std::move(promise));  // NOLINT: left to the exiting process
      return;
    }
    answer(MethodReply::failed(QStringLiteral("channel closed")));
  }
};

}  // namespace

QCoro::Task<MethodReply> ChannelEnd::call(QString method, QVariant arg) {
  auto pending = std::make_shared<PendingReply>();
  QFuture<MethodReply> future = pending->promise.future();
  pending->promise.start();
  invoke(method, arg, [pending](MethodReply r) { pending->answer(std::move(r)); });
  pending.reset();
  co_return co_await future;
}

}  // namespace tolva::ui
