// The newest-announced-version watch: one value under a mutex, a change counter, and the waits
// of the receivers woken together.
#include "vq-net/latest_version.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace vq::net {

namespace asio = boost::asio;

std::vector<std::shared_ptr<WakeTimer>> LatestVersionTx::Shared::take_waiters() {
  std::vector<std::shared_ptr<WakeTimer>> out;
  out.swap(waiters);
  return out;
}

LatestVersionTx::LatestVersionTx() : shared_(std::make_shared<Shared>()) {}

LatestVersionTx::~LatestVersionTx() {
  std::vector<std::shared_ptr<WakeTimer>> woken;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
    woken = shared_->take_waiters();
  }
  for (const auto& waiter : woken) waiter->wake();
}

bool LatestVersionTx::publish(std::string version) {
  std::vector<std::shared_ptr<WakeTimer>> woken;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->value == version) return false;
    shared_->value = std::move(version);
    ++shared_->changes;
    woken = shared_->take_waiters();
  }
  for (const auto& waiter : woken) waiter->wake();
  return true;
}

std::optional<std::string> LatestVersionTx::value() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->value;
}

LatestVersionRx LatestVersionTx::subscribe() const {
  LatestVersionRx rx(shared_);
  rx.read();
  return rx;
}

LatestVersionRx::LatestVersionRx(std::shared_ptr<LatestVersionTx::Shared> shared)
    : shared_(std::move(shared)) {}

std::optional<std::string> LatestVersionRx::read() {
  std::lock_guard lock(shared_->mutex);
  seen_ = shared_->changes;
  return shared_->value;
}

asio::awaitable<bool> LatestVersionRx::changed() {
  for (;;) {
    auto waiter = std::make_shared<WakeTimer>(co_await asio::this_coro::executor, std::nullopt);
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->changes != seen_) co_return true;
      if (shared_->sender_gone) co_return false;
      shared_->waiters.push_back(waiter);
    }
    const bool woken = co_await WakeTimer::wait(waiter);
    {
      std::lock_guard lock(shared_->mutex);
      std::erase(shared_->waiters, waiter);
    }
    // A cancelled wait (e.g. by `||`) ends here; a woken one looks at the value again.
    if (!woken) co_return false;
  }
}

}  // namespace vq::net
