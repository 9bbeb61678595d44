// The desktop session: this machine's screen shown to one admitted viewer, the viewer's input
// applied here, over one stream that first carries a `Resp` and then Typed frames both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth.hpp"
#include "tolva/desktop/desktop_displays.hpp"
#include "tolva/desktop/desktop_sender.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-desktop/audio/audio.hpp"
#include "vq-desktop/injector.hpp"
#include "vq-desktop/pipeline.hpp"
#include "vq-fs/sealed.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct DeskSessions;
struct PasteState;

// Fixed for the session's life.
struct DesktopInputs {
  std::string viewer_id;
  std::string viewer_name;
  vq::msg::req::Desktop request;
  // The run's authorisation state (its events) and blocking pool; tests may leave them out: no
  // events then, and blocking work on the session's own executor.
  std::shared_ptr<AuthState> auth;
  boost::asio::any_io_executor blocking;
  // The run's list of live sessions; left out, the session is listed on a list of its own.
  std::shared_ptr<DeskSessions> desk_sessions;
  // The run's paste lock and clipboard restore; left out, the session has its own.
  std::shared_ptr<PasteState> paste;
  // The run's data directory, which no file the viewer puts on the clipboard may lie in; left
  // out, nothing is kept out.
  std::shared_ptr<const vq::fs::SealedDir> data_dir;
};

// The viewer's stream as the session uses it.
struct ViewerIo {
  // One complete write of a buffer.
  std::function<boost::asio::awaitable<vq::Result<void>>(std::span<const std::uint8_t>)> write;
  FrameRead read_frame;
  // Ends the write side after a refusal; may be empty.
  std::function<void()> finish;
};
// The stream must outlive the session.
ViewerIo stream_io(vq::net::Stream& stream);

// What the session asks of this machine. Tests replace pieces.
struct DesktopPlatform {
  vq::desktop::BackendOpener open_capture;  // on the capture thread
  // Blocking: the input target of a display.
  std::function<vq::Result<vq::desktop::InjectorPtr>(std::string_view display)> open_input;
  DisplayLister list_displays;  // blocking
  // Blocking: Opus capture of the default source at the bit rate, 2 channels.
  std::function<vq::Result<std::shared_ptr<vq::audio::AudioCapture>>(std::uint32_t kbps)>
      start_audio;
};
// X11 capture and input of $DISPLAY, its monitors and the PulseAudio default source.
DesktopPlatform local_desktop_platform();

// A running pipeline with its frames and, when asked for, the input target of its display.
struct SessionCapture {
  std::optional<vq::desktop::CaptureHandle> handle;
  FrameFeedPtr frames;
  vq::desktop::InjectorPtr input;
};
// Blocking: starts the pipeline, then the input target; a failed input target stops the
// pipeline again.
vq::Result<SessionCapture> start_session_capture(const vq::desktop::CaptureConfig& settings,
                                                 bool want_input, const DesktopPlatform& platform);

// Runs one session to its end: success when the viewer closed its side or was refused, else the
// error that ended it. `conn` is present on peer streams and is used for audio datagrams only.
boost::asio::awaitable<vq::Result<void>> desktop_session(DesktopInputs inputs, ViewerIo io,
                                                         std::optional<vq::net::Connection> conn,
                                                         DesktopPlatform platform);

// The service-table entry: the admitted peer's id and name, the request and its stream.
boost::asio::awaitable<vq::Result<void>> spawn_desktop_session(
    PeerRequest& request, const vq::msg::req::Desktop& desktop);

}  // namespace tolva
