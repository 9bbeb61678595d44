// Desktop-session audio datagrams: the per-connection routers, their pump tasks and the
// list that finds a connection's router.
#include "tolva/desktop/desktop_sid.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "tolva/core/daemon_log.hpp"
#include "vq-asio/log_failure.hpp"

namespace tolva {

namespace asio = boost::asio;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;

// The queue of one session. One slot more than the payload limit, so that the end mark of a
// replaced registration always fits behind a full queue.
class SidQueue {
 public:
  explicit SidQueue(const asio::any_io_executor& ex) : channel_(ex, kSidQueueCapacity + 1) {}

  // Without waiting; false (the payload is dropped) when full or no longer received.
  bool offer(Bytes payload) {
    if (queued_.fetch_add(1) >= kSidQueueCapacity) {
      queued_.fetch_sub(1);
      return false;
    }
    if (!channel_.try_send(error_code{}, std::move(payload))) {
      queued_.fetch_sub(1);
      return false;
    }
    return true;
  }

  // The router let go of this queue: what is queued is still read, then the end.
  void end() { channel_.try_send(asio::error::eof, Bytes{}); }
  // The receiver is gone.
  void close() { channel_.close(); }

  asio::awaitable<std::optional<Bytes>> receive() {
    auto [ec, payload] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      queued_.fetch_sub(1);
      co_return std::move(payload);
    }
    if (ec == asio::error::eof || ec == asio::experimental::error::channel_closed) {
      channel_.close();
      co_return std::nullopt;
    }
    // Cancelled by the caller: not the end of the queue.
    throw boost::system::system_error(ec);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(error_code, Bytes)>;
  Channel channel_;
  std::atomic<std::size_t> queued_{0};
};

class SidRouter {
 public:
  std::shared_ptr<SidQueue> find(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(id);
    return it == queues_.end() ? nullptr : it->second;
  }

  // The queue that held the ID before, if any.
  std::shared_ptr<SidQueue> insert(std::uint32_t id, std::shared_ptr<SidQueue> queue) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<SidQueue>& slot = queues_[id];
    return std::exchange(slot, std::move(queue));
  }

  std::shared_ptr<SidQueue> remove(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(id);
    if (it == queues_.end()) return nullptr;
    std::shared_ptr<SidQueue> out = std::move(it->second);
    queues_.erase(it);
    return out;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<SidQueue>> queues_;
};

namespace {

std::shared_ptr<spdlog::logger> sid_log() { return target_logger("tolva::desktop"); }

using RouterEntry = SidRouters::Entry;

std::uint32_t read_be32(const Bytes& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// Runs until the connection's datagram channel ends; holds the router until then.
asio::awaitable<void> pump_sid_datagrams(std::shared_ptr<vq::net::ChannelSubscription> datagrams,
                                         std::shared_ptr<SidRouter> router) {
  for (;;) {
    std::optional<Bytes> payload = co_await datagrams->receive();
    if (!payload) co_return;
    if (payload->size() < kSidIdLen) continue;
    std::shared_ptr<SidQueue> queue = router->find(read_be32(*payload));
    if (!queue) continue;
    payload->erase(payload->begin(), payload->begin() + kSidIdLen);
    queue->offer(std::move(*payload));
  }
}

// The connection's datagram channel outlives the connection; end it when the connection ends,
// so that the pump lets go of its router. The connection's own receive loop holds a handle
// until then as well, so this one keeps nothing open.
asio::awaitable<void> end_on_close(vq::net::Connection conn,
                                   std::shared_ptr<vq::net::ChannelSubscription> datagrams) {
  co_await conn.closed();
  datagrams->end();
}

void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    sid_log()->warn("音频数据报分发出错：{}", ex.what());
  }
}

}  // namespace

SidSubscription::SidSubscription(std::shared_ptr<SidQueue> queue, std::shared_ptr<SidRouter> router,
                                 std::uint32_t id)
    : queue_(std::move(queue)), router_(std::move(router)), id_(id) {}

SidSubscription::SidSubscription(SidSubscription&& other) noexcept
    : queue_(std::move(other.queue_)), router_(std::move(other.router_)), id_(other.id_) {}

SidSubscription& SidSubscription::operator=(SidSubscription&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    router_ = std::move(other.router_);
    id_ = other.id_;
  }
  return *this;
}

SidSubscription::~SidSubscription() { release(); }

void SidSubscription::release() {
  // The ID goes even when a later registration took it over: IDs are random per session.
  if (router_) router_->remove(id_);
  if (queue_) queue_->close();
  queue_.reset();
  router_.reset();
}

asio::awaitable<std::optional<Bytes>> SidSubscription::receive() {
  if (!queue_) co_return std::nullopt;
  co_return co_await queue_->receive();
}

SidSubscription subscribe_sid_datagrams(SidRouters& list,
                                        const std::shared_ptr<vq::net::PeerConn>& conn,
                                        std::uint32_t id) {
  const vq::net::Connection& quic = conn->main();
  // Connection IDs are never reused in the process, unlike addresses.
  const std::uint64_t key = quic.id();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.entries, [](const RouterEntry& e) { return e.router.expired(); });

  std::shared_ptr<SidRouter> router;
  auto found = std::find_if(list.entries.begin(), list.entries.end(),
                            [key](const RouterEntry& e) { return e.conn == key; });
  if (found != list.entries.end()) router = found->router.lock();
  if (!router) {
    std::shared_ptr<vq::net::ChannelSubscription> datagrams =
        conn->subscribe_channel(kSidDatagramKind);
    asio::co_spawn(quic.get_executor(), end_on_close(quic, datagrams),
                   vq::aio::LogFailure("桌面会话的收尾", sid_log()));
    router = start_sid_router(quic.get_executor(), datagrams);
    list.entries.push_back(RouterEntry{key, router});
  }
  return subscribe_sid(router, quic.get_executor(), id);
}

std::shared_ptr<SidRouter> start_sid_router(
    const asio::any_io_executor& ex, std::shared_ptr<vq::net::ChannelSubscription> datagrams) {
  auto router = std::make_shared<SidRouter>();
  asio::co_spawn(ex, pump_sid_datagrams(std::move(datagrams), router), log_task_failure);
  return router;
}

SidSubscription subscribe_sid(std::shared_ptr<SidRouter> router, const asio::any_io_executor& ex,
                              std::uint32_t id) {
  auto queue = std::make_shared<SidQueue>(ex);
  if (std::shared_ptr<SidQueue> earlier = router->insert(id, queue)) earlier->end();
  return SidSubscription(std::move(queue), std::move(router), id);
}

std::size_t live_sid_routers(SidRouters& list) {
  std::lock_guard lock(list.mutex);
  return static_cast<std::size_t>(
      std::count_if(list.entries.begin(), list.entries.end(),
                    [](const RouterEntry& e) { return !e.router.expired(); }));
}

}  // namespace tolva
