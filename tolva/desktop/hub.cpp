// Per-viewer queueing, layer shedding and key-frame resynchronisation of one encoded stream.
#include "tolva/desktop/hub.hpp"

#include <algorithm>

#include "vq-desktop/wire.hpp"

namespace tolva {

namespace {

std::uint64_t age_us(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void expire(Viewer& v, std::uint64_t now) {
  while (!v.in_flight.empty() && age_us(now, v.in_flight.front().second) > kHubInFlightExpiryUs) {
    v.in_flight.pop_front();
  }
}

void report(const Hub& hub, const HubEvent& event) {
  if (hub.on_change) hub.on_change(event);
}

}  // namespace

std::shared_ptr<Hub> new_hub(std::function<void(const HubEvent&)> on_change,
                             bool resync_on_congestion) {
  return std::make_shared<Hub>(std::move(on_change), resync_on_congestion);
}

ViewerJoin add_viewer(Hub& hub, const ViewerStart& start) {
  auto [tx, rx] = vq::aio::make_channel<HubItem>(kHubViewerQueue);
  bool was_empty = false;
  ViewerJoin join;
  {
    std::lock_guard lk(hub.lock);
    Viewer v;
    v.id = ++hub.next_id;
    v.queue = std::move(tx);
    if (hub.cached_config) {
      const std::uint64_t now = vq::desktop::unix_time_us();
      HubItem item{hub.cached_config, now, now, false, true, 0, 1};
      if (v.queue.try_send(std::move(item)) == vq::aio::Sent::placed) {
        v.sent = 1;
        v.in_flight.emplace_back(1, now);
      }
    }
    join.id = v.id;
    was_empty = hub.viewers.empty();
    hub.viewers.push_back(std::move(v));
  }
  if (was_empty) {
    report(hub, hub_event::FirstViewer{start});
  } else {
    report(hub, hub_event::KeyframeWanted{});
  }
  join.items = std::move(rx);
  return join;
}

void remove_viewer(Hub& hub, std::uint64_t id) {
  {
    std::lock_guard lk(hub.lock);
    if (hub.viewers.empty()) return;
    const auto gone = std::remove_if(hub.viewers.begin(), hub.viewers.end(),
                                     [id](const Viewer& v) { return v.id == id; });
    if (gone == hub.viewers.end()) return;
    hub.viewers.erase(gone, hub.viewers.end());
    if (!hub.viewers.empty()) return;
  }
  {
    std::lock_guard lk(hub.lock);
    hub.cached_config.reset();
    hub.layers = 0;
  }
  report(hub, hub_event::NoViewers{});
}

void ack_viewer(Hub& hub, std::uint64_t id, std::uint64_t n) {
  std::lock_guard lk(hub.lock);
  for (Viewer& v : hub.viewers) {
    if (v.id != id) continue;
    while (!v.in_flight.empty() && v.in_flight.front().first <= n) v.in_flight.pop_front();
    return;
  }
}

void broadcast_frame(Hub& hub, std::uint64_t capture_us, std::uint64_t ready_us, bool key,
                     bool config, std::uint8_t layer, std::uint8_t layers, HubPayload payload) {
  bool key_wanted = false;
  {
    std::lock_guard lk(hub.lock);
    if (key || !config) {
      hub.layers = layers >= 2 ? layers : 1;
    } else {
      hub.cached_config = payload;
    }
    std::size_t droppable = 0;
    if (layers != 0) {
      const int top = std::min<int>(layers, 4) - 1;
      droppable = top >= layer ? static_cast<std::size_t>(top - layer) : 0;
    }
    const std::size_t threshold = droppable + 3;
    const bool essential = key || layer == 0;
    const bool top_of_several = layer + 1 >= layers && layers >= 2;
    const std::uint64_t now = vq::desktop::unix_time_us();

    auto mark_need_key = [&](Viewer& v) {
      if (!v.need_key) {
        v.need_key = true;
        key_wanted = true;
      }
    };
    auto limit_viewer = [&](Viewer& v) {
      if (!top_of_several) {
        v.limit = v.limit_on ? std::min(v.limit, layer) : layer;
        v.limit_on = true;
      }
      ++v.dropped;
    };
    auto send = [&](Viewer& v) {
      HubItem item{payload, capture_us, ready_us, key, config, layer, layers};
      if (v.queue.try_send(std::move(item)) == vq::aio::Sent::placed) {
        ++v.sent;
        v.in_flight.emplace_back(v.sent, now);
        if (key) {
          v.need_key = false;
          v.had_key = true;
          v.limit_on = false;
        } else if (!config && layer == 0) {
          v.limit_on = false;
        }
        return;
      }
      if (!config && !key && layer != 0) {
        limit_viewer(v);
      } else {
        mark_need_key(v);
      }
    };

    for (Viewer& v : hub.viewers) {
      if (config) {
        send(v);
        continue;
      }
      if (!key && v.need_key) {
        ++v.skipped;
        continue;
      }
      if (!essential && v.limit_on && layer >= v.limit) {
        ++v.dropped;
        continue;
      }
      expire(v, now);
      if (v.in_flight.empty() || v.in_flight.size() < threshold) {
        send(v);
        continue;
      }
      // Congested.
      if (!essential) {
        limit_viewer(v);
      } else if (!hub.resync_on_congestion) {
        send(v);
      } else {
        mark_need_key(v);
        ++v.skipped;
      }
    }
  }
  if (key_wanted) report(hub, hub_event::KeyframeWanted{});
}

void broadcast_single_layer(Hub& hub, std::uint64_t capture_us, std::uint64_t ready_us, bool key,
                            bool config, HubPayload payload) {
  broadcast_frame(hub, capture_us, ready_us, key, config, 0, 1, std::move(payload));
}

bool hub_ready(Hub& hub) {
  std::lock_guard lk(hub.lock);
  const std::size_t layers = std::max<std::size_t>(hub.layers, 1);
  const std::size_t limit = std::min<std::size_t>(layers, 4) + 2;
  const std::uint64_t now = vq::desktop::unix_time_us();
  bool some_idle = false;
  for (Viewer& v : hub.viewers) {
    expire(v, now);
    if (v.in_flight.size() >= limit) return false;
    if (v.in_flight.size() < 3) some_idle = true;
  }
  return some_idle;
}

KeyframeNeed hub_needs_keyframe(Hub& hub) {
  std::lock_guard lk(hub.lock);
  KeyframeNeed need;
  for (const Viewer& v : hub.viewers) {
    if (v.need_key && !v.had_key) need.new_viewer_waiting = true;
    if (v.need_key) need.viewer_waiting = true;
  }
  return need;
}

void hub_request_keyframe(Hub& hub) { report(hub, hub_event::KeyframeWanted{}); }

std::size_t viewer_count(Hub& hub) {
  std::lock_guard lk(hub.lock);
  return hub.viewers.size();
}

bool has_viewers(Hub& hub) { return viewer_count(hub) != 0; }

ViewerStats viewer_stats(Hub& hub, std::uint64_t id) {
  std::lock_guard lk(hub.lock);
  for (const Viewer& v : hub.viewers) {
    if (v.id == id) return ViewerStats{v.dropped, v.skipped};
  }
  return ViewerStats{};
}

void close_hub(Hub& hub) {
  std::vector<Viewer> taken;
  {
    std::lock_guard lk(hub.lock);
    hub.cached_config.reset();
    hub.layers = 0;
    taken.swap(hub.viewers);
  }
  const bool had_viewers = !taken.empty();
  taken.clear();
  if (had_viewers) report(hub, hub_event::NoViewers{});
}

std::function<bool()> hub_ready_gate(std::shared_ptr<Hub> hub) {
  return [hub = std::move(hub)] { return hub_ready(*hub); };
}

std::function<void(vq::desktop::EncodedFrame)> hub_frame_sink(std::shared_ptr<Hub> hub,
                                                              std::shared_ptr<HubFrameSize> size) {
  return [hub = std::move(hub), size = std::move(size)](vq::desktop::EncodedFrame frame) {
    {
      std::lock_guard lk(size->lock);
      size->width = frame.width;
      size->height = frame.height;
    }
    broadcast_frame(*hub, frame.capture_us, vq::desktop::unix_time_us(), frame.key != 0, false,
                    frame.layer_id, frame.layers, std::move(frame.payload));
  };
}

}  // namespace tolva
