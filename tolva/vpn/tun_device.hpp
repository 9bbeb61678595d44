// The virtual network device (TUN) under a VPN tunnel: the pump reads the packets the system
// routes into it and gives it the packets that come from the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vq-net/error.hpp"

namespace tolva {

enum class TunWrite : std::uint8_t {
  delivered,
  no_room,  // the device had no room; the packet is dropped
  gone,     // the device is closed
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // The interface name, as logs show it.
  virtual const std::string& name() const = 0;
  // The pump task only. Waits for the packets that the system sent into the device and moves
  // every one queued (at least one) to the end of `out`; fails once the device is gone.
  // Cancelling the wait loses no packet.
  virtual boost::asio::awaitable<vq::Result<void>> read_packets(
      std::vector<std::vector<std::uint8_t>>& out) = 0;
  // The pump task only. Hands one packet to the system as if the device had received it.
  virtual boost::asio::awaitable<TunWrite> write_packet(std::span<const std::uint8_t> packet) = 0;
  // The pump task only. Hands the packets to the system in their order; gone once the device is
  // closed. A device may join packets for fewer writes, as long as the system sees the same
  // stream.
  virtual boost::asio::awaitable<TunWrite> write_packets(
      std::span<const std::vector<std::uint8_t>> packets) {
    for (const std::vector<std::uint8_t>& packet : packets) {
      if (co_await write_packet(packet) == TunWrite::gone) co_return TunWrite::gone;
    }
    co_return TunWrite::delivered;
  }
  // Any thread. Takes the device down; reads fail from then on. Destruction does the same.
  virtual void close() = 0;
};

// ---- in-memory device (tests) -----------------------------------------------------------------

struct MemoryTunState;

// The system's side of an in-memory device.
class MemoryTunSystem {
 public:
  explicit MemoryTunSystem(std::shared_ptr<MemoryTunState> state);

  // A packet routed into the device, for its reader; false when the queue is full or the
  // device is gone.
  bool send(std::vector<std::uint8_t> packet);
  // The next packet the device handed to the system.
  boost::asio::awaitable<std::vector<std::uint8_t>> delivered();
  // Takes the device away under its user: its reads fail.
  void remove();
  bool closed() const;
  // Completes once the device is closed or removed.
  boost::asio::awaitable<void> wait_closed();

 private:
  std::shared_ptr<MemoryTunState> state_;
};

struct MemoryTun {
  std::unique_ptr<TunDevice> device;
  std::shared_ptr<MemoryTunSystem> system;
};

// `capacity` packets each way; a full delivery queue makes writes give no_room. Reads of a
// removed device fail with "网卡没了".
MemoryTun make_memory_tun(const boost::asio::any_io_executor& ex, std::string name,
                          std::size_t capacity);

}  // namespace tolva
