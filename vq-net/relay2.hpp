// The relay client: grant texts (TCP endpoints, tokens) and relay links, TCP connections to a
// relay (optionally through an HTTP CONNECT proxy) that carry relay messages in 16-bit frames.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vq-net/error.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/relay_via.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

using tcp = boost::asio::ip::tcp;

// ---- Link stream -------------------------------------------------------------------------------

inline constexpr std::array<std::uint8_t, 4> kLinkPreamble{'V', 'Q', 'R', '2'};
inline constexpr std::size_t kMaxLinkFrame = 4096;

// "帧长 {} 不对" (invalid data) unless 1 <= len <= 4096.
Result<void> check_link_frame_len(std::size_t len);
// Appends one frame: the 16-bit big-endian length, then the message (1 to 4096 bytes).
void append_link_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message);

// Reads one frame and returns its message; an end of stream anywhere is "early eof".
template <class Stream>
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_link_frame(Stream& stream) {
  std::array<std::uint8_t, 2> head{};
  boost::system::error_code ec = co_await msg::detail::read_full(stream, head.data(), 2);
  if (ec) co_return msg::io_error(ec);
  std::size_t len = (std::size_t{head[0]} << 8) | head[1];
  if (Result<void> ok = check_link_frame_len(len); !ok) co_return ok.error();
  std::vector<std::uint8_t> body(len);
  ec = co_await msg::detail::read_full(stream, body.data(), len);
  if (ec) co_return msg::io_error(ec);
  co_return body;
}

// The request a proxy gets: "CONNECT {T}:443 HTTP/1.1\r\nHost: {T}:443\r\n\r\n".
std::string connect_request(std::string_view target);
// The proxy's reply up to and including the empty line: the second word of its status line must
// be exactly "200", else "CONNECT {T} 不让进：{status line}".
Result<void> check_connect_reply(std::string_view target, std::string_view reply);
// Reads the proxy's reply byte by byte up to the empty line (so nothing of the tunnel is taken);
// "CONNECT 的回复太长" once it is longer than a link frame.
template <class Stream>
boost::asio::awaitable<Result<std::string>> read_connect_reply(Stream& stream) {
  std::string reply;
  for (;;) {
    std::uint8_t byte = 0;
    boost::system::error_code ec = co_await msg::detail::read_full(stream, &byte, 1);
    if (ec) co_return msg::io_error(ec);
    reply.push_back(static_cast<char>(byte));
    // The length first: a reply whose empty line ends past the limit is too long as well.
    if (reply.size() > kMaxLinkFrame) {
      co_return Error::io(IoKind::invalid_data, "CONNECT 的回复太长");
    }
    if (reply.ends_with("\r\n\r\n")) co_return reply;
  }
}
// The whole exchange on a connected stream: the request, then the reply read byte by byte (so
// nothing of the tunnel is taken) within `limit`.
boost::asio::awaitable<Result<void>> connect_exchange(tcp::socket& socket, std::string_view target,
                                                      std::chrono::steady_clock::duration limit);

// ---- Connecting ---------------------------------------------------------------------------------

// The TUN bypass's say on a TCP connection: the source address to bind to for a destination
// (none: connect unbound) and what to do to such a socket before connecting. Empty: no bypass.
struct TcpBypass {
  std::function<std::optional<boost::asio::ip::address>(const tcp::endpoint&)> source;
  std::function<Result<void>(tcp::socket&)> apply;
};

// The machine's TUN bypass as relay links take it: its source for public destinations and its
// adapter binding.
TcpBypass tun_tcp_bypass();

// Resolves "host:port" and connects to the first address that answers; a bound attempt that
// fails is retried once unbound. "could not resolve to any address" when nothing resolves.
boost::asio::awaitable<Result<tcp::socket>> connect_relay_tcp(std::string endpoint,
                                                              const TcpBypass& bypass);

// ---- Relay links -------------------------------------------------------------------------------

// The durations of a link task; tests shorten them.
struct RelayLinkTimings {
  Clock::duration connect_limit = std::chrono::seconds(5);
  Clock::duration connect_reply_limit = std::chrono::seconds(5);
  Clock::duration silence_limit = std::chrono::seconds(35);
  Clock::duration idle_close = std::chrono::seconds(60);
  Clock::duration first_backoff = std::chrono::seconds(1);
  Clock::duration max_backoff = std::chrono::seconds(30);
  // A connection that lasted longer than this starts the back-off afresh.
  Clock::duration long_connection = std::chrono::seconds(30);
};

// The back-off after `delay`: doubled, at most `cap`.
Clock::duration next_backoff(Clock::duration delay, Clock::duration cap);

inline constexpr std::size_t kLinkQueueLen = 256;
inline constexpr std::size_t kLinkInboundLen = 1024;
// A batch write stops taking queued datagrams once it holds this many bytes.
inline constexpr std::size_t kLinkBatchBytes = 12288;

// One datagram that came over a link, with the link's relay link address as source.
struct LinkDatagram {
  udp::endpoint from;
  std::vector<std::uint8_t> bytes;

  bool operator==(const LinkDatagram&) const = default;
};

// Every relay link of a node: made once by the run routine, shared by the node (link_for), the
// socket object (as its RelayLinkSink, and deliver_to for what arrives) and the link tasks. All
// members may be called from any thread; none waits except link_recv.
class RelayLinks : public RelayLinkSink, public std::enable_shared_from_this<RelayLinks> {
 public:
  struct Options {
    RelayLinkTimings timings;
    TcpBypass bypass;
    std::function<Instant()> now;  // empty: the steady clock
  };

  // Link tasks run on strands of `ex`; `state` gives the route table (whether a link is still in
  // use) and the route-change signal (raised when a link connects).
  static std::shared_ptr<RelayLinks> make(boost::asio::any_io_executor ex,
                                          std::shared_ptr<SocketState> state, Options options);
  static std::shared_ptr<RelayLinks> make(boost::asio::any_io_executor ex,
                                          std::shared_ptr<SocketState> state);
  ~RelayLinks() override;

  // The relay link address of the link for an equal key, making the link (and starting its task)
  // when there is none. Called by the relay set-up of a route, once per relay with a TCP endpoint.
  udp::endpoint link_for(const LinkKey& key);
  // Queues a copy of one datagram for the link that `to` names, without waiting; false (nothing
  // sent) for an address that is no relay link, a link that is gone or a full queue.
  bool link_send(const udp::endpoint& to, std::span<const std::uint8_t> datagram);
  // RelayLinkSink: link_send, for the socket object's send path.
  void send_to_link(std::uint32_t link_id, std::vector<std::uint8_t> message) override;
  // Whether `addr` is a relay link address whose link is connected now.
  bool link_is_live(const udp::endpoint& addr) const;

  // The next datagram that arrived over any link; none once shut down.
  boost::asio::awaitable<std::optional<LinkDatagram>> link_recv();
  // The same without waiting: none when nothing is there (or shut down).
  std::optional<LinkDatagram> try_link_recv();
  // Hands everything that arrives to `socket` (push_link_datagram) from now on; after a port
  // rebind the node calls it again with the new socket. The first call starts the delivery task.
  void deliver_to(std::shared_ptr<VqSocket> socket);

  // Removes the link's key, then its queue (which ends a task that still waits on it). The link
  // task calls it when its link is no longer used.
  void close_link(const LinkKey& key, std::uint32_t id);
  // Daemon exit: closes every queue and the inbound queue; the tasks end.
  void shutdown();

  // The number of links made so far (the next id); for tests and status.
  std::uint32_t next_id() const;

 private:
  class OutQueue;
  using InQueue =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LinkDatagram)>;
  struct Link;

  RelayLinks(boost::asio::any_io_executor ex, std::shared_ptr<SocketState> state, Options options);

  Instant now() const;
  boost::asio::awaitable<void> link_task(LinkKey key, std::uint32_t id,
                                         std::shared_ptr<OutQueue> queue);
  boost::asio::awaitable<Result<void>> pump(tcp::socket& socket, const udp::endpoint& addr,
                                            OutQueue& queue);
  boost::asio::awaitable<Result<void>> receive_frames(tcp::socket& socket,
                                                      const udp::endpoint& addr);
  boost::asio::awaitable<Result<void>> send_batches(tcp::socket& socket, OutQueue& queue);
  boost::asio::awaitable<Result<tcp::socket>> open_link(const LinkKey& key);
  boost::asio::awaitable<void> delivery_task();
  void set_live(std::uint32_t id, bool live);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<SocketState> state_;
  Options options_;

  mutable std::mutex entrances_mutex_;
  std::map<LinkKey, udp::endpoint> entrances_;
  std::uint32_t next_id_ = 0;  // under entrances_mutex_

  std::mutex queues_mutex_;
  std::map<std::uint32_t, std::shared_ptr<OutQueue>> queues_;

  mutable std::mutex live_mutex_;
  std::set<std::uint32_t> live_;

  InQueue inbound_;

  std::mutex deliver_mutex_;
  std::weak_ptr<VqSocket> socket_;
  bool delivering_ = false;
};

}  // namespace vq::net
