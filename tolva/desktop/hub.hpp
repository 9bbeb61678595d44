// The fan-out of one encoded video stream to several viewers, each with its own small queue and
// flow control: upper temporal layers are shed first for a viewer that falls behind, and a viewer
// that lost an essential item waits for the next key frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vq-asio/channel.hpp"
#include "vq-desktop/lib.hpp"

namespace tolva {

// Shared and immutable: every viewer's item holds the same buffer.
using HubPayload = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kHubViewerQueue = 8;
// In-flight records older than this stop counting.
inline constexpr std::uint64_t kHubInFlightExpiryUs = 20'000'000;

struct HubItem {
  HubPayload payload;
  std::uint64_t capture_us = 0;
  std::uint64_t ready_us = 0;
  bool key = false;
  bool config = false;  // a configuration item, not a picture
  std::uint8_t layer = 0;
  std::uint8_t layers = 1;
};

struct ViewerStart {
  std::string label;
  std::uint64_t max_width = 0;
  std::uint64_t fps = 0;  // already capped at 60
};

namespace hub_event {
struct FirstViewer {
  ViewerStart start;
};
struct KeyframeWanted {};
struct NoViewers {};
}  // namespace hub_event
using HubEvent =
    std::variant<hub_event::FirstViewer, hub_event::KeyframeWanted, hub_event::NoViewers>;

struct Viewer {
  // (item number, sent at in Unix microseconds), oldest first.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> in_flight;
  vq::aio::Sender<HubItem> queue;
  std::uint64_t id = 0;
  std::uint64_t sent = 0;     // also the number of the last queued item
  std::uint64_t dropped = 0;  // layer limit or congestion
  std::uint64_t skipped = 0;  // waiting for a key frame
  bool limit_on = false;
  std::uint8_t limit = 0;  // this layer and above are dropped while limit_on
  bool need_key = true;
  bool had_key = false;
};

// Every operation takes `lock` briefly and calls `on_change` only after releasing it, so the
// owner's handler may call back into the hub. Any thread.
struct Hub {
  Hub(std::function<void(const HubEvent&)> change, bool resync)
      : on_change(std::move(change)), resync_on_congestion(resync) {}

  const std::function<void(const HubEvent&)> on_change;
  // A congested viewer waits for a key frame instead of being sent key and base-layer frames.
  const bool resync_on_congestion;
  std::mutex lock;
  std::vector<Viewer> viewers;
  std::uint64_t next_id = 0;
  HubPayload cached_config;
  std::uint8_t layers = 0;  // 0: unknown
};

std::shared_ptr<Hub> new_hub(std::function<void(const HubEvent&)> on_change,
                             bool resync_on_congestion);

struct ViewerJoin {
  std::uint64_t id = 0;
  vq::aio::Receiver<HubItem> items;
};
ViewerJoin add_viewer(Hub& hub, const ViewerStart& start);
void remove_viewer(Hub& hub, std::uint64_t id);
// The viewer has received every item up to number n.
void ack_viewer(Hub& hub, std::uint64_t id, std::uint64_t n);
// Never waits for a viewer.
void broadcast_frame(Hub& hub, std::uint64_t capture_us, std::uint64_t ready_us, bool key,
                     bool config, std::uint8_t layer, std::uint8_t layers, HubPayload payload);
void broadcast_single_layer(Hub& hub, std::uint64_t capture_us, std::uint64_t ready_us, bool key,
                            bool config, HubPayload payload);
// The producer should encode and send the next frame now.
bool hub_ready(Hub& hub);
struct KeyframeNeed {
  bool new_viewer_waiting = false;  // a viewer that never had a key frame waits for one
  bool viewer_waiting = false;
};
KeyframeNeed hub_needs_keyframe(Hub& hub);
void hub_request_keyframe(Hub& hub);
std::size_t viewer_count(Hub& hub);
bool has_viewers(Hub& hub);
struct ViewerStats {
  std::uint64_t dropped = 0;
  std::uint64_t skipped = 0;
};
ViewerStats viewer_stats(Hub& hub, std::uint64_t id);
// Detaches every viewer: their queues close.
void close_hub(Hub& hub);

// The picture size the last frame through a frame sink carried.
struct HubFrameSize {
  std::mutex lock;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What an encoder pipeline is handed to feed a hub: whether to encode now, and where each
// encoded frame goes (its size recorded, then broadcast with the ready time taken at hand-over).
std::function<bool()> hub_ready_gate(std::shared_ptr<Hub> hub);
std::function<void(vq::desktop::EncodedFrame)> hub_frame_sink(std::shared_ptr<Hub> hub,
                                                              std::shared_ptr<HubFrameSize> size);

}  // namespace tolva
