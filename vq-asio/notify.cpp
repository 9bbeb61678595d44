// The wake-up of channels, kept by a service of its execution context so that the context's
// shutdown ends every parked waiter and turns later notifications into nothing.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "vq-asio/channel.hpp"

namespace vq::aio {

namespace asio = boost::asio;
using boost::system::error_code;
// Moved only by swap: Asio 1.26's move assignment of this type wraps the source in a new handler
// instead of taking it over, and crashes on an empty one.
using Waiter = asio::any_completion_handler<void(error_code)>;

struct Notify::Core {
  std::mutex mu;
  asio::any_io_executor ex;  // dropped at shutdown: a strand must not outlive its service
  Waiter waiter;
  std::uint64_t serial = 0;  // of the parked waiter, so that a stale cancellation hits nothing
  bool pending = false;
  bool shut = false;  // the context shut down: nothing will run on it again
};

namespace {

// Completes on the waiter's own executor, never inside the caller: a notifier may hold locks.
// Without an executor (the context has shut down) the waiter is only dropped.
void complete(Waiter waiter, const asio::any_io_executor& ex, error_code ec) {
  if (ex) asio::post(ex, asio::append(std::move(waiter), ec));
}

// An Asio channel whose waiters were dropped at shutdown crashes the next send, so the waiters
// are ours and this service drops them instead.
class NotifyService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit NotifyService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Notify::Core>& core) {
    {
      std::lock_guard lk(mu_);
      if (!shut_) {
        if (cores_.size() >= prune_at_) {
          std::erase_if(cores_, [](const auto& w) { return w.expired(); });
          prune_at_ = std::max<std::size_t>(64, cores_.size() * 2);
        }
        cores_.push_back(core);
        return;
      }
    }
    std::lock_guard lk(core->mu);
    core->shut = true;
    core->ex = asio::any_io_executor();
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Notify::Core>> cores;
    {
      std::lock_guard lk(mu_);
      shut_ = true;
      cores.swap(cores_);
    }
    for (const auto& weak : cores) {
      std::shared_ptr<Notify::Core> core = weak.lock();
      if (!core) continue;
      Waiter dropped;
      asio::any_io_executor ex;
      {
        std::lock_guard lk(core->mu);
        core->shut = true;
        dropped.swap(core->waiter);
        ex = std::move(core->ex);
      }
      // Destroyed outside the lock, as the context's own services drop their operations: the
      // coroutine ends without resuming, and what it held may notify other cores.
    }
  }

  std::mutex mu_;
  bool shut_ = false;
  std::vector<std::weak_ptr<Notify::Core>> cores_;
  std::size_t prune_at_ = 64;
};

asio::execution_context::id NotifyService::id;

struct CancelWait {
  std::weak_ptr<Notify::Core> core;
  std::uint64_t serial;

  void operator()(asio::cancellation_type) const {
    std::shared_ptr<Notify::Core> c = core.lock();
    if (!c) return;
    Waiter cancelled;
    asio::any_io_executor ex;
    {
      std::lock_guard lk(c->mu);
      if (!c->waiter || c->serial != serial) return;
      cancelled.swap(c->waiter);
      ex = c->ex;
    }
    complete(std::move(cancelled), ex, asio::error::operation_aborted);
  }
};

struct Park {
  std::shared_ptr<Notify::Core> core;

  template <class Handler>
  void operator()(Handler&& handler) const {
    Waiter incoming(std::forward<Handler>(handler));
    Waiter now;
    Waiter replaced;
    asio::any_io_executor ex;
    {
      std::lock_guard lk(core->mu);
      ex = core->ex;
      if (core->pending && !core->shut) {
        core->pending = false;
        now.swap(incoming);
      } else {
        // The wrapper's own slot: it took the handler's slot over when it was made.
        const std::uint64_t serial = ++core->serial;
        if (asio::cancellation_slot slot = incoming.get_cancellation_slot(); slot.is_connected()) {
          slot.assign(CancelWait{core, serial});
        }
        // After shutdown nothing runs: the waiter stays parked and goes with the core.
        replaced.swap(core->waiter);
        core->waiter.swap(incoming);
      }
    }
    if (now) {
      complete(std::move(now), ex, error_code{});
      return;
    }
    // Only one waiter at a time: an earlier one gets a spurious wake.
    if (replaced) complete(std::move(replaced), ex, error_code{});
  }
};

}  // namespace

Notify::Notify(const asio::any_io_executor& ex) : core_(std::make_shared<Core>()) {
  core_->ex = ex;
  asio::use_service<NotifyService>(asio::query(ex, asio::execution::context)).add(core_);
}

Notify::~Notify() {
  Waiter parked;
  asio::any_io_executor ex;
  {
    std::lock_guard lk(core_->mu);
    if (core_->shut) return;
    parked.swap(core_->waiter);
    ex = core_->ex;
  }
  if (parked) complete(std::move(parked), ex, asio::error::operation_aborted);
}

void Notify::notify() {
  Waiter woken;
  asio::any_io_executor ex;
  {
    std::lock_guard lk(core_->mu);
    if (core_->shut) return;
    if (!core_->waiter) {
      core_->pending = true;
      return;
    }
    woken.swap(core_->waiter);
    ex = core_->ex;
  }
  complete(std::move(woken), ex, error_code{});
}

asio::awaitable<void> Notify::wait() {
  // Named first: GCC 12 destroys a temporary under co_await twice.
  Park park{core_};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      std::move(park), asio::use_awaitable);
}

}  // namespace vq::aio
