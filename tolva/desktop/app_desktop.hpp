// The app desktop session: one viewer of an app source's hub over one peer stream, with its
// replies, statistics, audio hand-over and input; and the video frame message it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/desktop/app_records.hpp"
#include "tolva/desktop/app_source.hpp"
#include "tolva/desktop/desktop.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

struct AuthState;

inline constexpr std::size_t kAppRecordQueue = 32;
inline constexpr std::size_t kAppAudioQueue = 16;
inline constexpr std::size_t kAppViewerFrames = 16;

struct AppDesktopParams {
  // To the viewer; its request has already been read.
  ViewerIo io;
  std::string from;         // who is watching
  std::string source_name;  // "camera", or "relay:" and more for the meeting relay
  std::string label;
  std::shared_ptr<AppSource> source;
  // When set, the session ends with success once it completes.
  std::function<boost::asio::awaitable<void>()> stop;
  bool view_only = false;
  bool room = false;  // "room" records are handled and the audio is the "mic"
  std::uint32_t fps = 0;
  std::uint32_t max_width = 0;
  // The run's tables (announcements, microphones) and event bus; the bus may be null.
  std::shared_ptr<AppSources> sources;
  const AuthState* events = nullptr;
};

// Runs to the session's end: ok, or the error that ended it.
boost::asio::awaitable<vq::Result<void>> serve_app_desktop(AppDesktopParams params);

}  // namespace tolva
