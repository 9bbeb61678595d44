// The vehicle link's video sources: the interface the link drives, the no-video source, and the
// test source that cuts ffmpeg's raw H.264 into access units.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vq-asio/channel.hpp"
#include "vq-net/error.hpp"

namespace vq::link {

// What the gateway's `video_open` asks for.
struct TrackRequest {
  std::string track;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
};

// One encoded access unit in Annex B form, each NAL unit behind 00 00 00 01.
struct VideoFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t time_a = 0;   // capture time, µs since the epoch
  std::uint64_t time_b = 0;   // passed on unchanged
  std::uint32_t dropped = 0;  // units the source dropped since the previous frame it delivered
  bool key = false;           // holds an IDR slice
  bool ps = false;            // holds a sequence parameter set
};

// Shared between the link and its track tasks; any thread.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  // The receiving end of the track's bounded queue; it closes when the track ends.
  virtual vq::Result<vq::aio::Receiver<VideoFrame>> open(const TrackRequest& request) = 0;
  virtual void stop(std::string_view track) = 0;
  virtual void keyframe(std::string_view track) = 0;
  virtual void ack(std::string_view track, std::uint64_t n, std::uint64_t local_time) = 0;
};

// `open` fails with "这台车没有视频"; the rest does nothing.
std::shared_ptr<VideoSource> make_no_video_source();
// One ffmpeg child per open track, encoding its synthetic test pattern.
std::shared_ptr<VideoSource> make_test_source(boost::asio::any_io_executor ex);

// The exact argument vector of the test source's ffmpeg, program name first.
std::vector<std::string> ffmpeg_args(const TrackRequest& request);

// ---- cutting raw H.264 ------------------------------------------------------------------------

struct AccessUnit {
  std::vector<std::uint8_t> data;  // every NAL unit behind 00 00 00 01, no delimiters
  std::uint64_t time = 0;          // when its first NAL unit was cut
  bool key = false;
  bool ps = false;
};

// Cuts a byte stream into access units at its access unit delimiters. The scan position is kept
// between feeds, so a start code split across two reads is found exactly once. A unit is
// complete only when the next delimiter arrives; the one being built at the end is never given.
class AccessUnitCutter {
 public:
  using Clock = std::function<std::uint64_t()>;
  explicit AccessUnitCutter(Clock now);

  // The units the new bytes complete, in order.
  std::vector<AccessUnit> feed(std::span<const std::uint8_t> bytes);

 private:
  void take_nal(std::span<const std::uint8_t> nal, std::vector<AccessUnit>& done);

  Clock now_;
  std::vector<std::uint8_t> pending_;
  std::size_t scanned_ = 0;          // bytes of pending_ already searched for start codes
  std::vector<std::size_t> starts_;  // positions just behind each start code found
  AccessUnit current_;
};

// Hands units to a bounded queue without ever waiting: a full queue drops units until the next
// key frame is taken, which then carries the count of what was dropped.
class FrameGate {
 public:
  enum class Outcome { sent, dropped, closed };
  using TrySend = std::function<vq::aio::Sent(VideoFrame)>;

  Outcome offer(AccessUnit unit, const TrySend& try_send);

 private:
  std::uint32_t dropped_ = 0;
  bool waiting_for_key_ = false;
};

}  // namespace vq::link
