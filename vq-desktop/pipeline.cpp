// The paced capture loop on `vq-capture`: gate, grab, key-frame rules, unchanged-picture
// skipping, encode, hand-over through a one-frame channel, and the statistics.
#include "vq-desktop/pipeline.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/encode.hpp"
#include "vq-desktop/image.hpp"
#include "vq-desktop/wire.hpp"

namespace vq::desktop {

using Clock = std::chrono::steady_clock;

struct InFlightRecord {
  std::uint64_t seq;
  Clock::time_point sent;
};

struct PipelineShared {
  std::atomic<std::uint8_t> stop{0};
  std::atomic<std::uint8_t> key_request{0};
  std::atomic<std::uint8_t> codec_auto{0};
  std::mutex inflight_mu;  // lock 1
  std::deque<InFlightRecord> inflight;
  std::uint32_t inflight_limit = 0;
  std::mutex stats_mu;  // lock 2
  CaptureStats stats;
};

CaptureHandle::CaptureHandle(std::shared_ptr<PipelineShared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      shared_->stop = 1;
      thread_.detach();
    }
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() {
  if (thread_.joinable()) {
    shared_->stop = 1;
    thread_.detach();
  }
}

namespace {

std::uint64_t micros(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

struct LoopContext {
  const CaptureConfig& cfg;
  CaptureBackend& backend;
  Encoder& encoder;
  PipelineShared& shared;
  // Capacity 1; the capture thread checks for room before it grabs, so a frame never has to
  // replace one that waits.
  const vq::aio::Sender<EncodedFrame>& channel;
};

// Drops records at least 1 s old; open when there is room and the limit is not reached.
bool gate_open(LoopContext& c) {
  if (!c.channel.has_room()) return false;
  std::lock_guard lk(c.shared.inflight_mu);
  const std::uint32_t limit = c.shared.inflight_limit;
  if (limit == 0) return true;
  const auto now = Clock::now();
  while (!c.shared.inflight.empty() &&
         now - c.shared.inflight.front().sent >= std::chrono::seconds(1)) {
    c.shared.inflight.pop_front();
  }
  return c.shared.inflight.size() < limit;
}

// With a backend that hears of changes the grabs follow them instead of a fixed tick: the next
// grab comes as soon as a change is reported, though never sooner than `earliest` (one period
// after the last grab), so a change is not held back by a tick that a grab of an unchanged
// screen took just before. Without a change the next grab waits until `latest`: two periods
// after the last grab while an unchanged picture is still being refined, longer once it is
// skipped as still. A due key frame or a request that may be honoured ends the wait, and the
// stop flag and the consumer are checked at least once a period.
void wait_for_change(LoopContext& c, Clock::time_point earliest, Clock::time_point latest,
                     Clock::duration period, std::optional<Clock::time_point> last_key,
                     std::chrono::milliseconds interval) {
  if (earliest > Clock::now()) std::this_thread::sleep_until(earliest);
  for (;;) {
    if (c.shared.stop != 0 || c.channel.receiver_gone()) return;
    const Clock::time_point now = Clock::now();
    if (now >= latest) return;
    if (key_frame_wanted(last_key, now, interval, c.shared.key_request != 0)) return;
    Clock::time_point until = std::min(now + period, latest);
    if (last_key && interval.count() != 0) until = std::min(until, *last_key + interval);
    if (c.backend.wait_for_change(until)) return;
  }
}

void capture_loop(LoopContext c) {
  const std::string& display = c.cfg.display;
  {
    std::lock_guard lk(c.shared.stats_mu);
    c.shared.stats.backend = std::string(c.backend.name());
  }
  spdlog::info("开始采集 {}（{}，{}），{} 帧/秒，{} kbps", display, c.backend.name(),
               c.encoder.name(), c.cfg.fps, c.cfg.kbps);
  const auto fps = std::clamp<std::uint32_t>(c.cfg.fps, 1, 120);
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  const auto interval = std::chrono::milliseconds(c.cfg.keyframe_interval_ms);
  const std::uint32_t threshold =
      c.encoder.codec() == Codec::jpeg ? 1 : std::max<std::uint32_t>(2, c.cfg.fps / 3);
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start;
  std::optional<std::uint64_t> prev_fp;
  std::uint32_t unchanged = 0;
  std::optional<Clock::time_point> last_key;
  bool skipping_allowed = true;
  std::uint64_t seq = 0;
  constexpr auto step = std::chrono::milliseconds(2);
  // When the last grab began, and whether it skipped an unchanged picture.
  std::optional<Clock::time_point> last_grab;
  bool still = false;

  for (;;) {
    if (last_grab && c.backend.reports_changes()) {
      // A still screen is grabbed now and then all the same, in case some drawing goes
      // unreported (a compositor that draws past the server).
      const Clock::duration quiet =
          still ? std::max<Clock::duration>(std::chrono::milliseconds(500), 4 * period)
                : 2 * period;
      wait_for_change(c, *last_grab + period, *last_grab + quiet, period, last_key, interval);
      // A tick that the wait for room below gives up on is one period away.
      next = Clock::now();
    } else if (next > Clock::now()) {
      std::this_thread::sleep_until(next);
    }
    if (c.shared.stop != 0 || c.channel.receiver_gone()) {
      spdlog::info("采集停了 {}", display);
      return;
    }
    next += period;

    if (!gate_open(c)) {
      bool opened = false;
      while (Clock::now() + step < next && c.shared.stop == 0) {
        std::this_thread::sleep_for(step);
        if (gate_open(c)) {
          opened = true;
          break;
        }
      }
      if (!opened) {
        std::lock_guard lk(c.shared.stats_mu);
        ++c.shared.stats.gated;
        continue;
      }
    }

    const Clock::time_point t0 = Clock::now();
    last_grab = t0;
    const std::uint64_t capture_us = unix_time_us();
    auto grabbed = c.backend.grab();
    if (!grabbed) {
      spdlog::warn("采集出错停了 {}：{}", display, grabbed.error().text());
      return;
    }
    // The fingerprint and the encoders read BGRA only.
    if (auto ok = require_bgra(*grabbed); !ok) {
      spdlog::warn("采集出错停了 {}：{}", display, ok.error().text());
      return;
    }
    const Picture& pic = *grabbed;
    // The fingerprint decides a skip, and the JPEG encoder reads whether the picture is
    // unchanged. With too few repeats behind for a skip the H.264 and AV1 encoders go ahead
    // without it, and it is taken once the frame is out, off the way to the viewer.
    const bool fingerprint_first = c.encoder.codec() == Codec::jpeg || unchanged >= threshold;
    std::uint64_t fp = 0;
    bool same = false;
    // Counts the picture as unchanged or not (saturating).
    const auto count_unchanged = [&] {
      same = prev_fp && *prev_fp == fp;
      if (!same) {
        unchanged = 0;
      } else if (unchanged != std::numeric_limits<std::uint32_t>::max()) {
        ++unchanged;
      }
    };
    if (fingerprint_first) {
      fp = picture_fingerprint(pic);
      count_unchanged();
    }
    const Clock::time_point w = Clock::now();

    const bool key_wanted = key_frame_wanted(last_key, w, interval, c.shared.key_request != 0);
    const bool skip = fingerprint_first && unchanged > threshold && !key_wanted &&
                      skipping_allowed && !c.encoder.jpeg_starved();
    still = skip;
    if (skip) {
      std::lock_guard lk(c.shared.stats_mu);
      ++c.shared.stats.grabs;
      c.shared.stats.grab_us += micros(w - t0);
      ++c.shared.stats.unchanged;
    } else {
      if (key_wanted) c.shared.key_request = 0;
      const auto ts = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(w - start).count());
      EncodeResult out =
          encode_picture(c.encoder, pic, key_wanted, ts, c.shared.codec_auto != 0, same);
      if (!out) {
        spdlog::warn("采集出错停了 {}：{}", display, out.error().text());
        return;
      }
      const Clock::time_point e = Clock::now();
      const auto call = e - w;
      const auto conv = std::min<Clock::duration>(
          std::chrono::duration_cast<Clock::duration>(c.encoder.last_convert_time()), call);
      std::size_t bytes = 0;
      if (!out->has_value()) {
        if (key_wanted && last_key) c.shared.key_request = 1;
      } else {
        VideoFrame& vf = **out;
        bytes = vf.payload.size();
        if (vf.key) last_key = w;
        skipping_allowed = vf.layer_id == 0;
        EncodedFrame f;
        f.encode_us = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(micros(e - t0), std::numeric_limits<std::uint32_t>::max()));
        {
          std::lock_guard lk(c.shared.inflight_mu);
          ++seq;
          if (c.shared.inflight_limit != 0) c.shared.inflight.push_back({seq, Clock::now()});
        }
        f.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(vf.payload));
        f.capture_us = capture_us;
        f.seq = seq;
        f.width = vf.width;
        f.height = vf.height;
        f.layer_id = vf.layer_id;
        f.layers = vf.layers;
        f.codec = vf.codec;
        f.key = vf.key ? 1 : 0;
        if (c.channel.try_send(std::move(f)) == vq::aio::Sent::closed) {
          spdlog::info("采集停了 {}", display);
          return;
        }
        // Where one frame's time went, for tracing latency; the capture time joins it with
        // the frame the viewer gets.
        spdlog::trace("帧 {}：抓图 {} µs，转换 {} µs，编码 {} µs，采集时刻 {}", seq, micros(w - t0),
                      micros(conv), micros(call - conv), capture_us);
      }
      Clock::duration fingerprinting{0};
      if (!fingerprint_first) {
        const Clock::time_point f0 = Clock::now();
        fp = picture_fingerprint(pic);
        fingerprinting = Clock::now() - f0;
        count_unchanged();
      }
      std::lock_guard lk(c.shared.stats_mu);
      CaptureStats& s = c.shared.stats;
      ++s.grabs;
      s.grab_us += micros(w - t0 + fingerprinting);
      ++s.encodes;
      s.convert_us += micros(conv);
      s.encode_us += micros(call - conv);
      s.src_width = static_cast<std::uint32_t>(pic.width);
      s.src_height = static_cast<std::uint32_t>(pic.height);
      if (s.encoder != c.encoder.name()) s.encoder = std::string(c.encoder.name());
      if (!out->has_value()) {
        ++s.encoder_skipped;
      } else {
        const VideoFrame& vf = **out;
        ++s.frames;
        s.bytes += bytes;
        if (vf.key) ++s.keyframes;
        s.width = vf.width;
        s.height = vf.height;
      }
    }
    if (next + period < Clock::now()) next = Clock::now();
    prev_fp = fp;
  }
}

}  // namespace

bool key_frame_wanted(std::optional<Clock::time_point> last_key, Clock::time_point now,
                      std::chrono::milliseconds interval, bool requested) {
  if (!last_key) return true;
  const Clock::duration since = now - *last_key;
  return (interval.count() != 0 && since >= interval) ||
         (requested && since >= std::chrono::milliseconds(500));
}

Result<CaptureStart> start_capture(const CaptureConfig& config, BackendOpener open) {
  const auto layers = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(config.layers, 1, 4));
  auto encoder = new_encoder(config.fps, config.kbps, config.max_width, layers, config.codec);
  if (!encoder) return encoder.error();
  auto [frames, received] = vq::aio::make_channel<EncodedFrame>(1, vq::aio::Overflow::drop_oldest);
  auto shared = std::make_shared<PipelineShared>();
  shared->codec_auto = config.codec_auto ? 1 : 0;
  shared->inflight_limit = config.inflight_limit;

  std::promise<std::optional<Error>> report;
  std::future<std::optional<Error>> reported = report.get_future();
  std::thread thread;
  try {
    thread = std::thread([cfg = config, enc = std::move(*encoder), shared, channel = frames,
                          open = std::move(open), report = std::move(report)]() mutable {
      pthread_setname_np(pthread_self(), "vq-capture");
      auto backend = open(cfg.display);
      if (!backend) {
        report.set_value(backend.error());
        channel.reset();
        return;
      }
      report.set_value(std::nullopt);
      try {
        capture_loop(LoopContext{cfg, **backend, enc, *shared, channel});
      } catch (const std::exception& e) {
        spdlog::warn("采集出错停了 {}：{}", cfg.display, e.what());
      }
      channel.reset();
    });
  } catch (const std::system_error& e) {
    return Error::msg(e.what());
  }
  std::optional<Error> failed;
  try {
    failed = reported.get();
  } catch (const std::future_error&) {
    thread.detach();
    return Error::msg("采集线程没起来");
  }
  if (failed) {
    thread.detach();
    return *failed;
  }
  return CaptureStart{CaptureHandle(std::move(shared), std::move(thread)), std::move(received)};
}

Result<CaptureStart> start_default_capture(const std::string& display, BackendOpener open) {
  CaptureConfig cfg;
  cfg.display = display;
  cfg.fps = 15;
  cfg.kbps = 2000;
  cfg.max_width = 1920;
  cfg.keyframe_interval_ms = 5000;
  cfg.inflight_limit = 0;
  cfg.layers = 3;
  cfg.codec_auto = true;
  cfg.codec = Codec::h264;
  return start_capture(cfg, std::move(open));
}

void ack_frames(CaptureHandle& handle, std::uint64_t n) {
  PipelineShared& s = handle.shared();
  std::lock_guard lk(s.inflight_mu);
  while (!s.inflight.empty() && s.inflight.front().seq <= n) s.inflight.pop_front();
}

void request_capture_keyframe(CaptureHandle& handle) { handle.shared().key_request = 1; }

void set_codec_auto(CaptureHandle& handle, bool on) { handle.shared().codec_auto = on ? 1 : 0; }

CaptureStats capture_stats(CaptureHandle& handle) {
  PipelineShared& s = handle.shared();
  CaptureStats out;
  {
    std::lock_guard lk(s.stats_mu);
    out = s.stats;
  }
  std::lock_guard lk(s.inflight_mu);
  out.inflight = static_cast<std::uint32_t>(s.inflight.size());
  return out;
}

std::optional<std::string> pipeline_stats(CaptureHandle* handle) {
  if (handle == nullptr) return std::nullopt;
  return capture_stats(*handle).backend;
}

void stop_capture(CaptureHandle& handle) {
  handle.shared().stop = 1;
  if (handle.thread().joinable()) handle.thread().join();
}

}  // namespace vq::desktop
