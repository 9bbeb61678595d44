// The gamepad relay between a local program, two daemons and the vehicle controller's UDP port.
#include "tolva/joy/joy.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/desktop/desktop_sender.hpp"
#include "tolva/run/ctl_reply.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-asio/async_mutex.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/cloexec.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/task.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using asio::ip::udp;
using vq::Error;
using vq::IoKind;
using vq::Result;
using vq::desktop::unix_time_us;

namespace {

std::shared_ptr<spdlog::logger> joy_log() { return target_logger("tolva::joy"); }

// These two kinds go to the local program on its control connection: replies from relay_replies,
// once-a-second reports from handle_peer_messages. Gamepad data arrives from the program under
// vq::msg::kFrameGamepad instead.
constexpr std::uint8_t kFrameReply = 0x21;
constexpr std::uint8_t kFrameStats = 0x22;
constexpr std::size_t kReaderDepth = 16;

// Borrows the string's bytes without copying, so the string must outlive the write it is handed
// to. The callers keep it in a named local across the co_await for that reason.
std::span<const std::uint8_t> joy_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

namespace joy {

// Binds to the wildcard address of the target's own family with port 0, so the system picks the
// local port. Connecting a UDP socket sends nothing, so success does not show that the target is
// listening; it fixes the destination for async_send and makes the kernel drop datagrams from
// other senders.
Result<std::shared_ptr<UdpSocket>> target_socket(const asio::any_io_executor& ex,
                                                 const udp::endpoint& to) {
  auto socket = std::make_shared<UdpSocket>(ex);
  boost::system::error_code ec;
  const udp::endpoint any =
      to.address().is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  socket->open(any.protocol(), ec);
  vq::aio::close_on_exec(*socket);
  if (!ec) socket->bind(any, ec);
  if (ec) return Error::os(ec.value(), ec.message());
  socket->connect(to, ec);
  if (ec) return Error::os(ec.value(), ec.message());
  return socket;
}

// Takes the first endpoint the resolver returns; further addresses of the same host are not tried.
asio::awaitable<Result<udp::endpoint>> resolve_target(std::string text) {
  auto parts = split_host_port(text);
  if (!parts) co_return Error::io(IoKind::invalid_input, "没有端口（要 主机:端口）");
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(parts->first, parts->second,
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::os(ec.value(), ec.message());
  if (found.empty()) co_return Error::msg("解析不了");
  co_return found.begin()->endpoint();
}

// Runs until the subscription ends or serve_joy cancels the task. A packet that is malformed,
// stale or fails to send is dropped without ending the loop, since newer input follows it.
asio::awaitable<void> pump_to_target(std::shared_ptr<vq::net::ChannelSubscription> sub,
                                     std::shared_ptr<UdpSocket> socket,
                                     std::shared_ptr<JoyCounters> counters,
                                     std::shared_ptr<ClockSamples> samples) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> body = co_await sub->receive();
    if (!body) co_return;
    std::optional<JoyDatagram> d = parse_joy_datagram(*body);
    // Both directions share one datagram kind, so the sub value tells them apart. The packet check
    // repeats the one in joy_client, because these bytes come from the peer and go straight on to
    // the target.
    if (!d || d->sub != kToTarget || !is_joy_packet(d->data)) continue;
    // The time in the datagram was read from the client daemon's clock. The samples that serve_joy
    // collects from pongs translate it to this machine's clock, which the staleness test compares
    // against.
    const std::optional<std::uint64_t> local = samples->to_local_time(d->time);
    if (is_stale(local, unix_time_us())) {
      counters->stale.fetch_add(1);
      continue;
    }
    auto [ec, n] = co_await socket->async_send(asio::buffer(d->data.data(), d->data.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (!ec) counters->relayed.fetch_add(1);
  }
}

asio::awaitable<void> pump_from_target(std::shared_ptr<UdpSocket> socket,
                                       std::shared_ptr<vq::net::PeerConn> conn,
                                       std::shared_ptr<JoyCounters> counters) {
  std::vector<std::uint8_t> buf(kReplyMax);
  for (;;) {
    auto [ec, n] =
        co_await socket->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // On a connected UDP socket an ICMP port unreachable answer to an earlier send surfaces here.
    // Continuing keeps the relay alive while the target is not listening, so replies flow once it
    // starts; any other error, cancellation included, ends the pump.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    counters->acks.fetch_add(1);
    // Only the n bytes just received are relayed; the rest of the buffer may still hold an
    // earlier, longer reply.
    const auto body = build_joy_datagram(kFromTarget, unix_time_us(), std::span(buf.data(), n));
    send_typed_datagram(conn->main(), kDatagramKind, body);
  }
}

}  // namespace joy

// ---- the peer service -------------------------------------------------------------------------

asio::awaitable<Result<void>> serve_joy(std::shared_ptr<vq::net::PeerConn> conn,
                                        vq::net::Stream& stream, std::string target) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // A placeholder error that both branches below replace, so that a failed lookup and a failed
  // socket reach the same refusal.
  Result<std::shared_ptr<joy::UdpSocket>> socket = Error::msg("");
  {
    Result<udp::endpoint> to = co_await joy::resolve_target(target);
    if (to) {
      socket = joy::target_socket(ex, *to);
    } else {
      socket = to.error();
    }
  }
  if (!socket) {
    co_return co_await refuse_in_service(
        stream, fmt::format("连不上遥控目标 {}：{}", target, full_text(socket.error())));
  }
  // The accepting reply carries the target as its note, which joy_client passes on to its program.
  // Tagged frames start on the stream only after it.
  if (Result<void> w = co_await write_resp(stream, true, target); !w) co_return w;
  const std::string label = conn->peer().id;
  joy_log()->info("[{}] 遥控：转给 {}", label, target);

  auto counters = std::make_shared<joy::JoyCounters>();
  auto samples = std::make_shared<joy::ClockSamples>();
  std::shared_ptr<vq::net::ChannelSubscription> sub = conn->subscribe_channel(joy::kDatagramKind);
  vq::aio::Task<> to_target =
      vq::aio::Task<>::spawn(ex, joy::pump_to_target(sub, *socket, counters, samples));
  vq::aio::Task<> from_target =
      vq::aio::Task<>::spawn(ex, joy::pump_from_target(*socket, conn, counters));
  // The pump holds its own reference, so dropping this one ties the subscription's life to the
  // pump and not to this function.
  sub.reset();
  // The reader and the ticker share one notifier, so a single wait covers both. A wake does not
  // say which of them fired, hence the loop checks the flag and the queue on every pass.
  auto wake = std::make_shared<vq::aio::Notify>(ex);
  FrameRead read = [&stream]() { return vq::msg::read_tagged_frame(stream); };
  FrameReader reader = spawn_frame_reader(ex, std::move(read), wake, kReaderDepth);
  auto due = std::make_shared<std::atomic<bool>>(false);
  vq::aio::Task<Result<void>> ticker =
      vq::aio::Task<Result<void>>::spawn(ex, tick_every_second(due, wake));

  Result<void> outcome;
  for (;;) {
    // Tests and clears in one step. Ticks that pass while the loop is busy merge into one report
    // and one ping.
    if (due->exchange(false)) {
      // Reading with exchange(0) makes each report cover only the time since the last one: 50
      // packets and then 48 are reported as 50 and 48, not 50 and 98. The clock offset is not
      // reset.
      const std::string stats =
          joy::stats_text(counters->relayed.exchange(0), counters->stale.exchange(0),
                          counters->acks.exchange(0), samples->best_offset());
      // The ping carries this side's send time; the pong that comes back gives the loop below a
      // clock sample.
      const nlohmann::json ping_json = {{"c", unix_time_us()}, {"t", "ping"}};
      const std::string ping = ping_json.dump();
      Result<void> w =
          co_await vq::msg::write_tagged_frame(stream, vq::msg::kFrameControl, joy_bytes(stats));
      if (w) {
        w = co_await vq::msg::write_tagged_frame(stream, vq::msg::kFrameControl, joy_bytes(ping));
      }
      if (!w) {
        outcome = w.error();
        break;
      }
    }
    // Takes one frame without waiting. Every frame leads back to the top of the loop, so the wait
    // is reached only when the queue is empty and still open, and a due tick is handled between
    // frames.
    auto taken = reader.frames.try_receive();
    if (taken.item) {
      if (!*taken.item) {
        outcome = taken.item->error();
        break;
      }
      const vq::msg::TaggedFrame& frame = **taken.item;
      if (frame.kind != vq::msg::kFrameControl) continue;
      const std::uint64_t now = unix_time_us();
      if (auto pong = joy::parse_pong(text_of(frame.payload), now)) {
        // The second argument is the time elapsed since pong->first: with pong->first at 1000000
        // and now at 1030000 it is 30000 microseconds.
        samples->push_sample(joy::pong_offset(pong->first, pong->second, now), now - pong->first);
      }
      continue;
    }
    if (taken.closed) break;
    co_await wake->wait();
  }
  // The pumps own what they use through shared pointers, so cancelling them is enough. The
  // reader's lambda holds the stream by reference and therefore also has to be joined.
  ticker.cancel();
  to_target.cancel();
  from_target.cancel();
  reader.task.cancel();
  // The reader reads the request's stream: it must be gone before the stream is.
  co_await reader.task.join();
  joy_log()->info("[{}] 遥控结束", label);
  co_return outcome;
}

// ---- the client ---------------------------------------------------------------------------------

namespace {

asio::awaitable<void> relay_replies(std::shared_ptr<vq::net::ChannelSubscription> sub,
                                    CtlStream& control, std::shared_ptr<vq::aio::AsyncMutex> lock) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> body = co_await sub->receive();
    if (!body) co_return;
    std::optional<joy::JoyDatagram> d = joy::parse_joy_datagram(*body);
    if (!d || d->sub != joy::kFromTarget) continue;
    // handle_peer_messages writes to the same control connection. The lock keeps two frames from
    // interleaving, and it is taken only after a datagram has arrived, so waiting for one never
    // blocks the other writer.
    auto guard = co_await lock->lock();
    Result<void> w = co_await vq::msg::write_tagged_frame(control, kFrameReply, d->data);
    if (!w) co_return;
  }
}

// The only writer on the peer's stream once the relay runs, so it needs no lock. When the last
// sender of the queue is gone, receive yields nothing and the stream is finished in order.
asio::awaitable<void> write_to_peer(vq::aio::Receiver<std::string> queue,
                                    std::shared_ptr<vq::net::Stream> stream) {
  for (;;) {
    std::optional<std::string> text = co_await queue.receive();
    if (!text) break;
    Result<void> w =
        co_await vq::msg::write_tagged_frame(*stream, vq::msg::kFrameControl, joy_bytes(*text));
    if (!w) break;
  }
  stream->finish();
}

asio::awaitable<void> handle_peer_messages(vq::aio::Receiver<Result<vq::msg::TaggedFrame>> frames,
                                           vq::aio::Sender<std::string> to_peer, CtlStream& control,
                                           std::shared_ptr<vq::aio::AsyncMutex> lock) {
  for (;;) {
    std::optional<Result<vq::msg::TaggedFrame>> got = co_await frames.receive();
    // A closed queue and a read error both end this task, and joy_client takes its end as the loss
    // of the peer's stream.
    if (!got || !*got) co_return;
    const vq::msg::TaggedFrame& frame = **got;
    if (frame.kind != vq::msg::kFrameControl) continue;
    const nlohmann::json j = vq::parse_json_or_discarded(text_of(frame.payload));
    if (!j.is_object()) continue;
    auto t = j.find("t");
    if (t == j.end() || !t->is_string()) continue;
    if (*t == "ping") {
      if (auto pong = joy::pong_for(text_of(frame.payload), unix_time_us())) {
        // Does not wait for room: when the queue is full the pong is dropped, and the next ping
        // brings another chance.
        to_peer.try_send(std::move(*pong));
      }
    } else if (*t == "stats") {
      auto guard = co_await lock->lock();
      Result<void> w = co_await vq::msg::write_tagged_frame(control, kFrameStats, frame.payload);
      if (!w) co_return;
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> joy_client(CtlStream& control, std::string peer,
                                         std::shared_ptr<vq::net::Node> node,
                                         std::shared_ptr<AuthState> auth, ConnNotes notes) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<vq::net::PeerConn>> conn =
      co_await connect_authenticated(node, peer, auth, notes);
  if (!conn) co_return co_await write_resp(control, false, full_text(conn.error()));
  // Gamepad packets travel only as datagrams, so a connection without them is turned down before
  // the peer is asked to open its target.
  if (!max_datagram_payload((*conn)->main())) {
    co_return co_await write_resp(control, false, fmt::format("跟 {} 的连接不支持数据报", peer));
  }
  vq::msg::Req request{vq::msg::req::Joy{}};
  PeerStreamResult opened = co_await open_peer_stream(node, peer, std::move(request), auth, notes);
  if (auto* refused = std::get_if<PeerRefusal>(&opened)) {
    vq::msg::Reply reply{false, refused->why, refused->auth};
    co_return co_await vq::msg::write_msg(control, reply);
  }
  PeerStream& accepted = std::get<PeerStream>(opened);
  const std::string relays_to = accepted.note.value_or("");
  if (Result<void> w = co_await write_resp(control, true, relays_to); !w) co_return w;
  joy_log()->info("遥控 {}：对方转给 {}", peer, relays_to);

  // Shared between the reading lambda and write_to_peer, so the stream lives until the last of
  // them is done.
  auto stream = std::make_shared<vq::net::Stream>(std::move(accepted.stream));
  auto lock = std::make_shared<vq::aio::AsyncMutex>();
  std::shared_ptr<vq::net::ChannelSubscription> sub =
      (*conn)->subscribe_channel(joy::kDatagramKind);
  // Started after the success reply above, so no relayed frame can reach the program ahead of that
  // reply.
  vq::aio::Task<> relay = vq::aio::Task<>::spawn(ex, relay_replies(sub, control, lock));
  auto [to_peer, queued] = vq::aio::make_channel<std::string>(8);
  vq::aio::Task<> writer = vq::aio::Task<>::spawn(ex, write_to_peer(std::move(queued), stream));
  FrameRead read = [stream]() { return vq::msg::read_tagged_frame(*stream); };
  FrameReader reader = spawn_frame_reader(ex, std::move(read), nullptr, kReaderDepth);
  // The handler receives the only sender of the pong queue. When it ends, the queue closes, and
  // that is what lets write_to_peer finish.
  vq::aio::Task<> handler = vq::aio::Task<>::spawn(
      ex, handle_peer_messages(std::move(reader.frames), std::move(to_peer), control, lock));

  // The program's frames are read by a task of their own, so that the end of the peer's side
  // never cuts a read half-way and a frame read in that turn stays queued.
  FrameRead read_control = [&control]() { return vq::msg::read_tagged_frame(control); };
  FrameReader input = spawn_frame_reader(ex, std::move(read_control), nullptr, kReaderDepth);
  Result<void> outcome;
  for (;;) {
    auto next = input.frames.receive();
    auto gone = handler.join();
    // Waits for the program's next frame or the end of the handler, whichever comes first. Without
    // the second, a lost peer stream would go unnoticed until the program sent something.
    auto first = co_await (std::move(next) || std::move(gone));
    if (first.index() == 1) {
      joy_log()->warn("遥控 {}：对方那条流断了", peer);
      break;
    }
    std::optional<Result<vq::msg::TaggedFrame>>& frame = std::get<0>(first);
    // An empty item means the queue closed without an error, so the outcome stays as it was; a
    // read error is returned to the caller.
    if (!frame) break;
    if (!*frame) {
      outcome = frame->error();
      break;
    }
    const vq::msg::TaggedFrame& f = **frame;
    if (f.kind != vq::msg::kFrameGamepad || !joy::is_joy_packet(f.payload)) continue;
    // Stamped with this daemon's clock, which the peer converts before it judges the packet's age.
    const auto body = joy::build_joy_datagram(joy::kToTarget, unix_time_us(), f.payload);
    send_typed_datagram((*conn)->main(), joy::kDatagramKind, body);
  }
  // The writer is left out on purpose of order: it ends by itself once the handler has released
  // the queue, and finishes the stream on its way out.
  relay.cancel();
  handler.cancel();
  reader.task.cancel();
  input.task.cancel();
  // The input reader reads the control connection, which the caller closes once this returns:
  // it must be gone first. The others write to it.
  co_await input.task.join();
  // These waits are bounded, so a task stuck in a write cannot hold up the return for long. The
  // writer comes last because its queue closes only when the handler is gone.
  co_await relay.join_for(std::chrono::seconds(1));
  co_await handler.join_for(std::chrono::seconds(1));
  co_await writer.join_for(std::chrono::milliseconds(500));
  joy_log()->info("遥控 {} 结束", peer);
  co_return outcome;
}

}  // namespace tolva
