// An in-memory TUN device: two packet queues standing in for the system's IP stack.
#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tolva/vpn/tun_device.hpp"

namespace tolva {

namespace asio = boost::asio;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;

struct MemoryTunState {
  using Packets = asio::experimental::concurrent_channel<void(error_code, Bytes)>;
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;

  MemoryTunState(const asio::any_io_executor& ex, std::string n, std::size_t capacity)
      : name(std::move(n)), to_device(ex, capacity), to_system(ex, capacity), closed_signal(ex) {}

  void close() {
    if (closed.exchange(true)) return;
    to_device.close();
    closed_signal.close();
  }

  const std::string name;
  Packets to_device;  // routed into the device by the system; the device's reads
  Packets to_system;  // written by the device's user
  Signal closed_signal;
  std::atomic<bool> closed{false};
};

namespace {

class MemoryTunDevice final : public TunDevice {
 public:
  explicit MemoryTunDevice(std::shared_ptr<MemoryTunState> state) : state_(std::move(state)) {}
  ~MemoryTunDevice() override { close(); }

  const std::string& name() const override { return state_->name; }

  asio::awaitable<vq::Result<void>> read_packets(std::vector<Bytes>& out) override {
    auto [ec, packet] =
        co_await state_->to_device.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_cancelled ||
        ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec);
    }
    if (ec) co_return vq::Error::msg("网卡没了");
    out.push_back(std::move(packet));
    // The rest of what is queued goes in the same batch.
    while (state_->to_device.try_receive([&](error_code e, Bytes more) {
      if (!e) out.push_back(std::move(more));
    })) {
    }
    co_return vq::Result<void>{};
  }

  asio::awaitable<TunWrite> write_packet(std::span<const std::uint8_t> packet) override {
    if (state_->closed.load()) co_return TunWrite::gone;
    Bytes copy(packet.begin(), packet.end());
    co_return state_->to_system.try_send(error_code{}, std::move(copy)) ? TunWrite::delivered
                                                                        : TunWrite::no_room;
  }

  void close() override { state_->close(); }

 private:
  std::shared_ptr<MemoryTunState> state_;
};

}  // namespace

MemoryTunSystem::MemoryTunSystem(std::shared_ptr<MemoryTunState> state)
    : state_(std::move(state)) {}

bool MemoryTunSystem::send(Bytes packet) {
  return state_->to_device.try_send(error_code{}, std::move(packet));
}

asio::awaitable<Bytes> MemoryTunSystem::delivered() {
  co_return co_await state_->to_system.async_receive(asio::use_awaitable);
}

void MemoryTunSystem::remove() { state_->close(); }

bool MemoryTunSystem::closed() const { return state_->closed.load(); }

asio::awaitable<void> MemoryTunSystem::wait_closed() {
  auto [ec] = co_await state_->closed_signal.async_receive(asio::as_tuple(asio::use_awaitable));
  static_cast<void>(ec);
}

MemoryTun make_memory_tun(const asio::any_io_executor& ex, std::string name, std::size_t capacity) {
  auto state = std::make_shared<MemoryTunState>(ex, std::move(name), capacity);
  MemoryTun out;
  out.device = std::make_unique<MemoryTunDevice>(state);
  out.system = std::make_shared<MemoryTunSystem>(state);
  return out;
}

}  // namespace tolva
