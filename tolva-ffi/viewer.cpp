// One open view of a peer's desktop and the table of views behind the viewer's C operations.
#include "tolva-ffi/viewer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "tolva-ffi/tolva_ffi.h"

namespace tolva::ffi {

namespace {

// A text argument that may be null (the empty text).
vq::Result<std::string> optional_text(const char* text, std::string_view not_utf8) {
  if (text == nullptr) return std::string();
  std::string_view bytes(text);
  if (!valid_utf8(bytes)) return vq::Error::msg(std::string(not_utf8));
  return std::string(bytes);
}

vq::Result<std::int64_t> open_view(const char* config_dir, const char* peer, const char* display,
                                   std::int32_t view_only, std::int32_t audio, const char* codec) {
  vq::Result<std::string> dir = dir_arg(config_dir);
  if (!dir) return dir.error();
  if (peer == nullptr) return vq::Error::msg("对方 ID 是空指针");
  if (!valid_utf8(peer)) return vq::Error::msg("对方 ID 不是 UTF-8");
  vq::Result<std::string> shown = optional_text(display, "display 不是 UTF-8");
  if (!shown) return shown.error();
  vq::Result<std::string> preference = optional_text(codec, "codec 不是 UTF-8");
  if (!preference) return preference.error();

  SessionArgs args;
  args.dir = std::move(*dir);
  args.peer = peer;
  args.display = std::move(*shown);
  args.view_only = view_only != 0;
  args.audio = audio != 0;
  args.codec = std::move(*preference);

  auto [view, receiver] = make_viewer_instance();
  view->session =
      start_viewer_session(std::move(args), view->parts(), std::move(receiver), view->out);
  return viewer_table().insert(std::move(view));
}

double round1(double x) { return std::round(x * 10.0) / 10.0; }

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

}  // namespace

ViewerInstance::~ViewerInstance() {
  session.cancel();
  stop_recording(*recorder, *last_recording);
}

ViewerHandleTable& viewer_table() {
  // The library's handle table; never destroyed: views still open at exit must not tear down
  // during static destruction.
  static auto* table = new ViewerHandleTable;
  return *table;
}

std::pair<std::shared_ptr<ViewerInstance>, OutQueue::Receiver> make_viewer_instance() {
  auto view = std::make_shared<ViewerInstance>();
  auto [sender, receiver] = OutQueue::make();
  view->out = std::move(sender);
  return {std::move(view), std::move(receiver)};
}

std::optional<PictureTimes> picture_times(std::int64_t handle, std::uint64_t seq) {
  std::shared_ptr<ViewerInstance> view = viewer_table().lookup(handle);
  if (!view) return std::nullopt;
  std::lock_guard lock(view->slot->mutex);
  if (view->slot->seq != seq) return std::nullopt;
  return view->slot->times;
}

nlohmann::json median_ms(const std::deque<double>& window) {
  if (window.empty()) return nullptr;
  std::vector<double> sorted(window.begin(), window.end());
  std::sort(sorted.begin(), sorted.end());
  return round1(sorted[sorted.size() / 2]);
}

nlohmann::json viewer_stats_json(ViewerInstance& view) {
  ViewerStatus& s = *view.status;
  std::lock_guard lock(s.mutex);
  const auto now = std::chrono::steady_clock::now();
  while (!s.frame_window.empty() && now - s.frame_window.front().first > std::chrono::seconds(1)) {
    s.frame_window.pop_front();
  }
  std::uint64_t bytes = 0;
  for (const auto& entry : s.frame_window) bytes += entry.second;
  nlohmann::json rtt;
  if (!s.clock.empty()) rtt = std::round(s.clock.back().second / 100.0) / 10.0;

  nlohmann::json out = nlohmann::json::object();
  out["state"] = s.state;
  out["error"] = text_or_null(s.error);
  out["auth"] = text_or_null(s.auth);
  out["fps"] = s.frame_window.size();
  out["kbps"] = bytes * 8 / 1000;
  out["net_ms"] = median_ms(s.net_ms);
  out["decode_ms"] = median_ms(s.decode_ms);
  out["rtt_ms"] = std::move(rtt);
  out["frames"] = s.frames;
  out["keyframes"] = s.keyframes;
  out["peer"] = s.peer;
  out["w"] = s.width;
  out["h"] = s.height;
  out["codec"] = s.codec;
  // How long the session has been silent while open: it sends a stats record every second.
  nlohmann::json quiet;
  if (s.state == "open" && s.heard) {
    quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.heard).count();
  }
  out["quiet_ms"] = std::move(quiet);
  out["lost"] = s.lost;
  out["audio_packets"] = s.audio_packets;
  out["audio_error"] = text_or_null(s.audio_error);
  out["audio_on"] = view.audio_on->load();
  // Lock order: the status (held), then the recorder slot, then a recording's status.
  out["rec"] = rec_json(*view.recorder, *view.last_recording);
  return out;
}

}  // namespace tolva::ffi

using tolva::ffi::guarded;
using tolva::ffi::viewer_table;

extern "C" {

TOLVA_FFI_API int64_t tolva_viewer_open3(const char* config_dir, const char* peer,
                                         const char* display, int32_t view_only, int32_t audio,
                                         const char* codec, char* errbuf, int32_t errlen) {
  return guarded<std::int64_t>(errbuf, errlen, -1, [&] {
    return tolva::ffi::open_view(config_dir, peer, display, view_only, audio, codec);
  });
}

TOLVA_FFI_API int64_t tolva_viewer_open2(const char* config_dir, const char* peer,
                                         const char* display, int32_t view_only, int32_t audio,
                                         char* errbuf, int32_t errlen) {
  return tolva_viewer_open3(config_dir, peer, display, view_only, audio, nullptr, errbuf, errlen);
}

TOLVA_FFI_API int64_t tolva_viewer_open(const char* config_dir, const char* peer, int32_t view_only,
                                        char* errbuf, int32_t errlen) {
  return guarded<std::int64_t>(errbuf, errlen, -1, [&] {
    return tolva::ffi::open_view(config_dir, peer, "", view_only, 0, "auto");
  });
}

TOLVA_FFI_API int64_t tolva_viewer_frame(int64_t handle, int64_t last_seq, uint8_t* buf,
                                         int64_t cap, int32_t* w, int32_t* h) {
  return guarded<std::int64_t>(-1, [&]() -> std::int64_t {
    auto view = viewer_table().lookup(handle);
    if (!view || w == nullptr || h == nullptr || cap < 0 || (buf == nullptr && cap != 0)) {
      return -1;
    }
    tolva::ffi::FrameSlot& slot = *view->slot;
    std::lock_guard lock(slot.mutex);
    if (last_seq >= static_cast<std::int64_t>(slot.seq) || slot.pixels.empty()) return 0;
    *w = static_cast<std::int32_t>(slot.width);
    *h = static_cast<std::int32_t>(slot.height);
    const auto n = static_cast<std::int64_t>(slot.pixels.size());
    if (cap < n) return -n;
    std::memcpy(buf, slot.pixels.data(), slot.pixels.size());
    return static_cast<std::int64_t>(slot.seq);
  });
}

TOLVA_FFI_API int32_t tolva_viewer_poll(int64_t handle, char* buf, int32_t len) {
  return guarded<std::int32_t>(-1, [&]() -> std::int32_t {
    auto view = viewer_table().lookup(handle);
    if (!view) return -1;
    tolva::ffi::EventQueue& events = *view->events;
    std::lock_guard lock(events.mutex);
    if (events.texts.empty()) return 0;
    const std::string& text = events.texts.front();
    const auto n = static_cast<std::int64_t>(text.size());
    if (buf != nullptr && len > 0 && n < len) {
      std::memcpy(buf, text.data(), text.size());
      buf[n] = '\0';
      events.texts.pop_front();
      return static_cast<std::int32_t>(n);
    }
    return static_cast<std::int32_t>(-(n + 2));
  });
}

TOLVA_FFI_API int32_t tolva_viewer_input(int64_t handle, const uint8_t* data, int64_t len) {
  return guarded<std::int32_t>(-1, [&]() -> std::int32_t {
    auto view = viewer_table().lookup(handle);
    if (!view || data == nullptr || len < 1) return -1;
    std::string text = tolva::ffi::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
    return view->out.try_send(std::move(text)) == vq::aio::Sent::placed ? 0 : -1;
  });
}

TOLVA_FFI_API int32_t tolva_viewer_stats(int64_t handle, char* buf, int32_t len) {
  return guarded<std::int32_t>(-1, [&]() -> std::int32_t {
    auto view = viewer_table().lookup(handle);
    if (!view) return -1;
    const std::string text = tolva::ffi::viewer_stats_json(*view).dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto n = static_cast<std::int64_t>(text.size());
    if (buf != nullptr && len > 0 && n < len) {
      std::memcpy(buf, text.data(), text.size());
      buf[n] = '\0';
      return static_cast<std::int32_t>(n);
    }
    return static_cast<std::int32_t>(-(n + 2));
  });
}

TOLVA_FFI_API int32_t tolva_viewer_codecs(void) { return 3; }

TOLVA_FFI_API void tolva_viewer_close(int64_t handle) {
  // The instance goes down here unless a call in progress still holds it.
  (void)guarded<int>(0, [&] {
    viewer_table().remove(handle);
    return 0;
  });
}

TOLVA_FFI_API int32_t tolva_viewer_record(int64_t handle, const char* path) {
  return guarded<std::int32_t>(-1, [&]() -> std::int32_t {
    auto view = viewer_table().lookup(handle);
    if (!view) return -1;
    return tolva::ffi::viewer_record(*view->recorder, *view->last_recording, view->out,
                                     view->audio_on->load(), path);
  });
}

}  // extern "C"
