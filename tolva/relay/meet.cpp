// The meeting relay's rooms: member streams, their states and the members lists.
#include "tolva/relay/meet.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using nlohmann::json;
using vq::Result;

std::shared_ptr<spdlog::logger> relay_log() { return target_logger("tolva::relay"); }

std::shared_ptr<MeetRelay> make_meet_relay() { return std::make_shared<MeetRelay>(); }

namespace {

std::span<const std::uint8_t> meet_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool shares_screen(const json& state) {
  if (!state.is_object()) return false;
  auto it = state.find("screen");
  return it != state.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

asio::awaitable<void> tick_every(std::shared_ptr<std::atomic<bool>> due,
                                 std::shared_ptr<vq::aio::Notify> wake,
                                 std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    due->store(true);
    wake->notify();
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool in_room(MeetRelay& relay, std::string_view room, std::string_view id) {
  std::lock_guard lk(relay.rooms_lock);
  auto it = relay.rooms.find(room);
  return it != relay.rooms.end() && it->second.find(id) != it->second.end();
}

namespace {

std::string members_record_locked(MeetRelay& relay, std::string_view room) {
  json members = json::array();
  if (auto it = relay.rooms.find(room); it != relay.rooms.end()) {
    for (const auto& [id, m] : it->second) {
      members.push_back(json{{"id", id}, {"name", m.name}, {"state", m.state}});
    }
  }
  return fmt::format("{{\"t\":\"members\",\"members\":{}}}",
                     members.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

std::string member_list(MeetRelay& relay, std::string_view room) {
  std::lock_guard lk(relay.rooms_lock);
  return members_record_locked(relay, room);
}

void broadcast_members(MeetRelay& relay, std::string_view room) {
  std::string text;
  std::vector<vq::aio::Sender<std::string>> queues;
  {
    std::lock_guard lk(relay.rooms_lock);
    text = members_record_locked(relay, room);
    if (auto it = relay.rooms.find(room); it != relay.rooms.end()) {
      for (const auto& [id, m] : it->second) queues.push_back(m.queue);
    }
  }
  for (const auto& q : queues) q.try_send(text);
}

void close_relay_source(RelaySource& source) {
  source.pump.cancel();
  if (source.source && source.source->hub) close_hub(*source.source->hub);
}

void close_relay_source_key(MeetRelay& relay, const std::string& key) {
  std::optional<RelaySource> taken;
  {
    std::lock_guard lk(relay.sources_lock);
    if (auto it = relay.sources.find(key); it != relay.sources.end()) {
      taken = std::move(it->second);
      relay.sources.erase(it);
    }
  }
  if (taken) close_relay_source(*taken);
}

StateChange update_member_state(MeetRelay& relay, std::string_view room, std::string_view id,
                                std::uint64_t join_no, const json& state, bool* dropped_screen) {
  if (dropped_screen) *dropped_screen = false;
  const bool too_big =
      state.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxMeetState;
  std::lock_guard lk(relay.rooms_lock);
  auto room_it = relay.rooms.find(room);
  if (room_it == relay.rooms.end()) return StateChange::not_member;
  auto it = room_it->second.find(id);
  if (it == room_it->second.end() || it->second.join_no != join_no) return StateChange::not_member;
  if (too_big) return StateChange::refused;
  if (it->second.state == state) return StateChange::unchanged;
  if (dropped_screen) *dropped_screen = shares_screen(it->second.state) && !shares_screen(state);
  it->second.state = state;
  return StateChange::replaced;
}

bool member_shares_screen(MeetRelay& relay, std::string_view room, std::string_view id) {
  std::lock_guard lk(relay.rooms_lock);
  auto room_it = relay.rooms.find(room);
  if (room_it == relay.rooms.end()) return false;
  auto it = room_it->second.find(id);
  return it != room_it->second.end() && shares_screen(it->second.state);
}

asio::awaitable<Result<void>> record_writer(vq::aio::Receiver<std::string> texts,
                                            FrameWrite write) {
  for (;;) {
    std::optional<std::string> text = co_await texts.receive();
    if (!text) break;
    Result<void> written = co_await write(vq::msg::kFrameControl, meet_bytes(*text));
    if (!written) {
      texts.close();
      co_return written;
    }
  }
  texts.close();
  co_return Result<void>{};
}

FrameWrite stream_frame_writer(std::shared_ptr<vq::net::Stream> stream) {
  return [stream = std::move(stream)](std::uint8_t kind, std::span<const std::uint8_t> payload) {
    return vq::msg::write_tagged_frame(*stream, kind, payload);
  };
}

asio::awaitable<Result<void>> serve_meet(std::shared_ptr<MeetRelay> relay, vq::net::Stream& stream,
                                         std::string room, MeetPeer member) {
  if (!valid_room_name(room)) {
    const vq::msg::Resp bad{false, std::string("房间名不对（1 到 64 个字符，不能有冒号）")};
    Result<void> refused = co_await vq::msg::write_msg(stream, bad);
    stream.finish();
    co_return refused;
  }
  const vq::msg::Resp joined{true, std::nullopt};
  if (Result<void> w = co_await vq::msg::write_msg(stream, joined); !w) co_return w;

  const std::uint64_t join_no = ++relay->joins;
  auto [queue_tx, queue_rx] = vq::aio::make_channel<std::string>(kMeetMemberQueue);
  {
    std::lock_guard lk(relay->rooms_lock);
    relay->rooms[room][member.id] = MeetMember{member.name, json::object(), queue_tx, join_no};
  }
  relay_log()->info("[{}] 进了会议 {}", member.id, room);
  broadcast_members(*relay, room);

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<vq::aio::Notify>(ex);
  FrameWrite write = [&stream](std::uint8_t kind, std::span<const std::uint8_t> payload) {
    return vq::msg::write_tagged_frame(stream, kind, payload);
  };
  auto writer =
      vq::aio::Task<Result<void>>::spawn(ex, record_writer(std::move(queue_rx), std::move(write)));
  FrameRead read = [&stream] { return vq::msg::read_tagged_frame(stream); };
  FrameReader reader = spawn_frame_reader(ex, std::move(read), wake, kMeetReaderDepth);
  auto due = std::make_shared<std::atomic<bool>>(false);
  auto ticker = vq::aio::Task<>::spawn(ex, tick_every(due, wake, kMeetListEvery));

  std::mt19937 rng(std::random_device{}());
  for (bool running = true; running;) {
    bool served = false;
    std::array<int, 2> order{0, 1};
    std::shuffle(order.begin(), order.end(), rng);
    for (int which : order) {
      if (which == 0) {
        if (!due->exchange(false)) continue;
        queue_tx.try_send(member_list(*relay, room));
      } else {
        auto taken = reader.frames.try_receive();
        if (taken.closed || (taken.item && !*taken.item)) {
          running = false;
        } else if (!taken.item) {
          continue;
        } else if ((*taken.item)->kind == vq::msg::kFrameControl) {
          if (std::optional<json> state = meet_state_record((*taken.item)->payload)) {
            bool dropped_screen = false;
            if (update_member_state(*relay, room, member.id, join_no, *state, &dropped_screen) ==
                StateChange::replaced) {
              // The relay fetched the screen only because the member published it.
              if (dropped_screen) {
                close_relay_source_key(*relay, relay_source_key(room, member.id, "screen"));
              }
              broadcast_members(*relay, room);
            }
          }
        }
      }
      served = true;
      break;
    }
    if (running && !served) co_await wake->wait();
  }

  ticker.cancel();
  reader.task.cancel();
  writer.cancel();
  // Both use the stream, which goes with this call.
  co_await reader.task.join();
  co_await writer.join();
  bool removed = false;
  {
    std::lock_guard lk(relay->rooms_lock);
    if (auto it = relay->rooms.find(room); it != relay->rooms.end()) {
      auto entry = it->second.find(member.id);
      if (entry != it->second.end() && entry->second.join_no == join_no) {
        it->second.erase(entry);
        removed = true;
      }
      if (it->second.empty()) relay->rooms.erase(it);
    }
  }
  if (removed) {
    close_relay_source_key(*relay, relay_source_key(room, member.id, "camera"));
    close_relay_source_key(*relay, relay_source_key(room, member.id, "screen"));
    relay_log()->info("[{}] 离开会议 {}", member.id, room);
    broadcast_members(*relay, room);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_meet_peer(PeerRequest& r, const vq::msg::req::Meet& meet) {
  const vq::msg::PeerInfo& peer = r.conn->peer();
  MeetPeer member{peer.id, peer.name};
  Result<void> served =
      co_await serve_meet(r.ctx.media.meet_relay, r.stream, meet.room, std::move(member));
  if (!served) relay_log()->warn("[{}] 会议：{}", peer.id, served.error().text());
  co_return served;
}

}  // namespace tolva
