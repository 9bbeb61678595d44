// The records of one open view that the C calls, the session task, the decode thread and the
// recorder thread share. Each has its own lock, held only for one update.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva-ffi/picture_times.hpp"
#include "vq-asio/channel.hpp"
#include "vq-net/msg_desk.hpp"

namespace tolva::ffi {

// The newest decoded picture: RGBA rows top to bottom, width * 4 bytes each.
struct FrameSlot {
  std::mutex mutex;
  std::vector<std::uint8_t> pixels;
  std::uint64_t seq = 0;  // 0 until a picture was decoded
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PictureTimes times;  // of the picture in `pixels`
};

struct ViewerStatus {
  using Instant = std::chrono::steady_clock::time_point;

  std::mutex mutex;
  std::deque<std::pair<Instant, std::uint64_t>> frame_window;  // bytes include the frame header
  std::deque<double> net_ms;                                   // at most 30
  std::deque<double> decode_ms;                                // at most 30
  std::deque<std::pair<double, double>> clock;                 // (offset µs, rtt µs), at most 8
  std::optional<std::string> error;
  std::optional<std::string> auth;
  std::optional<std::string> audio_error;
  nlohmann::json peer;  // the session's last `cap`
  std::string state = "connecting";
  std::string codec;
  // When the desktop session last sent anything (a frame, a stats record, a pong); none until
  // the view is open.
  std::optional<Instant> heard;
  // The view ended because the connection to the peer broke, not because the session closed.
  bool lost = false;
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t audio_packets = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::size_t kDecodeWindow = 30;

// Asks the desktop session for a key frame.
inline std::string key_request_text() {
  return vq::msg::desk_viewer_text(vq::msg::desk_viewer::KeyFrame{});
}

// Texts for the desktop session, written by the receive loop as JSON control frames. Unbounded;
// any thread sends with try_send, one coroutine receives.
struct OutQueue {
  using Sender = vq::aio::Sender<std::string>;
  using Receiver = vq::aio::Receiver<std::string>;

  // One channel: its first sender and its only receiver.
  static std::pair<Sender, Receiver> make() {
    return vq::aio::make_channel<std::string>(vq::aio::unbounded);
  }
};

// One encoded picture for the decode thread.
struct DecodeMsg {
  bool av1 = false;                   // flag bit 0x40 of the frame header
  bool key = false;                   // flag bit 0x01: decodable without what came before
  std::vector<std::uint8_t> picture;  // after the 34-byte frame header
  PictureTimes times;                 // up to its arrival
};

// Whether a picture stands alone: a key frame, or any JPEG picture.
inline bool stands_alone(const DecodeMsg& m) {
  return m.key || (!m.av1 && m.picture.size() >= 3 && m.picture[0] == 0xFF &&
                   m.picture[1] == 0xD8 && m.picture[2] == 0xFF);
}

// Unbounded queue from the receive loop to the decode thread. The decode thread takes with
// next_picture; sends fail once it has gone.
struct DecodeQueue {
  using Sender = vq::aio::Sender<DecodeMsg>;
  using Receiver = vq::aio::Receiver<DecodeMsg>;

  static std::pair<Sender, Receiver> make() {
    return vq::aio::make_channel<DecodeMsg>(vq::aio::unbounded);
  }
};

// Waits for the next picture worth decoding; none once the sender is gone and the queue is
// empty. Pictures that a later self-standing picture already queued makes useless are skipped,
// so a slow decoder never works through a backlog it would throw away; `skipped` counts them.
inline std::optional<DecodeMsg> next_picture(DecodeQueue::Receiver& queue, std::size_t& skipped) {
  return queue.blocking_receive_skipping(stands_alone, skipped);
}

}  // namespace tolva::ffi
