// The VPN tunnel pump, the stream-end watcher, stoppable tunnel tasks and their table.
#include "tolva/vpn_pump.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "tolva/daemon_log.hpp"
#include "tolva/errctx.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using vq::net::PeerConn;
using vq::net::Stream;

namespace {

std::shared_ptr<spdlog::logger> vpn_log() { return target_logger("tolva::daemon"); }

// Device → peer. Ends only when the device is gone.
asio::awaitable<void> device_to_peer(TunDevice& device, PeerConn& conn) {
  std::vector<std::uint8_t> buf(kVpnReadBuffer);
  for (;;) {
    vq::Result<std::size_t> n = co_await device.read_packet(buf);
    if (!n) {
      vpn_log()->warn("[{}] VPN：读网卡 {}：{}，拆隧道", conn.peer().id, device.name(),
                      full_text(n.error()));
      co_return;
    }
    // A datagram the connection cannot carry is lost, like any packet on a link.
    conn.send_channel_datagram(kVpnDatagramKind, std::span(buf.data(), *n));
  }
}

// Peer → device. Ends when the subscription ends.
asio::awaitable<void> peer_to_device(TunDevice& device, vq::net::ChannelSubscription& packets) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> packet = co_await packets.receive();
    if (!packet) co_return;
    if (packet->empty() || packet->size() > kVpnMaxPacket) continue;
    // No room in the device: dropped, as the link would.
    co_await device.write_packet(*packet);
  }
}

asio::awaitable<void> until_closed(vq::net::Connection conn) { co_await conn.closed(); }

}  // namespace

asio::awaitable<void> watch_stream_end(Stream& rx) {
  std::array<std::uint8_t, kStreamEndLimit> buf;
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] =
        co_await rx.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    total += n;
    if (total > kStreamEndLimit) co_return;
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

// ---- tunnel tasks ------------------------------------------------------------------------------

struct TunnelTask::State {
  explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), ended(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // used on the strand only
  // Closed when the task ends; a receive then completes at once.
  asio::experimental::concurrent_channel<void(error_code)> ended;
  std::atomic<bool> finished{false};
};

TunnelTask::TunnelTask(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

void TunnelTask::start(asio::awaitable<void> body) const {
  std::shared_ptr<State> state = state_;
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& ex) {
                       // An abort surfaces as operation_aborted at the next wait.
                       if (ex.code() != asio::error::operation_aborted) {
                         vpn_log()->warn("VPN 隧道任务出错：{}", ex.what());
                       }
                     } catch (const std::exception& ex) {
                       vpn_log()->warn("VPN 隧道任务出错：{}", ex.what());
                     }
                   }
                   state->finished.store(true);
                   state->ended.close();
                 }));
}

TunnelTask TunnelTask::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  TunnelTask task(ex);
  task.start(std::move(body));
  return task;
}

void TunnelTask::abort() const {
  asio::dispatch(state_->strand, [state = state_] {
    if (!state->finished.load()) state->cancel.emit(asio::cancellation_type::terminal);
  });
}

bool TunnelTask::finished() const { return state_->finished.load(); }

asio::awaitable<void> TunnelTask::join(std::chrono::steady_clock::duration limit) const {
  if (state_->finished.load()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (state_->ended.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> join_task_timeout(TunnelTask task) {
  task.abort();
  co_await task.join(kJoinLimit);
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

VpnTunnelTable& vpn_tunnel_table() {
  static VpnTunnelTable table;
  return table;
}

asio::awaitable<void> run_outgoing_tunnel(Stream rx, std::unique_ptr<TunDevice> device,
                                          std::shared_ptr<PeerConn> conn, std::string peer,
                                          std::uint64_t generation) {
  co_await vpn_tunnel_pump(rx, std::move(device), std::move(conn));
  // Whoever aborted the task has already dealt with the entry.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  vpn_log()->info("VPN 到 {} 拆了", peer);
  vpn_tunnel_table().remove_if_current(peer, generation);
}

namespace {
std::atomic<std::uint64_t> tunnel_generations{0};
}  // namespace

std::uint64_t start_outgoing_tunnel(const asio::any_io_executor& ex, Stream rx,
                                    std::unique_ptr<TunDevice> device,
                                    std::shared_ptr<PeerConn> conn, const std::string& peer) {
  const std::uint64_t generation = tunnel_generations.fetch_add(1) + 1;
  TunnelTask task(ex);
  // Entered before the task starts, so that its own removal at the end finds it.
  std::optional<VpnTunnelTable::Entry> replaced =
      vpn_tunnel_table().insert(peer, VpnTunnelTable::Entry{generation, task});
  task.start(
      run_outgoing_tunnel(std::move(rx), std::move(device), std::move(conn), peer, generation));
  if (replaced) replaced->task.abort();
  return generation;
}

asio::awaitable<bool> stop_outgoing_tunnel(const std::string& peer) {
  std::optional<VpnTunnelTable::Entry> entry = vpn_tunnel_table().remove(peer);
  if (!entry) co_return false;
  co_await join_task_timeout(entry->task);
  co_return true;
}

}  // namespace tolva
