// The meeting relay: the rooms with their members' streams and self-reported states, the members
// lists they are kept supplied with, and the relayed sources through which a member watches
// another member's camera or screen over one stream per picture to the watched member.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/desktop/app_source.hpp"
#include "tolva/desktop/desktop_sender.hpp"
#include "tolva/desktop/hub.hpp"
#include "tolva/relay/relay_records.hpp"
#include "vq-asio/async_mutex.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct PeerRequest;

inline constexpr std::size_t kMeetMemberQueue = 16;
inline constexpr std::size_t kMeetReaderDepth = 32;
inline constexpr std::chrono::seconds kMeetListEvery{5};
// A state larger than this (compact JSON) is not stored: every members record carries all the
// states of the room, and one record must stay far below the frame limit.
inline constexpr std::size_t kMaxMeetState = 16 * 1024;
inline constexpr std::size_t kRelayControlQueue = 64;
inline constexpr std::chrono::milliseconds kRelayTick{250};
inline constexpr std::chrono::seconds kRelayIdle{5};

struct MeetMember {
  std::string name;
  nlohmann::json state = nlohmann::json::object();
  vq::aio::Sender<std::string> queue;  // compact JSON texts, one control frame each
  std::uint64_t join_no = 0;
};
using MeetRoom = std::map<std::string, MeetMember, std::less<>>;

struct RelaySource {
  std::shared_ptr<AppSource> source;
  vq::aio::Task<> pump;  // live while it has not finished
};

// One daemon run's rooms and relayed sources; each table behind its own lock, none held across
// a wait and never two at once.
struct MeetRelay {
  std::mutex rooms_lock;
  std::map<std::string, MeetRoom, std::less<>> rooms;
  std::atomic<std::uint64_t> joins{0};
  std::mutex sources_lock;
  std::map<std::string, RelaySource, std::less<>> sources;
  std::mutex open_locks_lock;
  std::map<std::string, std::shared_ptr<vq::aio::AsyncMutex>, std::less<>> open_locks;
};

// Who a request came from: the peer's id (device ID or fingerprint) and its device name.
struct MeetPeer {
  std::string id;
  std::string name;
};

bool in_room(MeetRelay& relay, std::string_view room, std::string_view id);
// {"t":"members","members":[{id,name,state}…]} as compact JSON; an empty array for no room.
std::string member_list(MeetRelay& relay, std::string_view room);
// Offers the room's list to every member without waiting, outside the lock.
void broadcast_members(MeetRelay& relay, std::string_view room);
// Aborts the pump and closes the hub: every watcher's view ends.
void close_relay_source(RelaySource& source);
// Takes the key's entry out of the table and closes it.
void close_relay_source_key(MeetRelay& relay, const std::string& key);

enum class StateChange { unchanged, replaced, refused, not_member };
// Stores `state` for the entry of this join when it differs from the stored one; `dropped_screen`
// tells whether the stored state had "screen" true and the new one has not.
StateChange update_member_state(MeetRelay& relay, std::string_view room, std::string_view id,
                                std::uint64_t join_no, const nlohmann::json& state,
                                bool* dropped_screen = nullptr);
// Whether the member's stored state is an object whose "screen" is true.
bool member_shares_screen(MeetRelay& relay, std::string_view room, std::string_view id);

// Writes each text as a control frame until the queue is closed and empty or a write fails; it
// then closes the queue, so that later offers fail.
boost::asio::awaitable<vq::Result<void>> record_writer(vq::aio::Receiver<std::string> texts,
                                                       FrameWrite write);

// Sets `due` and pokes `wake` at once and then every `period`, until cancelled.
boost::asio::awaitable<void> tick_every(std::shared_ptr<std::atomic<bool>> due,
                                        std::shared_ptr<vq::aio::Notify> wake,
                                        std::chrono::steady_clock::duration period);
// Typed frames onto a stream the writer shares.
FrameWrite stream_frame_writer(std::shared_ptr<vq::net::Stream> stream);
std::shared_ptr<spdlog::logger> relay_log();

// One member stream, its request read already; ends when the member's stream does.
boost::asio::awaitable<vq::Result<void>> serve_meet(std::shared_ptr<MeetRelay> relay,
                                                    vq::net::Stream& stream, std::string room,
                                                    MeetPeer member);

// ---- relayed watching -----------------------------------------------------------------------

// Shared by a relayed source's pump and its callbacks.
struct RelayShared {
  std::mutex lock;
  nlohmann::json state;  // the source's last capability report
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<AudioPacketSender> audio;
  std::uint64_t key_req = 0;
};
// A copy of the state with "key_req"; a null state gives {"key_req":n}, any other non-object
// the same.
nlohmann::json relay_stats(RelayShared& shared);

// The record watchers reach a relayed source through: the size of the last frame, no input, the
// microphone hand-over for a camera only, and relay_stats.
std::shared_ptr<AppSource> relay_app_source(std::shared_ptr<RelayShared> shared,
                                            std::shared_ptr<Hub> hub, bool camera);

using RelayOpener =
    std::function<boost::asio::awaitable<PeerStreamResult>(std::string peer, vq::msg::Req req)>;

struct RelayWatch {
  std::shared_ptr<MeetRelay> relay;
  RelayOpener open;
  MeetPeer requester;
  std::string display;
  std::uint32_t fps = 0;
  std::uint32_t max_width = 0;
  std::shared_ptr<AppSources> sources;  // the run's tables (the watchers' microphone hand-over)
};

// Answers one watch request on `stream` and serves the watcher until its view ends.
boost::asio::awaitable<vq::Result<void>> serve_relay_watch(RelayWatch watch,
                                                           vq::net::Stream& stream);

// The daemon's services: serve_meet and serve_relay_watch for an admitted request.
boost::asio::awaitable<vq::Result<void>> serve_meet_peer(PeerRequest& request,
                                                         const vq::msg::req::Meet& meet);
boost::asio::awaitable<vq::Result<void>> serve_relay_watch_peer(
    PeerRequest& request, const vq::msg::req::Desktop& desktop);

}  // namespace tolva
