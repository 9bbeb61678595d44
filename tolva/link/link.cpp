// The vehicle link's reconnect loop, one session with its control-stream tasks, the video tracks
// and the gamepad relay on datagram channel 2.
#include "tolva/link/link.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/joy/joy.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/node_dial.hpp"
#include "vq-net/version.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vq::Error;
using vq::Result;
using vq::desktop::unix_time_us;
using vq::msg::Ctl;
namespace ctl = vq::msg::ctl;

// Keeps a vehicle connected to its gateway: start_vehicle_link spawns a loop that runs one session
// after another, with a growing pause between short ones. In a session ctl_reader queues incoming
// records, the session loop hands them one at a time to Session::dispatch, and outgoing records go
// through LinkState::out to ctl_writer. Video tracks, the gamepad pumps and the timers run as
// tasks beside that loop and share LinkState, where joy_mutex guards the relay slot and
// heard_mutex the last-heard time. At its end a session cancels its tasks, drops a pending relay
// opening and only then empties the relay slot.
struct LinkJoyRelay {
  std::shared_ptr<joy::UdpSocket> socket;
  // Declared after socket and so destroyed first: the pump's handle goes before this reference to
  // the socket does.
  vq::aio::Task<> pump;
};

// last_heard starts at now, so the silence limit of the session loop counts from the start of the
// session even if no record ever arrives.
LinkState::LinkState(std::shared_ptr<vq::net::PeerConn> c, vq::aio::Sender<Ctl> o)
    : conn(std::move(c)),
      out(std::move(o)),
      clock(std::make_shared<joy::ClockSamples>()),
      last_heard(steady_clock::now()) {}

// Defined here because LinkJoyRelay is complete in this file, which the unique_ptr in the relay
// slot needs to delete it.
LinkState::~LinkState() = default;

namespace {

std::shared_ptr<spdlog::logger> link_log() { return target_logger("tolva::link"); }

// Size limit given to the reads of the gateway's first reply and of the control records after it.
constexpr std::size_t kCtlMax = 64 * 1024;
constexpr std::uint8_t kJoyChannel = 2;

using Incoming = Result<std::optional<Ctl>>;

// The first selected path, else the first one.
std::optional<vq::net::PathInfo> current_path(const vq::net::PeerConn& conn) {
  const std::vector<vq::net::PathInfo> paths = conn.paths();
  for (const vq::net::PathInfo& p : paths) {
    if (p.selected) return p;
  }
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

// Gives ["a", "b"] for two items and [] for none; quotes inside an item are not escaped, as the
// text is for the log.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

// ---- control stream ------------------------------------------------------------------------

asio::awaitable<void> ctl_writer(vq::aio::Receiver<Ctl> queue,
                                 std::shared_ptr<vq::net::Stream> stream) {
  // The one writer of the control stream once the session's tasks run, so records queued by the
  // ticker and by dispatch cannot interleave on the wire. A failed write ends it without a report;
  // the session learns of trouble from the reader, the close reason or the silence limit.
  for (;;) {
    std::optional<Ctl> record = co_await queue.receive();
    if (!record) co_return;
    Result<void> w = co_await vq::msg::write_msg(*stream, *record);
    if (!w) co_return;
  }
}

asio::awaitable<void> ctl_reader(std::shared_ptr<vq::net::Stream> stream,
                                 vq::aio::Sender<Incoming> incoming) {
  for (;;) {
    Incoming got = co_await vq::msg::read_msg_max<Ctl>(*stream, kCtlMax);
    // Worked out before got is moved away. An error or the end of the stream is still passed on as
    // the last item, so the session loop can tell why reading stopped.
    const bool last = !got || !*got;
    if (incoming.try_send(std::move(got)) == vq::aio::Sent::closed) co_return;
    if (last) co_return;
  }
}

// Sends the first Ping at once, so clock samples can start with the session. Deadlines advance
// from the previous deadline, not from the wake-up, so the one-second beat does not drift by the
// time the work takes.
asio::awaitable<void> link_ticker(std::shared_ptr<LinkState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto started = steady_clock::now();
  auto next = started;
  for (;;) {
    state->out.try_send(Ctl{ctl::Ping{unix_time_us()}});
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - started);
    // Taking the status also resets the counters, so each Status covers the time since the one
    // before. Another caller of link_status would take counts away from this report.
    vq::msg::Status status = link_status(*state, static_cast<std::uint64_t>(up.count()));
    state->out.try_send(Ctl{ctl::Status{std::move(status)}});
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> backup_keeper(std::shared_ptr<vq::net::Node> node,
                                    std::shared_ptr<vq::net::PeerConn> conn) {
  // Looks every 3 seconds and tries again after a failure, which is only logged because the
  // session can go on over the main connection. A closed main connection ends the task.
  for (;;) {
    if (conn->main().close_reason()) co_return;
    if (!conn->has_backup_conn()) {
      Result<void> added = co_await vq::net::add_backup_connection(*node, conn);
      if (!added) link_log()->debug("车云链路：备用连接没挂上：{}", full_text(added.error()));
    }
    co_await vq::aio::sleep_for(std::chrono::seconds(3));
  }
}

asio::awaitable<void> liveness_ticks(std::shared_ptr<std::atomic<bool>> due,
                                     std::shared_ptr<vq::aio::Notify> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = steady_clock::now();
  for (;;) {
    // The flag is set before the wake-up so that the woken loop finds it. Ticks that fall due
    // while the loop is busy merge into one, since the flag holds no count.
    due->store(true);
    wake->notify();
    next += milliseconds(250);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ---- video tracks -------------------------------------------------------------------------

asio::awaitable<Result<void>> serve_track(vq::link::TrackRequest request,
                                          std::shared_ptr<LinkState> state,
                                          std::shared_ptr<vq::link::VideoSource> source) {
  // The source is opened before the stream, so a request it refuses never opens a stream to the
  // gateway.
  Result<vq::aio::Receiver<vq::link::VideoFrame>> frames = source->open(request);
  if (!frames) co_return frames.error();
  Result<vq::net::Stream> opened = co_await state->conn->main().open_uni();
  if (!opened) co_return opened.error();
  vq::net::Stream& stream = *opened;
  // The control stream gets 1; the two values rank video against control data on the same
  // connection.
  stream.set_priority(-1);
  const vq::msg::VideoTrackHeader header{request.track, "h264"};
  if (Result<void> w = co_await vq::msg::write_msg(stream, header); !w) co_return w;
  std::uint64_t n = 0;
  for (;;) {
    std::optional<vq::link::VideoFrame> frame = co_await frames->receive();
    if (!frame) {
      stream.finish();
      co_return Result<void>{};
    }
    // Frames are numbered from 1 within one call, so a reopened track starts over.
    ++n;
    std::uint8_t flags = 0;
    if (frame->key) flags |= vq::msg::track_flag_key;
    if (frame->ps) flags |= vq::msg::track_flag_sps;
    const vq::msg::TrackFrame record{n,     frame->time_a, frame->time_b, unix_time_us(),
                                     flags, frame->data};
    // Counted before the write, so a frame whose write fails is still in the totals. The byte
    // count includes the record header, not just the frame data.
    state->video_frames.fetch_add(1);
    state->video_dropped.fetch_add(frame->dropped);
    state->video_bytes.fetch_add(vq::msg::track_frame_header_len + frame->data.size());
    if (Result<void> w = co_await vq::msg::write_track_frame(stream, record); !w) co_return w;
  }
}

asio::awaitable<void> video_track(vq::link::TrackRequest request, std::shared_ptr<LinkState> state,
                                  std::shared_ptr<vq::link::VideoSource> source) {
  // Copied first because request is moved into serve_track and the name is still needed for the
  // log.
  const std::string track = request.track;
  Result<void> served = co_await serve_track(std::move(request), std::move(state), source);
  if (!served) link_log()->warn("车云链路：视频 {} 停了：{}", track, full_text(served.error()));
}

// ---- gamepad relay -------------------------------------------------------------------------

void stop_joy_relay(LinkState& state) {
  std::unique_ptr<LinkJoyRelay> relay;
  {
    std::lock_guard lock(state.joy_mutex);
    // Leaves the slot null, so a second call does nothing and link_pump_to_target drops packets
    // until a new relay is installed.
    relay = std::move(state.joy);
  }
  // The task is cancelled and the socket reference dropped here, outside the lock.
}

// Runs for the whole session whether or not a relay is open. Malformed bodies, other sub-kinds and
// packets without a relay are skipped and not counted; only late packets go into joy_stale.
asio::awaitable<void> link_pump_to_target(std::shared_ptr<LinkState> state) {
  std::shared_ptr<vq::net::ChannelSubscription> sub = state->conn->subscribe_channel(kJoyChannel);
  for (;;) {
    std::optional<std::vector<std::uint8_t>> body = co_await sub->receive();
    if (!body) co_return;
    std::optional<joy::JoyDatagram> d = joy::parse_joy_datagram(*body);
    if (!d || d->sub != joy::kToTarget || !joy::is_joy_packet(d->data)) continue;
    // A reference copied under the lock keeps the socket alive through the send below, even if the
    // relay is closed meanwhile, and the mutex is not held across a wait.
    std::shared_ptr<joy::UdpSocket> socket;
    {
      std::lock_guard lock(state->joy_mutex);
      if (state->joy) socket = state->joy->socket;
    }
    if (!socket) continue;
    // With a best offset of 2,000,000 µs, a packet stamped 12,000,000 was sent at local time
    // 10,000,000. It is still sent on at 10,150,000 and dropped from 10,150,001.
    const std::optional<std::uint64_t> local = state->clock->to_local_time(d->time);
    if (joy::is_stale(local, unix_time_us())) {
      state->joy_stale.fetch_add(1);
      continue;
    }
    // The buffer points into body, which lives until the end of this pass and so outlasts the
    // send. A failed send is not counted and does not end the pump.
    auto [ec, n] = co_await socket->async_send(asio::buffer(d->data.data(), d->data.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (!ec) state->joy_relayed.fetch_add(1);
  }
}

// Held weakly: the task sits in the state's own relay slot.
asio::awaitable<void> link_pump_from_target(std::weak_ptr<LinkState> weak,
                                            std::shared_ptr<joy::UdpSocket> socket) {
  std::vector<std::uint8_t> buf(joy::kReplyMax);
  for (;;) {
    auto [ec, n] =
        co_await socket->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // A connected UDP socket can report here that an earlier packet found no listener. The
    // controller may start later, so the pump keeps waiting.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    // Locked only after a reply has come and released at the end of each pass, so the pump does
    // not keep the state alive while it waits.
    std::shared_ptr<LinkState> state = weak.lock();
    if (!state) co_return;
    state->joy_acks.fetch_add(1);
    const auto body =
        joy::build_joy_datagram(joy::kFromTarget, unix_time_us(), std::span(buf.data(), n));
    state->conn->send_channel_datagram(kJoyChannel, body);
  }
}

// Resolves, connects a socket, starts its pump and only then swaps the relay in. A failure on the
// way leaves the previous relay in place and working.
asio::awaitable<Result<void>> open_joy_relay(const std::shared_ptr<LinkState>& state,
                                             const std::string& target) {
  Result<asio::ip::udp::endpoint> to = co_await joy::resolve_target(target);
  // A later joy_open or joy_close, or the session's end, came while the name was resolved.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  // Returning success here is no claim that a relay was opened; joy_opener checks for cancellation
  // itself before it logs anything.
  if (cs.cancelled() != asio::cancellation_type::none) co_return Result<void>{};
  if (!to) {
    const std::string phrase = fmt::format("解析不了 {}", target);
    // The resolver's bare message says the same as phrase, so it is replaced; any other error
    // keeps its text and gets phrase as context.
    if (to.error().message() == "解析不了") co_return Error::msg(phrase);
    co_return to.error().context(phrase);
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<joy::UdpSocket>> socket = joy::target_socket(ex, *to);
  if (!socket) co_return socket.error();
  auto relay = std::make_unique<LinkJoyRelay>();
  relay->socket = *socket;
  relay->pump = vq::aio::Task<>::spawn(ex, link_pump_from_target(state, *socket));
  // Declared outside the locked block so that the replaced relay is destroyed after joy_mutex is
  // released.
  std::unique_ptr<LinkJoyRelay> before;
  {
    std::lock_guard lock(state->joy_mutex);
    before = std::exchange(state->joy, std::move(relay));
  }
  co_return Result<void>{};
}

// Opens the relay and says how it went; cancelled, it says nothing.
asio::awaitable<void> joy_opener(std::shared_ptr<LinkState> state, std::string target) {
  Result<void> opened = co_await open_joy_relay(state, target);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  if (!opened) {
    link_log()->warn("车云链路：开遥控失败：{}", full_text(opened.error()));
    co_return;
  }
  link_log()->info("车云链路：开始转遥控包到 {}", target);
}

// ---- one session -----------------------------------------------------------------------------

struct Session {
  std::shared_ptr<LinkState> state;
  std::shared_ptr<vq::link::VideoSource> source;
  // A reference to the settings held by vehicle_link_loop, which waits for the session and so
  // outlives it.
  const LinkConfig& settings;
  // Keyed by track name. A task that ended by itself stays here until the track is opened again,
  // closed, or the session ends.
  std::map<std::string, vq::aio::Task<>> tracks;
  // The relay being opened: its name lookup runs beside the loop, which keeps answering and
  // watching the gateway meanwhile. A newer joy_open or a joy_close replaces it.
  vq::aio::Task<> joy_opening;

  asio::awaitable<void> dispatch(Ctl record) {
    {
      // Every record counts as a sign of life, not just a Pong, and does so before it is handled.
      std::lock_guard lock(state->heard_mutex);
      state->last_heard = steady_clock::now();
    }
    // The case numbers are the positions of the alternatives in Ctl. Reordering them there must be
    // matched here, or std::get throws for the wrong type.
    switch (record.index()) {
      case 0: {
        const auto& ping = std::get<ctl::Ping>(record);
        const std::uint64_t t2 = unix_time_us();
        // Taken before the Pong is queued, so time spent waiting for ctl_writer looks like network
        // delay to the gateway.
        const std::uint64_t t3 = unix_time_us();
        state->out.try_send(Ctl{ctl::Pong{ping.t1, t2, t3}});
        break;
      }
      case 1: {
        const auto& pong = std::get<ctl::Pong>(record);
        const std::uint64_t t4 = unix_time_us();
        // t1 answers to the local time sent in link_ticker's Ping and t4 is local too, while t2
        // and t3 are the gateway's clock. A pong that yields no sample is ignored.
        if (auto sample = vq::msg::clock_sample(pong.t1, pong.t2, pong.t3, t4)) {
          state->clock->push_sample(sample->offset_us, sample->delay_us);
        }
        break;
      }
      case 2: {
        const auto& open = std::get<ctl::VideoOpen>(record);
        auto it = tracks.find(open.track);
        // A request for a track that is still running is ignored, even with another size or rate;
        // a finished one is replaced.
        if (it != tracks.end() && !it->second.finished()) break;
        link_log()->info("车云链路：开视频 {} {}×{} {} 帧/秒 {} kbps", open.track, open.w, open.h,
                         open.fps, open.kbps);
        vq::link::TrackRequest request{open.track, open.w, open.h, open.fps, open.kbps};
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        tracks[open.track] = vq::aio::Task<>::spawn(ex, video_track(request, state, source));
        break;
      }
      case 3: {
        const auto& close = std::get<ctl::VideoClose>(record);
        auto it = tracks.find(close.track);
        if (it == tracks.end()) break;
        // Moved out first, because erase destroys the map entry and the task still has to be
        // cancelled.
        vq::aio::Task<> task = std::move(it->second);
        tracks.erase(it);
        link_log()->info("车云链路：关视频 {}", close.track);
        task.cancel();
        source->stop(close.track);
        break;
      }
      case 4:
        source->keyframe(std::get<ctl::Keyframe>(record).track);
        break;
      case 5: {
        const auto& ack = std::get<ctl::VideoAck>(record);
        // t3 is gateway time and the source gets local time; before the first clock sample the
        // current time stands in for it.
        const std::uint64_t local = state->clock->to_local_time(ack.t3).value_or(unix_time_us());
        source->ack(ack.track, ack.n, local);
        break;
      }
      case 6: {
        if (!settings.joy) {
          link_log()->warn("车云链路：网关要开遥控，但这台车没配遥控目标（link.joy），不开");
          break;
        }
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        // The task takes its own copy of the target, and the loop goes on without waiting for the
        // name lookup.
        joy_opening = vq::aio::Task<>::spawn(ex, joy_opener(state, *settings.joy));
        break;
      }
      case 7:
        // Dropped before the slot is emptied; in the other order a pending opener could still
        // install its relay after the close.
        joy_opening = vq::aio::Task<>();
        stop_joy_relay(*state);
        link_log()->info("车云链路：停止转遥控包");
        break;
      default:
        link_log()->debug("车云链路：忽略 {}", vq::rec::debug_text(record));
        break;
    }
  }
};

// An error means the session failed or was lost; success means the gateway ended the control
// stream in an orderly way. The returns up to the handshake come before any task is spawned, so
// they have nothing to clean up.
asio::awaitable<Result<void>> run_vehicle_link(std::shared_ptr<vq::net::Node> node,
                                               const LinkConfig& settings,
                                               const std::string& name) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto [source, has_video] = video_source_for(settings, ex);
  Result<std::shared_ptr<vq::net::PeerConn>> conn =
      co_await vq::net::connect_peer(*node, settings.gateway);
  if (!conn) co_return conn.error().context(fmt::format("连网关 {}", settings.gateway));
  Result<vq::net::Stream> opened = co_await (*conn)->main().open_bi();
  if (!opened) co_return opened.error();
  auto stream = std::make_shared<vq::net::Stream>(std::move(*opened));
  stream->set_priority(1);
  vq::msg::LinkHello hello{name, std::string(vq::kVersion), has_video, settings.joy.has_value()};
  const vq::msg::Req request{vq::msg::req::Link{std::move(hello)}};
  // Written directly, which is fine for order because ctl_writer does not run yet: the request is
  // the first message on the stream.
  if (Result<void> w = co_await vq::msg::write_msg(*stream, request); !w) co_return w.error();
  {
    asio::steady_timer limit(ex, std::chrono::seconds(5));
    auto reading = vq::msg::read_msg_max<vq::msg::Reply>(*stream, kCtlMax);
    auto waiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    // Whichever finishes first decides: index 0 is the reply, index 1 the 5-second timer. Without
    // the timer a silent gateway would hold the session here, before the liveness check exists.
    auto first = co_await (std::move(reading) || std::move(waiting));
    if (first.index() == 1) co_return Error::msg("等网关回话超时");
    Result<std::optional<vq::msg::Reply>>& reply = std::get<0>(first);
    if (!reply) co_return reply.error();
    if (!*reply) co_return Error::msg("网关没回就关了");
    if (!(*reply)->ok) {
      co_return Error::msg(
          fmt::format("网关 {} 不认：{}", settings.gateway, (*reply)->why.value_or("")));
    }
  }
  {
    const std::optional<vq::net::PathInfo> path = current_path(**conn);
    const std::string kind = path ? std::string(vq::net::path_kind_text(path->kind)) : "?";
    const std::string rtt =
        path && path->rtt_ms ? fmt::format("{:.1f}", *path->rtt_ms) : std::string("?");
    link_log()->info("车云链路：连上网关 {}（{}），走 {}，往返 {} ms", (*conn)->peer().id,
                     (*conn)->peer().name, kind, rtt);
  }

  auto [out_tx, out_rx] = vq::aio::make_channel<Ctl>(vq::aio::unbounded);
  auto [in_tx, in_rx] = vq::aio::make_channel<Incoming>(vq::aio::unbounded);
  Session session{std::make_shared<LinkState>(*conn, std::move(out_tx)), source, settings, {}, {}};
  std::vector<vq::aio::Task<>> tasks;
  tasks.push_back(vq::aio::Task<>::spawn(ex, ctl_writer(std::move(out_rx), stream)));
  tasks.push_back(vq::aio::Task<>::spawn(ex, link_ticker(session.state)));
  tasks.push_back(vq::aio::Task<>::spawn(ex, link_pump_to_target(session.state)));
  if (settings.joy) tasks.push_back(vq::aio::Task<>::spawn(ex, backup_keeper(node, *conn)));
  tasks.push_back(vq::aio::Task<>::spawn(ex, ctl_reader(stream, std::move(in_tx))));
  auto wake = std::make_shared<vq::aio::Notify>(ex);
  auto due = std::make_shared<std::atomic<bool>>(false);
  // The queue and the ticks share one wake-up, so the loop below has a single thing to wait for.
  in_rx.notify_on(wake);
  vq::aio::Task<> liveness = vq::aio::Task<>::spawn(ex, liveness_ticks(due, wake));

  std::minstd_rand coin(std::random_device{}());
  Result<void> outcome;
  bool ended = false;
  while (!ended) {
    bool handled = false;
    // A new toss each round decides which source is looked at first. With the queue always first,
    // a steady stream of records would keep the liveness check from ever running.
    const bool tick_first = (coin() & 1) != 0;
    for (int pass = 0; pass < 2 && !handled && !ended; ++pass) {
      // With tick_first true, pass 0 checks the tick and pass 1 the queue; with false it is the
      // other way round. The second pass runs only if the first found nothing.
      if ((pass == 0) == tick_first) {
        if (!due->exchange(false)) continue;
        handled = true;
        steady_clock::time_point heard;
        {
          std::lock_guard lock(session.state->heard_mutex);
          heard = session.state->last_heard;
        }
        const double quiet = std::chrono::duration<double>(steady_clock::now() - heard).count();
        // Looked at on ticks 250 ms apart, so a silent gateway is given up roughly 4 to 4.25
        // seconds after its last record.
        if (quiet > 4.0) {
          outcome = Error::msg(fmt::format("网关 {:.1f} 秒没有消息，重连", quiet));
          ended = true;
        } else if (auto why = (*conn)->main().close_reason()) {
          outcome = Error::msg(fmt::format("连接断了：{}", why->text()));
          ended = true;
        }
        continue;
      }
      auto taken = in_rx.try_receive();
      if (taken.closed) {
        ended = true;
        continue;
      }
      if (!taken.item) continue;
      handled = true;
      Incoming& item = *taken.item;
      if (!item) {
        outcome = item.error().context("控制流");
        ended = true;
      } else if (!*item) {
        // The stream ended cleanly: outcome stays a success, and the outer loop logs a normal end
        // before it reconnects.
        ended = true;
      } else {
        co_await session.dispatch(std::move(**item));
      }
    }
    // Waits only when both sources were empty; after a handled item the loop looks again at once,
    // as more may be queued.
    if (!handled && !ended) co_await wake->wait();
  }

  for (auto& [track, task] : session.tracks) {
    task.cancel();
    source->stop(track);
  }
  session.tracks.clear();
  for (vq::aio::Task<>& task : tasks) task.cancel();
  // Released before the relay slot is emptied, for the same reason as on a joy_close.
  session.joy_opening = vq::aio::Task<>();
  stop_joy_relay(*session.state);
  co_return outcome;
}

// Owns the settings by value, because each session only refers to them.
asio::awaitable<void> vehicle_link_loop(std::shared_ptr<vq::net::Node> node, LinkConfig settings,
                                        std::string name) {
  // Gives the node up to 30 × 100 ms, about 3 seconds, to reach its server, then tries the gateway
  // regardless.
  for (int i = 0; i < 30; ++i) {
    if (node->status_snapshot().server.connected) break;
    co_await vq::aio::sleep_for(milliseconds(100));
  }
  steady_clock::duration delay = milliseconds(500);
  for (;;) {
    const auto started = steady_clock::now();
    Result<void> ran = co_await run_vehicle_link(node, settings, name);
    if (!ran) {
      link_log()->warn("车云链路：{}", full_text(ran.error()));
    } else {
      link_log()->info("车云链路：跟网关的控制流结束了，重连");
    }
    // Pauses after short sessions run 0.5, 1, 2, 4, then 5 seconds. A run of over 10 seconds,
    // connecting included, starts again at 0.5.
    if (steady_clock::now() - started > std::chrono::seconds(10)) delay = milliseconds(500);
    co_await vq::aio::sleep_for(delay);
    delay = std::min<steady_clock::duration>(delay * 2, std::chrono::seconds(5));
  }
}

}  // namespace

std::pair<std::shared_ptr<vq::link::VideoSource>, bool> video_source_for(
    const LinkConfig& settings, const asio::any_io_executor& ex) {
  // The flag is what the hello tells the gateway about video. An unset value, "none", "app" and
  // unknown words all get the source without video.
  if (settings.video == "test") return {vq::link::make_test_source(ex), true};
  return {vq::link::make_no_video_source(), false};
}

vq::msg::Status link_status(LinkState& state, std::uint64_t uptime_s) {
  vq::msg::Status s;
  s.uptime_s = uptime_s;
  // Reading and zeroing in one step loses no count added by another task in between.
  s.video_frames = state.video_frames.exchange(0);
  s.video_bytes = state.video_bytes.exchange(0);
  s.video_dropped = state.video_dropped.exchange(0);
  s.joy_relayed = state.joy_relayed.exchange(0);
  s.joy_stale = state.joy_stale.exchange(0);
  s.joy_acks = state.joy_acks.exchange(0);
  if (std::optional<vq::net::PathInfo> path = current_path(*state.conn)) {
    s.path = std::string(vq::net::path_kind_text(path->kind));
    if (path->rtt_ms) {
      const double ms = std::round(*path->rtt_ms);
      // Clamped because converting a double outside the 32-bit range is undefined: 12.6 rounds to
      // 13, a negative value gives 0.
      s.rtt_ms = ms <= 0 ? 0u : ms >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(ms);
    }
  }
  // A 0 can mean either no sample yet or clocks that agree.
  s.offset_us = state.clock->best_offset().value_or(0);
  return s;
}

vq::aio::Task<> start_vehicle_link(const asio::any_io_executor& ex,
                                   std::shared_ptr<vq::net::Node> node, LinkConfig settings,
                                   std::string device_name) {
  // An unusable video setting only brings a warning; the link still starts, without video.
  if (settings.video == "app") {
    link_log()->warn("车云链路：video = app，宿主 app 还没交视频源，先不出视频");
  } else if (settings.video && *settings.video != "test" && *settings.video != "none") {
    link_log()->warn("车云链路：video 只能是 test / app / none，不认识 {}，不出视频",
                     *settings.video);
  }
  std::string name = settings.name.value_or(device_name);
  link_log()->info("车云链路：连网关 {}（名字 {}，隧道 {}，遥控 {}，视频 {}）", settings.gateway,
                   name, list_text(settings.tunnels), settings.joy.value_or("不接"),
                   settings.video.value_or("none"));
  // Comes after the log line, which still reads the settings that are moved away here.
  return vq::aio::Task<>::spawn(ex, vehicle_link_loop(std::move(node), std::move(settings), name));
}

}  // namespace tolva
