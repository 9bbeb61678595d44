// The network side of one view: the task that asks the local daemon to open the peer's desktop
// and then runs the receive loop on that connection (a reader and a writer half).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolva-ffi/recorder.hpp"
#include "tolva-ffi/viewer_state.hpp"
#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/error.hpp"

namespace tolva::ffi {

// Records of the desktop session waiting for tolva_viewer_poll, oldest first.
struct EventQueue {
  std::mutex mutex;
  std::deque<std::string> texts;
};
inline constexpr std::size_t kEventQueueMax = 64;

// Appends under the lock, dropping the oldest text when the queue is full.
void push_event(EventQueue& queue, std::string text);

// The records of a view that its session shares with the C calls.
struct ViewParts {
  std::shared_ptr<FrameSlot> slot;
  std::shared_ptr<ViewerStatus> status;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<RecorderSlot> recorder;
  std::shared_ptr<std::atomic<bool>> audio_on;
};

struct SessionArgs {
  std::string dir;
  std::string peer;
  std::string display;
  bool view_only = false;
  bool audio = false;
  std::string codec;
};

// The codecs offered for a codec preference; TOLVA_VIEWER_NO_AV1 (any value) withholds AV1.
std::vector<std::string> codec_offer(std::string_view preference);
// The control request `open` of the peer's desktop.
IpcReq viewer_open_request(const SessionArgs& args);

inline constexpr auto kDaemonConnectLimit = std::chrono::seconds(3);
// An end of the stream after this long without a word from the session is the daemon giving up
// on a connection that fell silent, not the session closing the picture.
inline constexpr auto kSilentEnd = std::chrono::seconds(5);

// Spawns the session on a new strand of the library runtime. Cancelling the task (or dropping
// it) stops the session at its next suspension point; it then records nothing more.
vq::aio::Task<> start_viewer_session(SessionArgs args, ViewParts parts, OutQueue::Receiver out_rx,
                                     OutQueue::Sender out);

// The session after the daemon is reached (exposed for tests): request, reply, decode thread,
// receive loop. Its result is the view's failure, if any.
boost::asio::awaitable<vq::Result<void>> run_view(CtlStream& stream, const SessionArgs& args,
                                                  ViewParts parts, OutQueue::Receiver& out_rx,
                                                  OutQueue::Sender out);

// Reader and writer on an accepted view until either ends. The writer drains `out_rx` and
// pings every second; the reader feeds the decode queue and the shared records.
boost::asio::awaitable<vq::Result<void>> receive_loop(
    CtlStream& stream, OutQueue::Receiver& out_rx, OutQueue::Sender out, DecodeQueue::Sender decode,
    std::shared_ptr<std::atomic<std::uint64_t>> pending, ViewParts parts);

// Whether a picture (the bytes after the frame header) is a JPEG file.
bool is_jpeg_picture(const std::uint8_t* picture, std::size_t size);

}  // namespace tolva::ffi
