// The VPN tunnel pump, the stream-end watcher, the table of tunnel tasks and the one address pair.
#include "tolva/vpn/vpn_pump.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "vq-asio/oneshot.hpp"
#include "vq-asio/race.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::net::PeerConn;
using vq::net::Stream;

namespace {

std::shared_ptr<spdlog::logger> vpn_log() { return target_logger("tolva::daemon"); }

// Datagrams queued on the connection before the pump lets its flush run: what one flush can send,
// and well within the connection's send queue.
constexpr std::size_t kSendRun = 64;

// Device → peer. Ends only when the device is gone.
asio::awaitable<void> device_to_peer(TunDevice& device, PeerConn& conn) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (;;) {
    packets.clear();
    vq::Result<void> got = co_await device.read_packets(packets);
    if (!got) {
      vpn_log()->warn("[{}] VPN：读网卡 {}：{}，拆隧道", conn.peer().id, device.name(),
                      full_text(got.error()));
      co_return;
    }
    std::size_t queued = 0;
    for (const std::vector<std::uint8_t>& packet : packets) {
      // A packet longer than the read buffer is cut to it.
      const std::size_t n = std::min(packet.size(), kVpnReadBuffer);
      // A datagram the connection cannot carry is lost, like any packet on a link.
      conn.send_typed_datagram(kVpnDatagramKind, std::span(packet.data(), n));
      // The connection's flush runs once this task yields: then it sends the run at once.
      if (++queued % kSendRun == 0) co_await asio::post(asio::use_awaitable);
    }
  }
}

// Peer → device. Ends when the subscription ends.
asio::awaitable<void> peer_to_device(TunDevice& device, vq::net::ChannelSubscription& packets) {
  std::vector<std::vector<std::uint8_t>> batch;
  for (;;) {
    batch.clear();
    if (!co_await packets.receive_all(batch)) co_return;
    std::erase_if(batch, [](const std::vector<std::uint8_t>& packet) {
      return packet.empty() || packet.size() > kVpnMaxPacket;
    });
    // No room in the device: dropped, as the link would. The batch goes at once, so that the
    // device can join its TCP segments.
    co_await device.write_packets(batch);
  }
}

asio::awaitable<void> until_closed(vq::net::Connection conn) { co_await conn.closed(); }

}  // namespace

asio::awaitable<void> watch_stream_end(Stream& rx, std::size_t limit) {
  std::array<std::uint8_t, kStreamEndLimit> buf;
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] =
        co_await rx.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    total += n;
    if (total > limit) co_return;
  }
}

asio::awaitable<void> vpn_tunnel_pump(Stream& rx, std::unique_ptr<TunDevice> device,
                                      std::shared_ptr<PeerConn> conn) {
  std::shared_ptr<vq::net::ChannelSubscription> packets = conn->subscribe_channel(kVpnDatagramKind);
  // However the pump ends (an abort too), datagrams that still arrive are dropped instead of
  // queued for nobody.
  struct EndOnExit {
    vq::net::ChannelSubscription& packets;
    ~EndOnExit() { packets.end(); }
  } end_on_exit{*packets};
  // Each side runs until its own end; the first end of any of the four ends the tunnel.
  co_await (device_to_peer(*device, *conn) || peer_to_device(*device, *packets) ||
            watch_stream_end(rx) || until_closed(conn->main()));
  device->close();
}

// ---- the address pair ---------------------------------------------------------------------------

struct VpnPairSlot::Claim::Entry {
  Holder who;
  vq::aio::ShutdownWatch released;
  vq::aio::ShutdownWatch stop;
};

VpnPairSlot::Claim::Claim(std::shared_ptr<VpnPairSlot> slot, std::shared_ptr<Entry> entry)
    : slot_(std::move(slot)), entry_(std::move(entry)) {}

VpnPairSlot::Claim::Claim(Claim&& o) noexcept
    : slot_(std::move(o.slot_)), entry_(std::move(o.entry_)) {}

VpnPairSlot::Claim& VpnPairSlot::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    release();
    slot_ = std::move(o.slot_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

VpnPairSlot::Claim::~Claim() { release(); }

void VpnPairSlot::Claim::release() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex_);
    if (slot_->held_ == entry_) slot_->held_.reset();
  }
  entry_->released.set();
  slot_.reset();
  entry_.reset();
}

asio::awaitable<void> VpnPairSlot::Claim::replaced() const {
  std::shared_ptr<Entry> entry = entry_;
  if (entry) co_await entry->stop.wait();
}

namespace {

// Ends when the watch is set or the wait is cancelled.
asio::awaitable<void> until_set(vq::aio::ShutdownWatch& watch) {
  try {
    co_await watch.wait();
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace

asio::awaitable<std::variant<VpnPairSlot::Claim, VpnPairSlot::Holder>> VpnPairSlot::claim(
    Holder who, std::chrono::steady_clock::duration limit) {
  std::shared_ptr<Claim::Entry> asked;
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        auto entry = std::make_shared<Claim::Entry>();
        entry->who = std::move(who);
        held_ = entry;
        co_return Claim(shared_from_this(), std::move(entry));
      }
      const bool same_peer =
          who.serving && held_->who.serving && !who.key.empty() && held_->who.key == who.key;
      if (!same_peer || round == 1) co_return held_->who;
      asked = held_;
    }
    asked->stop.set();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (until_set(asked->released) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return Holder{};
}

std::string vpn_pair_busy_text(const VpnPairSlot::Holder& holder) {
  if (holder.serving) {
    return fmt::format(
        "本机正给 {} 当着内网穿透的那头：隧道地址固定只有一对（10.77.0.1 / 10.77.0.2），"
        "一次只能开一条",
        holder.peer);
  }
  return fmt::format(
      "已经跟 {} 开着内网穿透：隧道地址固定只有一对（10.77.0.2 / 10.77.0.1），一次只能开一条",
      holder.peer);
}

// ---- tunnel tasks ------------------------------------------------------------------------------

asio::awaitable<void> join_task_timeout(const vq::aio::Task<>& task) {
  task.cancel();
  co_await task.join_for(kJoinLimit);
}

// ---- the tunnel table --------------------------------------------------------------------------

std::optional<VpnTunnelTable::Entry> VpnTunnelTable::insert(const std::string& peer, Entry entry) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(peer, entry);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(entry));
}

std::optional<VpnTunnelTable::Entry> VpnTunnelTable::remove(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return std::nullopt;
  Entry out = std::move(it->second);
  entries_.erase(it);
  return out;
}

bool VpnTunnelTable::remove_if_current(const std::string& peer, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end() || it->second.generation != generation) return false;
  entries_.erase(it);
  return true;
}

std::optional<std::uint64_t> VpnTunnelTable::generation_of(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return std::nullopt;
  return it->second.generation;
}

asio::awaitable<void> run_outgoing_tunnel(std::weak_ptr<VpnTunnelTable> table, Stream rx,
                                          std::unique_ptr<TunDevice> device,
                                          std::shared_ptr<PeerConn> conn, std::string peer,
                                          std::uint64_t generation, VpnPairSlot::Claim pair) {
  // The address pair goes back once the adapter is gone, however the task ends.
  const VpnPairSlot::Claim held = std::move(pair);
  co_await vpn_tunnel_pump(rx, std::move(device), std::move(conn));
  // Whoever aborted the task has already dealt with the entry.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  vpn_log()->info("VPN 到 {} 拆了", peer);
  if (std::shared_ptr<VpnTunnelTable> held = table.lock())
    held->remove_if_current(peer, generation);
}

std::uint64_t start_outgoing_tunnel(const std::shared_ptr<VpnTunnelTable>& table,
                                    const asio::any_io_executor& ex, Stream rx,
                                    std::unique_ptr<TunDevice> device,
                                    std::shared_ptr<PeerConn> conn, const std::string& peer,
                                    VpnPairSlot::Claim pair) {
  const std::uint64_t generation = table->next_generation();
  auto task = std::make_shared<vq::aio::Task<>>(ex);
  // Entered before the task starts, so that its own removal at the end finds it.
  std::optional<VpnTunnelTable::Entry> replaced =
      table->insert(peer, VpnTunnelTable::Entry{generation, task});
  // A cancellation is no failure and is not logged.
  task->start(run_outgoing_tunnel(table, std::move(rx), std::move(device), std::move(conn), peer,
                                  generation, std::move(pair)),
              {"VPN 隧道任务", vpn_log(), nullptr});
  if (replaced) replaced->task->cancel();
  return generation;
}

std::shared_ptr<VpnTunnelTable> make_vpn_tunnels() { return std::make_shared<VpnTunnelTable>(); }
std::shared_ptr<VpnPairSlot> make_vpn_pair_slot() { return std::make_shared<VpnPairSlot>(); }

asio::awaitable<bool> stop_outgoing_tunnel(VpnTunnelTable& table, const std::string& peer) {
  std::optional<VpnTunnelTable::Entry> entry = table.remove(peer);
  if (!entry) co_return false;
  co_await join_task_timeout(*entry->task);
  co_return true;
}

}  // namespace tolva
