// The exit node's user-space TCP/IP stack (lwIP, one per process, made at the first exit session
// and kept): each session gets an interface of its own behind the address translation, and its
// TCP connections and UDP sessions come out as flows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/vpn/exit_nat.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// One TCP connection of the stack.
class StackTcp {
 public:
  virtual ~StackTcp() = default;
  // Up to buf.size() bytes; 0 once the peer ended its sending; an error once it was reset.
  virtual boost::asio::awaitable<vq::Result<std::size_t>> read_some(
      std::span<std::uint8_t> buf) = 0;
  // Bytes read were passed on: the stack may open its window by as much.
  virtual void consumed(std::size_t n) = 0;
  virtual boost::asio::awaitable<vq::Result<void>> write_all(
      std::span<const std::uint8_t> data) = 0;
  virtual void shutdown_send() = 0;
  // Resets the connection; reads and writes fail from then on.
  virtual void abort() = 0;
};

// One UDP 4-tuple of the stack.
class StackUdp {
 public:
  virtual ~StackUdp() = default;
  // The next datagram; none once the flow is closed.
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() = 0;
  virtual void send(std::span<const std::uint8_t> datagram) = 0;
};

struct StackFlow {
  FlowKey key;  // the peer's source port and the original destination
  SyntheticPair pair;
  std::shared_ptr<StackTcp> tcp;
  std::shared_ptr<StackUdp> udp;
};

class ExitStack {
 public:
  virtual ~ExitStack() = default;
  // A packet from the peer; dropped unless it is TCP or UDP of a flow the translation carries.
  virtual void input(std::span<std::uint8_t> packet) = 0;
  // The next new flow; none once the stack is closed.
  virtual boost::asio::awaitable<std::optional<StackFlow>> accept() = 0;
  // The flow's task is over: its pair cools down.
  virtual void flow_ended(const StackFlow& flow) = 0;
  // Takes the session's interface out of the stack; its flows fail.
  virtual void close() = 0;
};

// `client` is the peer's tunnel address; `emit` gets each packet the stack sends, translated back,
// on the stack's thread. Reads complete on `ex`.
vq::Result<std::shared_ptr<ExitStack>> open_exit_stack(
    const boost::asio::any_io_executor& ex, std::uint32_t client,
    std::function<void(std::vector<std::uint8_t>)> emit);

}  // namespace tolva
