// Relayed watching: one stream per watched camera or screen to the watched member, fanned out to
// every member who watches it through a hub.
#include <algorithm>
#include <array>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/desktop/app_desktop.hpp"
#include "tolva/desktop/desktop.hpp"
#include "tolva/relay/meet.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using nlohmann::json;
using vq::Result;
using Clock = std::chrono::steady_clock;

json relay_stats(RelayShared& shared) {
  std::lock_guard lk(shared.lock);
  json out = shared.state.is_object() ? shared.state : json::object();
  out["key_req"] = shared.key_req;
  return out;
}

std::shared_ptr<AppSource> relay_app_source(std::shared_ptr<RelayShared> shared,
                                            std::shared_ptr<Hub> hub, bool camera) {
  auto source = std::make_shared<AppSource>();
  source->hub = std::move(hub);
  source->size = [shared] {
    std::lock_guard lk(shared->lock);
    return std::pair<std::uint32_t, std::uint32_t>{shared->width, shared->height};
  };
  // Watchers only watch: nothing of theirs goes to the member.
  source->input = [](std::string_view) {};
  if (camera) {
    source->mic = [shared](std::optional<AudioPacketSender> to) {
      std::lock_guard lk(shared->lock);
      shared->audio = std::move(to);
    };
  }
  source->extra = [shared] { return relay_stats(*shared); };
  return source;
}

namespace {

using KeySignal = vq::aio::Receiver<char>;

struct PumpArgs {
  std::weak_ptr<MeetRelay> relay;
  std::shared_ptr<vq::net::Stream> stream;
  std::string key;
  std::string member;
  std::string room;
  vq::aio::Sender<std::string> control;
  vq::aio::Receiver<std::string> control_rx;
  KeySignal key_signal;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<RelayShared> shared;
};

// The one stream to the watched member: acknowledges every frame, feeds the hub, asks for
// keyframes for the watchers and closes the source when nobody watches for 5 s.
asio::awaitable<void> relay_pump(PumpArgs a) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<vq::aio::Notify>(ex);
  auto writer = vq::aio::Task<Result<void>>::spawn(
      ex, record_writer(std::move(a.control_rx), stream_frame_writer(a.stream)));
  FrameRead read = [stream = a.stream] { return vq::msg::read_tagged_frame(*stream); };
  FrameReader reader = spawn_frame_reader(ex, std::move(read), wake, kMeetReaderDepth);
  auto due = std::make_shared<std::atomic<bool>>(false);
  auto ticker = vq::aio::Task<>::spawn(ex, tick_every(due, wake, kRelayTick));
  a.key_signal.notify_on(wake);

  std::optional<Clock::time_point> idle_since;
  std::optional<Clock::time_point> last_key;
  bool key_pending = false;
  std::mt19937 rng(std::random_device{}());
  for (bool open = true; open;) {
    bool served = false;
    std::array<int, 3> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), rng);
    for (int which : order) {
      if (which == 0) {
        if (!a.key_signal.try_receive().item) continue;
        key_pending = true;
      } else if (which == 1) {
        if (!due->exchange(false)) continue;
        if (viewer_count(*a.hub) > 0) {
          idle_since.reset();
        } else {
          const Clock::time_point now = Clock::now();
          if (!idle_since) idle_since = now;
          if (now - *idle_since >= kRelayIdle) open = false;
        }
      } else {
        auto taken = reader.frames.try_receive();
        if (taken.closed || (taken.item && !*taken.item)) {
          open = false;
        } else if (!taken.item) {
          continue;
        } else {
          vq::msg::TaggedFrame& frame = **taken.item;
          if (frame.kind == vq::msg::kFrameVideo) {
            if (std::optional<RelayedFrame> f = parse_relayed_frame(frame.payload)) {
              a.control.try_send(fmt::format("{{\"t\":\"ack\",\"n\":{}}}", f->seq));
              {
                std::lock_guard lk(a.shared->lock);
                a.shared->width = f->width;
                a.shared->height = f->height;
              }
              auto picture = std::make_shared<const std::vector<std::uint8_t>>(f->picture.begin(),
                                                                               f->picture.end());
              broadcast_frame(*a.hub, f->capture_us, f->ready_us, f->key, false, f->layer,
                              f->layers, std::move(picture));
            }
          } else if (frame.kind == vq::msg::kFrameControl) {
            if (std::optional<json> cap = relayed_capability(frame.payload)) {
              std::lock_guard lk(a.shared->lock);
              a.shared->state = std::move(*cap);
            }
          } else if (frame.kind == vq::msg::kFrameAudio) {
            std::optional<AudioPacketSender> audio;
            {
              std::lock_guard lk(a.shared->lock);
              audio = a.shared->audio;
            }
            if (audio) audio->try_send(std::move(frame.payload));
          }
        }
      }
      served = true;
      break;
    }
    if (!open) break;
    if (served) {
      const Clock::time_point now = Clock::now();
      if (relay_key_due(hub_needs_keyframe(*a.hub), key_pending, last_key, now)) {
        key_pending = false;
        last_key = now;
        {
          std::lock_guard lk(a.shared->lock);
          ++a.shared->key_req;
        }
        a.control.try_send(R"({"t":"key"})");
      }
      continue;
    }
    co_await wake->wait();
  }

  reader.task.cancel();
  writer.cancel();
  ticker.cancel();
  close_hub(*a.hub);
  // The entry holds this task's own handle: it is dropped last, when nothing is left to do.
  std::optional<RelaySource> taken_out;
  if (std::shared_ptr<MeetRelay> relay = a.relay.lock()) {
    std::lock_guard lk(relay->sources_lock);
    auto it = relay->sources.find(a.key);
    if (it != relay->sources.end() && it->second.source && it->second.source->hub == a.hub) {
      taken_out = std::move(it->second);
      relay->sources.erase(it);
    }
  }
  relay_log()->info("中继：不再看 {}（{}）", a.member, a.room);
}

asio::awaitable<void> until_left(std::weak_ptr<MeetRelay> weak, std::string room, std::string id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::shared_ptr<MeetRelay> relay = weak.lock();
    if (!relay || !in_room(*relay, room, id)) co_return;
    relay.reset();
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<void>> refuse_watch(vq::net::Stream& stream, std::string why) {
  const vq::msg::Resp refusal{false, std::move(why)};
  Result<void> written = co_await vq::msg::write_msg(stream, refusal);
  stream.finish();
  co_return written;
}

struct Opened {
  std::shared_ptr<AppSource> source;
  std::optional<std::string> error;
};

// Steps of a new source: the member's stream, the hub and its record, the pump.
asio::awaitable<Opened> open_relay_source(std::shared_ptr<MeetRelay> relay, RelayOpener& open,
                                          const WatchTarget& target, const std::string& key) {
  const bool camera = target.kind == "camera";
  vq::msg::req::Desktop want;
  want.display = camera ? "camera" : "";
  want.view_only = true;
  want.layers = 3;
  vq::msg::Req request{std::move(want)};
  PeerStreamResult reached = co_await open(target.member, std::move(request));
  if (auto* refusal = std::get_if<PeerRefusal>(&reached)) {
    Opened failed;
    failed.error = fmt::format("看不了 {}：{}", target.member, refusal->why);
    co_return failed;
  }
  auto stream = std::make_shared<vq::net::Stream>(std::move(std::get<PeerStream>(reached).stream));

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<RelayShared>();
  auto [signal_tx, signal_rx] = vq::aio::make_channel<char>(1);
  auto hub = new_hub(
      [signal = std::move(signal_tx)](const HubEvent& e) {
        if (!std::holds_alternative<hub_event::NoViewers>(e)) signal.try_send('k');
      },
      false);
  std::shared_ptr<AppSource> source = relay_app_source(shared, hub, camera);
  auto [control_tx, control_rx] = vq::aio::make_channel<std::string>(kRelayControlQueue);
  if (camera) control_tx.try_send(R"({"t":"audio","on":true})");

  PumpArgs args{relay,
                stream,
                key,
                target.member,
                target.room,
                control_tx,
                std::move(control_rx),
                std::move(signal_rx),
                hub,
                shared};
  vq::aio::Task<> pump = vq::aio::Task<>::spawn(ex, relay_pump(std::move(args)));
  {
    std::lock_guard lk(relay->sources_lock);
    relay->sources[key] = RelaySource{source, std::move(pump)};
  }
  relay_log()->info("中继：开始看 {}（{}，{}）", target.member, target.room,
                    camera ? "摄像头" : "屏幕");
  Opened made;
  made.source = std::move(source);
  co_return made;
}

}  // namespace

asio::awaitable<Result<void>> serve_relay_watch(RelayWatch w, vq::net::Stream& stream) {
  std::optional<WatchTarget> target = parse_watch_display(w.display);
  if (!target) co_return co_await refuse_watch(stream, fmt::format("看不懂 {}", w.display));
  MeetRelay& relay = *w.relay;
  if (target->member == w.requester.id || !in_room(relay, target->room, w.requester.id) ||
      !in_room(relay, target->room, target->member)) {
    co_return co_await refuse_watch(
        stream, fmt::format("你和 {} 不都在会议 {} 里", target->member, target->room));
  }
  // The relay fetches the screen under its own identity: only while the member publishes it.
  if (target->kind == "screen" && !member_shares_screen(relay, target->room, target->member)) {
    const std::string why = fmt::format("看不了 {}：对方没在共享屏幕", target->member);
    relay_log()->warn("中继：{}", why);
    co_return co_await refuse_watch(stream, why);
  }

  const std::string key = relay_source_key(target->room, target->member, target->kind);
  std::shared_ptr<vq::aio::AsyncMutex> key_lock;
  {
    std::lock_guard lk(relay.open_locks_lock);
    std::shared_ptr<vq::aio::AsyncMutex>& slot = relay.open_locks[key];
    if (!slot) slot = std::make_shared<vq::aio::AsyncMutex>();
    key_lock = slot;
  }
  Opened got;
  {
    vq::aio::AsyncMutex::Guard held = co_await key_lock->lock();
    {
      std::lock_guard lk(relay.sources_lock);
      if (auto it = relay.sources.find(key);
          it != relay.sources.end() && !it->second.pump.finished()) {
        got.source = it->second.source;
      }
    }
    if (!got.source) got = co_await open_relay_source(w.relay, w.open, *target, key);
  }
  {
    std::lock_guard lk(relay.open_locks_lock);
    auto it = relay.open_locks.find(key);
    if (it != relay.open_locks.end() && it->second == key_lock && key_lock.use_count() == 2) {
      relay.open_locks.erase(it);
    }
  }
  key_lock.reset();
  if (got.error) {
    relay_log()->warn("中继：{}", *got.error);
    co_return co_await refuse_watch(stream, *got.error);
  }

  AppDesktopParams p;
  p.io = stream_io(stream);
  p.from = w.requester.id;
  p.source_name = key;
  p.label = w.display;
  p.source = got.source;
  p.view_only = true;
  p.room = false;
  p.fps = w.fps;
  p.max_width = w.max_width;
  p.sources = w.sources;
  p.stop = [weak = std::weak_ptr<MeetRelay>(w.relay), room = target->room, id = w.requester.id] {
    return until_left(weak, room, id);
  };
  co_return co_await serve_app_desktop(std::move(p));
}

asio::awaitable<Result<void>> serve_relay_watch_peer(PeerRequest& r,
                                                     const vq::msg::req::Desktop& desktop) {
  const vq::msg::PeerInfo& peer = r.conn->peer();
  RelayWatch w;
  w.relay = r.ctx.media.meet_relay;
  w.open = [node = r.node, auth = r.ctx.peers.auth, notes = r.ctx.peers.conn_notes()](
               std::string member, vq::msg::Req req) {
    return open_peer_stream(node, std::move(member), std::move(req), auth, notes);
  };
  w.requester = MeetPeer{peer.id, peer.name};
  w.display = desktop.display;
  w.fps = desktop.fps;
  w.max_width = desktop.max_width;
  w.sources = r.ctx.media.app_sources;
  co_return co_await serve_relay_watch(std::move(w), r.stream);
}

}  // namespace tolva
