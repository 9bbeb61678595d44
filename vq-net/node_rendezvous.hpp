// The session with the rendezvous server: one QUIC connection per node that learns the device
// ID and public address, carries dial requests, and hears of devices that want to reach us.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vq-net/msg_rendezvous.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

class Node;

// The server's answer to one dial request: the relay session, or the refusal text.
using DialAnswer = std::variant<msg::down::DialOk, std::string>;

// A one-shot slot the answer to one dial request is put in.
class DialSlot {
 public:
  explicit DialSlot(const boost::asio::any_io_executor& ex);
  ~DialSlot();
  // False when an answer was already given.
  bool answer(DialAnswer answer);
  boost::asio::awaitable<DialAnswer> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Up messages other tasks send to the server: 64 at most waiting.
class UpChannel {
 public:
  static constexpr std::size_t kCapacity = 64;
  explicit UpChannel(const boost::asio::any_io_executor& ex);
  ~UpChannel();
  // Without waiting; false when full or closed.
  bool try_send(msg::Up up);
  // Waits for room; false once the session ended.
  boost::asio::awaitable<bool> send(msg::Up up);
  boost::asio::awaitable<std::optional<msg::Up>> receive();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A device the server announced as wanting to reach us through a relay session.
struct IncomingSession {
  msg::PeerInfo from;
  Instant announced_at;
  bool backup = false;
};

// The pause before the next attempt: doubled after each quick failure, at most 10 s.
std::chrono::milliseconds next_pause(std::chrono::milliseconds pause);

// The hello's addresses: the advertised ones first, then the local ones, each once, 16 at most.
std::vector<std::string> hello_addrs(const std::vector<udp::endpoint>& advertise,
                                     const std::vector<udp::endpoint>& local);

// Runs the session for the node's whole life: connect, hello, welcome, the session loop, and
// again after a pause.
boost::asio::awaitable<void> server_session(std::shared_ptr<Node> node);

// For a node that started without its server: gives it the address and starts the session.
// False, and nothing started, when the node has an address already.
bool start_server_session(const std::shared_ptr<Node>& node, udp::endpoint server);

// Acts on one message of a welcomed session.
void handle_down(Node& node, const msg::Down& down);

// Removes and returns an announced session.
std::optional<IncomingSession> take_incoming(Node& node, std::uint32_t session);

// Housekeeping: closed connections leave the table; announcements older than 30 s expire with
// their routes.
void prune_connections(Node& node);

}  // namespace vq::net
