// The vehicle link's video sources and the cutting of ffmpeg's raw H.264 into access units.
#include "vq-link/video.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vq-asio/log_failure.hpp"
#include "vq-net/child_process.hpp"

namespace vq::link {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

namespace {

std::uint64_t unix_time_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

class NoVideoSource final : public VideoSource {
 public:
  Result<vq::aio::Receiver<VideoFrame>> open(const TrackRequest&) override {
    return Error::msg("这台车没有视频");
  }
  void stop(std::string_view) override {}
  void keyframe(std::string_view) override {}
  void ack(std::string_view, std::uint64_t, std::uint64_t) override {}
};

// ffmpeg's output is read until it ends or the link no longer wants the track; either way the
// child goes with this task, which kills it.
asio::awaitable<void> read_h264_units(vq::net::StreamingChild child,
                                      vq::aio::Sender<VideoFrame> frames) {
  AccessUnitCutter cutter(unix_time_us);
  FrameGate gate;
  auto try_send = [&frames](VideoFrame frame) { return frames.try_send(std::move(frame)); };
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await child.out().async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::vector<AccessUnit> units = cutter.feed(std::span(buf.data(), n));
      for (AccessUnit& unit : units) {
        if (gate.offer(std::move(unit), try_send) == FrameGate::Outcome::closed) co_return;
      }
    }
    if (ec) co_return;
  }
}

class TestSource final : public VideoSource {
 public:
  explicit TestSource(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  Result<vq::aio::Receiver<VideoFrame>> open(const TrackRequest& request) override {
    auto [tx, rx] = vq::aio::make_channel<VideoFrame>(2);
    Result<vq::net::StreamingChild> child =
        vq::net::start_streaming_child(ex_, ffmpeg_args(request));
    if (!child) return child.error().context("起 ffmpeg");
    asio::co_spawn(ex_, read_h264_units(std::move(*child), std::move(tx)),
                   vq::aio::LogFailure("H.264 的读取"));
    return std::move(rx);
  }
  // The track ends when the link drops its queue; key frames come every 2 s on their own.
  void stop(std::string_view) override {}
  void keyframe(std::string_view) override {}
  void ack(std::string_view, std::uint64_t, std::uint64_t) override {}

 private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<VideoSource> make_no_video_source() { return std::make_shared<NoVideoSource>(); }

std::shared_ptr<VideoSource> make_test_source(asio::any_io_executor ex) {
  return std::make_shared<TestSource>(std::move(ex));
}

std::vector<std::string> ffmpeg_args(const TrackRequest& r) {
  const std::uint32_t fps = r.fps == 0 ? 1 : r.fps;
  const std::string gop = std::to_string(std::uint64_t{2} * fps);
  const std::uint32_t kbps = r.kbps > 100 ? r.kbps : 100;
  const std::uint32_t buf = kbps / fps > 10 ? kbps / fps : 10;
  return {"ffmpeg",
          "-hide_banner",
          "-loglevel",
          "error",
          "-re",
          "-f",
          "lavfi",
          "-i",
          fmt::format("testsrc2=size={}x{}:rate={}", r.w, r.h, fps),
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-profile:v",
          "baseline",
          "-pix_fmt",
          "yuv420p",
          "-bf",
          "0",
          "-g",
          gop,
          "-keyint_min",
          gop,
          "-x264-params",
          "aud=1:repeat-headers=1:sliced-threads=0",
          "-b:v",
          fmt::format("{}k", kbps),
          "-maxrate",
          fmt::format("{}k", kbps),
          "-bufsize",
          fmt::format("{}k", buf),
          "-f",
          "h264",
          "-"};
}

// ---- cutting ----------------------------------------------------------------------------------

AccessUnitCutter::AccessUnitCutter(Clock now) : now_(std::move(now)) { pending_.reserve(1 << 20); }

std::vector<AccessUnit> AccessUnitCutter::feed(std::span<const std::uint8_t> bytes) {
  std::vector<AccessUnit> done;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // A start code that began in the bytes scanned before has its first two bytes there.
  std::size_t i = scanned_ >= 2 ? scanned_ - 2 : 0;
  for (; i + 3 <= pending_.size(); ++i) {
    if (pending_[i] == 0 && pending_[i + 1] == 0 && pending_[i + 2] == 1) {
      starts_.push_back(i + 3);
      i += 2;
    }
  }
  scanned_ = pending_.size();
  if (starts_.size() < 2) return done;
  for (std::size_t k = 0; k + 1 < starts_.size(); ++k) {
    std::size_t begin = starts_[k];
    std::size_t end = starts_[k + 1] - 3;
    while (end > begin && pending_[end - 1] == 0) --end;
    if (end == begin) continue;  // empty or all zeros
    take_nal(std::span(pending_.data() + begin, end - begin), done);
  }
  // The last NAL unit may not be complete: it stays, with its start code.
  const std::size_t keep_from = starts_.back() - 3;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(keep_from));
  starts_.assign(1, 3);
  scanned_ = pending_.size();
  return done;
}

void AccessUnitCutter::take_nal(std::span<const std::uint8_t> nal, std::vector<AccessUnit>& done) {
  const std::uint8_t type = nal[0] & 0x1F;
  if (type == 9) {
    if (!current_.data.empty()) done.push_back(std::move(current_));
    current_ = AccessUnit{};
    return;
  }
  if (current_.time == 0) current_.time = now_();
  if (type == 5) current_.key = true;
  if (type == 7) current_.ps = true;
  static constexpr std::uint8_t start_code[] = {0, 0, 0, 1};
  current_.data.insert(current_.data.end(), std::begin(start_code), std::end(start_code));
  current_.data.insert(current_.data.end(), nal.begin(), nal.end());
}

FrameGate::Outcome FrameGate::offer(AccessUnit unit, const TrySend& try_send) {
  if (waiting_for_key_ && !unit.key) {
    ++dropped_;
    return Outcome::dropped;
  }
  VideoFrame frame{std::move(unit.data), unit.time, unit.time, dropped_, unit.key, unit.ps};
  switch (try_send(std::move(frame))) {
    case vq::aio::Sent::placed:
      dropped_ = 0;
      waiting_for_key_ = false;
      return Outcome::sent;
    case vq::aio::Sent::full:
      ++dropped_;
      waiting_for_key_ = true;
      return Outcome::dropped;
    case vq::aio::Sent::closed:
      break;
  }
  return Outcome::closed;
}

}  // namespace vq::link
