// Desktop-session audio sent as datagrams: one router per peer connection hands each datagram
// to the session that registered its 32-bit stream ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vq-net/peer_conn.hpp"

namespace tolva {

// Datagram channel of these datagrams; each payload starts with the stream ID, big-endian.
inline constexpr std::uint8_t kSidDatagramKind = 3;
inline constexpr std::size_t kSidIdLen = 4;
// Payloads waiting for one session; more are dropped.
inline constexpr std::size_t kSidQueueCapacity = 64;

class SidRouter;
class SidQueue;

// One registered stream ID. Destroying it removes the ID from its connection's router.
class SidSubscription {
 public:
  SidSubscription(std::shared_ptr<SidQueue> queue, std::shared_ptr<SidRouter> router,
                  std::uint32_t id);
  SidSubscription(SidSubscription&& other) noexcept;
  SidSubscription& operator=(SidSubscription&& other) noexcept;
  SidSubscription(const SidSubscription&) = delete;
  SidSubscription& operator=(const SidSubscription&) = delete;
  ~SidSubscription();

  std::uint32_t id() const { return id_; }
  // The next payload without its ID (possibly empty); none once the same ID was registered
  // again. The end of the peer connection does not end it: the session itself tells that.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive();

 private:
  void release();

  std::shared_ptr<SidQueue> queue_;
  std::shared_ptr<SidRouter> router_;
  std::uint32_t id_ = 0;
};

// The routers of one run by connection identity, held weakly: the list never keeps a router
// alive.
struct SidRouters {
  struct Entry {
    std::uint64_t conn = 0;
    std::weak_ptr<SidRouter> router;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

// Registers the ID on the connection's router, made on first use; an ID registered before is
// taken over and its earlier subscription ends. Does not check that the connection takes
// datagrams: the caller does.
SidSubscription subscribe_sid_datagrams(SidRouters& routers,
                                        const std::shared_ptr<vq::net::PeerConn>& conn,
                                        std::uint32_t id);
// The two halves of that call, without a connection (the fuzzer feeds a channel of its own): a
// router whose pump takes `datagrams` until that channel ends, and one ID registered on it.
std::shared_ptr<SidRouter> start_sid_router(
    const boost::asio::any_io_executor& ex,
    std::shared_ptr<vq::net::ChannelSubscription> datagrams);
SidSubscription subscribe_sid(std::shared_ptr<SidRouter> router,
                              const boost::asio::any_io_executor& ex, std::uint32_t id);
// Routers still alive (a router lives while its connection is open or a subscription holds it).
std::size_t live_sid_routers(SidRouters& routers);

}  // namespace tolva
