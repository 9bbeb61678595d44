// Camera choice, the capture loop (pace, gate, keyframes, stall detection, conversion, scaling,
// encoding) and the opening of a camera on its thread `vq-camera`.
#include "vq-desktop/camera/mod.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/camera/fake.hpp"
#include "vq-desktop/camera/v4l2.hpp"
#include "vq-desktop/pipeline.hpp"
#include "vq-desktop/scale.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/text.hpp"

namespace vq::desktop {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t duration_micros(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Fills `out` with I420 whatever the camera delivers. The YUYV and UYVY cases differ just in the
// flag for byte order; nv12 has both planes in one buffer, while nv12_planes brings a separate UV
// pointer and stride and a range flag.
Result<void> convert_frame(const CameraFrame& f, MjpegConverter& mjpeg, I420Frame& out) {
  switch (f.layout) {
    case CameraLayout::yuyv:
      return yuyv_to_i420(f.data, f.stride, f.width, f.height, false, out);
    case CameraLayout::uyvy:
      return yuyv_to_i420(f.data, f.stride, f.width, f.height, true, out);
    case CameraLayout::nv12:
      return nv12_buffer_to_i420(f.data, f.stride, f.width, f.height, out);
    case CameraLayout::i420:
      return i420_to_i420(f.data, f.stride, f.width, f.height, out);
    case CameraLayout::mjpeg:
      return mjpeg.mjpeg_to_i420(f.data, out);
    case CameraLayout::nv12_planes:
      return nv12_to_i420(f.data, f.stride, f.uv, f.uv_stride, f.width, f.height, f.full_range,
                          out);
  }
  return Error::msg("未知的画面格式");
}

// The converted picture scaled to the loop's target; the scaler pair is kept while the sizes
// stay.
struct Scaling {
  std::optional<Scaler> luma;
  std::optional<Scaler> chroma;
  std::uint32_t built[4] = {0, 0, 0, 0};
  I420Frame scaled;

  // Returns a reference to `full` itself when no scaling is needed, otherwise to `scaled`. Either
  // way the picture lasts only until the next frame is converted or scaled, so it must be encoded
  // before that.
  const I420Frame& apply(I420Frame& full, FrameSize target) {
    if (target.width == full.width && target.height == full.height) return full;
    const std::uint32_t key[4] = {full.width, full.height, target.width, target.height};
    // All four sizes are compared, because a camera may change its picture size while the target
    // stays. Going from 1920x1080 to 1280x720, luma uses those sizes and chroma 960x540 to
    // 640x360; U and V share the one chroma scaler.
    if (!luma || !std::equal(std::begin(key), std::end(key), std::begin(built))) {
      luma = new_scaler(full.width, full.height, target.width, target.height);
      chroma = new_scaler(full.width / 2, full.height / 2, target.width / 2, target.height / 2);
      std::copy(std::begin(key), std::end(key), std::begin(built));
    }
    scaled.resize(target.width, target.height);
    auto src = full.planes();
    auto dst = scaled.planes();
    scale_plane(*luma, src.y.data(), full.width, dst.y.data());
    scale_plane(*chroma, src.u.data(), full.width / 2, dst.u.data());
    scale_plane(*chroma, src.v.data(), full.width / 2, dst.v.data());
    return scaled;
  }
};

// Linux allows 15 characters plus the terminator; a longer name is rejected and the thread keeps
// its old one. The result is not checked, as the name only helps diagnosis.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// Accepts decimal digits with at most one leading plus: "+1" is 1, while "", "+" and "1a" give
// nothing.
std::optional<std::uint64_t> parse_camera_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161 the digit
    // 5 still fits and gives the 64-bit maximum; the digit 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Joins the message and its chain of causes, outermost first, with ": " between them.
std::string camera_error_text(const Error& e) {
  std::string out = e.message();
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

// Resolves the request in a fixed order: the words, then a list index, then an exact id, then an
// exact name. "back" means the second camera, or the first if there is just one.
Result<CameraInfo> choose_camera(std::span<const CameraInfo> devices, std::string_view request) {
  const std::string_view want = vq::trim_white(request);
  if (devices.empty()) return Error::msg("这台设备没有摄像头");
  if (want.empty() || want == "front" || want == "default") return devices[0];
  if (want == "back") return devices.size() >= 2 ? devices[1] : devices[0];
  const auto n = parse_camera_number(want);
  if (n && *n < devices.size()) return devices[*n];
  // Ids and names are tried only if the text is not a number. With two cameras "5" is an error
  // even if one is named "5"; digits too large for 64 bits do count as text.
  if (!n) {
    for (const CameraInfo& d : devices) {
      if (d.id == want) return d;
    }
    for (const CameraInfo& d : devices) {
      if (d.name == want) return d;
    }
  }
  std::string have;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i != 0) have += "、";
    have += fmt::format("{}：{}（{}）", i, devices[i].name, devices[i].id);
  }
  return Error::msg(fmt::format("没有摄像头 {}（有：{}）", want, have));
}

Result<H264Encoder> new_camera_encoder(bool bgra, std::uint32_t fps, std::uint32_t kbps,
                                       std::uint8_t layers) {
  if (bgra) return Error::msg("这个平台上摄像头不出 BGRA");
  H264Params p;
  p.fps = static_cast<float>(std::clamp<std::uint32_t>(fps, 1, 60));
  // The clamp comes before the multiplication: 100000 kbps becomes 100000000 bit/s, which fits the
  // signed 32-bit field, whereas an unlimited value might not.
  p.bitrate = static_cast<std::int32_t>(std::clamp<std::uint32_t>(kbps, 50, 100000) * 1000);
  p.layers = layers;
  p.camera = 1;
  return create_h264_encoder(p);
}

// Describes the picture to the encoder without copying: Y, U and V lie back to back in `buf` with
// no row padding. The quarter-size chroma relies on even sides; 1280x720 gives 921600 bytes of Y
// and 230400 each of U and V.
EncodeResult encode_i420(H264Encoder& encoder, const I420Frame& picture, bool keyframe,
                         std::uint64_t timestamp_ms) {
  const std::size_t ys = std::size_t{picture.width} * picture.height, cs = ys / 4;
  I420Picture p;
  p.y = picture.buf.data();
  p.y_len = ys;
  p.u = p.y + ys;
  p.u_len = cs;
  p.v = p.u + cs;
  p.v_len = cs;
  p.width = picture.width;
  p.height = picture.height;
  p.y_stride = picture.width;
  p.c_stride = picture.width / 2;
  return h264_encode_frame(encoder, p, keyframe, timestamp_ms);
}

FrameSize camera_scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  // The factor as a fraction p / q, so that the floors are exact: a limit of 1002 on a width of
  // 1920 gives 1002, never 1001.999….
  std::uint64_t p = 1, q = 1;
  auto consider = [&](std::uint64_t np, std::uint64_t nq) {
    // Compares np / nq with p / q by cross multiplication and keeps the smaller. Starting from 1 /
    // 1, the factor can only shrink the picture.
    if (np * q < p * nq) p = np, q = nq;
  };
  if (max_width != 0 && width > max_width) consider(max_width, width);
  // The 3840x2160 box is turned for upright pictures, so a 2160x3840 one passes unscaled.
  if (width >= height) {
    consider(3840, width);
    consider(2160, height);
  } else {
    consider(2160, width);
    consider(3840, height);
  }
  if (p >= q) return {width, height};
  auto side = [&](std::uint64_t v) {
    // Floors, then clears the lowest bit, because chroma needs even sides. For 1920x1080 and a
    // limit of 1002 the height is 563.625, floored to 563 and made 562.
    auto s = static_cast<std::uint32_t>(v * p / q) & ~1u;
    return std::max<std::uint32_t>(s, 2);
  };
  return {side(width), side(height)};
}

// Runs until `stop` is set, which ends it without an error, or until capture, conversion or
// encoding fails. `stop` is looked at once per pass, so whoever joins the thread waits for the
// pass in progress.
Result<void> run_camera_encoder(const CameraRunSettings& settings, CameraSourcePtr source,
                                H264Encoder encoder, std::shared_ptr<CameraShared> shared,
                                CameraGate gate, CameraSink sink) {
  // The spacing is 90 % of the frame time, to tolerate jitter. At 30 fps it is 30 ms: frames
  // arriving every 33 ms all pass, while a 60 fps camera loses every other one, since 16.7 ms is
  // too soon and 33.3 ms is enough.
  const auto pace = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(0.9 / std::max<std::uint32_t>(settings.fps, 1)));
  const std::chrono::milliseconds interval(settings.keyframe_ms);
  constexpr auto kStall = std::chrono::seconds(5);
  constexpr auto kPoll = std::chrono::milliseconds(200);

  I420Frame full;
  Scaling scaling;
  MjpegConverter mjpeg;
  const Clock::time_point start = Clock::now();
  Clock::time_point stall = start;
  std::optional<Clock::time_point> last_encoded, last_key;
  std::uint64_t seq = 0;
  CameraShared& sh = *shared;

  while (!sh.stop.load()) {
    const Orientation orient = source->orientation();
    // Read before the wait, so an empty result is judged by the state the wait began in.
    const std::optional<std::string> paused = source->pause_reason();
    auto got = source->next_frame(kPoll);
    if (!got) return got.error();
    if (!got->has_value()) {
      if (paused) {
        {
          std::lock_guard lk(sh.stats_mu);
          if (sh.stats.paused != paused) {
            spdlog::info("摄像头被系统暂停了：{}", *paused);
            sh.stats.paused = paused;
          }
        }
        // A pause keeps restarting the stall clock, so the five seconds run only while the camera
        // is supposed to deliver.
        stall = Clock::now();
      } else if (Clock::now() - stall > kStall) {
        return Error::msg(
            fmt::format("摄像头 {} 秒没出画面（拔掉了？被别的程序拿走了？）", kStall.count()));
      }
      continue;
    }
    const CameraFrame& frame = **got;
    const Clock::time_point received = Clock::now();
    // Set for each frame received, before the pace and gate checks; dropping frames on purpose
    // must not look like a dead camera.
    stall = received;
    {
      std::lock_guard lk(sh.stats_mu);
      ++sh.stats.captured;
      sh.stats.rotation = orient.rotation;
      sh.stats.mirror = orient.mirror;
      if (sh.stats.paused) {
        sh.stats.paused.reset();
        spdlog::info("摄像头接着拍了");
      }
    }
    // Measured from the last frame that produced output, so a frame the encoder skipped does not
    // hold back the next. The gate is asked only about frames that pass this check.
    if (last_encoded && received - *last_encoded < pace) {
      std::lock_guard lk(sh.stats_mu);
      ++sh.stats.paced;
      continue;
    }
    if (!gate()) {
      std::lock_guard lk(sh.stats_mu);
      ++sh.stats.gated;
      continue;
    }
    const bool key = key_frame_wanted(last_key, received, interval, sh.keyframe_wanted.load());
    // Cleared before encoding: a request that arrives during the encode stays set for the next
    // frame, and one that lands just before the clear is served by this frame.
    if (key) sh.keyframe_wanted.store(false);

    // Milliseconds since the loop began, taken from the arrival time on the steady clock, so
    // neither conversion time nor a change of the wall clock shifts it.
    const auto ts = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(received - start).count());
    const Clock::time_point t0 = Clock::now();
    if (auto c = convert_frame(frame, mjpeg, full); !c) return c.error();
    const FrameSize target = camera_scaled_size(full.width, full.height, settings.max_width);
    const I420Frame& picture = scaling.apply(full, target);
    const Clock::time_point t1 = Clock::now();
    EncodeResult out = encode_i420(encoder, picture, key, ts);
    if (!out) return out.error();
    const Clock::time_point t2 = Clock::now();
    {
      std::lock_guard lk(sh.stats_mu);
      sh.stats.convert_us += duration_micros(t1 - t0);
      // Encoding time is the total less the conversion time, so the two sums add up to the whole.
      // The comparison keeps the unsigned subtraction from wrapping.
      const std::uint64_t all = duration_micros(t2 - t0), conv = duration_micros(t1 - t0);
      sh.stats.encode_us += all > conv ? all - conv : 0;
      if (sh.stats.encoder != "openh264") sh.stats.encoder = "openh264";
    }
    if (!out->has_value()) {
      std::lock_guard lk(sh.stats_mu);
      ++sh.stats.encoder_skipped;
      // The request was already cleared above, so a skipped key frame has to be asked for again.
      // Before the first key frame `last_key` is still empty, and the next frame is judged with
      // that same state.
      if (key && last_key) sh.keyframe_wanted.store(true);
      continue;
    }
    VideoFrame& v = **out;
    last_encoded = received;
    // Follows what the encoder produced, not what was asked for, so a key frame it made by itself
    // also restarts the interval.
    if (v.key) last_key = received;
    {
      std::lock_guard lk(sh.stats_mu);
      sh.stats.bytes += v.payload.size();
      ++sh.stats.encoded;
      if (v.key) ++sh.stats.keyframes;
      sh.stats.width = v.width;
      sh.stats.height = v.height;
      sh.stats.src_width = frame.width;
      sh.stats.src_height = frame.height;
    }
    EncodedFrame e;
    // The payload is moved out here, so its size had to be counted above.
    e.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(v.payload));
    e.capture_us = frame.captured_us;
    // Numbers only frames handed to the sink, starting at 1; paced, gated and skipped frames leave
    // no gaps.
    e.seq = ++seq;
    e.width = v.width;
    e.height = v.height;
    const std::uint64_t now_us = unix_time_us();
    // Covers the time from capture to this point, waiting and conversion included, not just the
    // encoder. It is 0 if the wall clock is unavailable or behind the capture time, and is capped
    // at the 32-bit limit, about 71 minutes.
    const std::uint64_t took =
        now_us == 0 || now_us < frame.captured_us ? 0 : now_us - frame.captured_us;
    e.encode_us = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(took, std::numeric_limits<std::uint32_t>::max()));
    e.layer_id = v.layer_id;
    e.layers = v.layers;
    e.codec = Codec::h264;
    e.key = v.key ? 1 : 0;
    // Called on the capture thread with no lock held, so the sink may read the statistics, but
    // time spent in it delays the next frame.
    sink(std::move(e));
  }
  return {};
}

// ---- the handle ---------------------------------------------------------------------------

CameraHandle::CameraHandle(CameraInfo info, std::shared_ptr<CameraShared> shared,
                           std::thread thread)
    : info_(std::move(info)), shared_(std::move(shared)), thread_(std::move(thread)) {}

// The camera held so far must be stopped and joined first, because assigning to a joinable
// std::thread terminates the process. The null check covers a handle that was moved from.
CameraHandle& CameraHandle::operator=(CameraHandle&& o) noexcept {
  if (this != &o) {
    if (shared_) shared_->stop.store(true);
    if (thread_.joinable()) thread_.join();
    info_ = std::move(o.info_);
    shared_ = std::move(o.shared_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

// Blocks until the capture thread has finished. It must not run on that thread, for example from
// the sink, since a thread cannot join itself.
CameraHandle::~CameraHandle() {
  if (shared_) shared_->stop.store(true);
  if (thread_.joinable()) thread_.join();
}

// Returns a copy made under the lock, so the fields belong together even while the loop is
// counting.
CameraStats camera_stats(CameraHandle& handle) {
  std::lock_guard lk(handle.shared().stats_mu);
  return handle.shared().stats;
}
bool camera_running(CameraHandle& handle) { return handle.shared().running.load(); }
void request_keyframe(CameraHandle& handle) { handle.shared().keyframe_wanted.store(true); }
// Only raises the flag and returns at once; the thread may still deliver a frame, and
// camera_running() turns false when it has ended.
void stop_camera(CameraHandle& handle) { handle.shared().stop.store(true); }

// ---- opening ------------------------------------------------------------------------------

FrameSize encode_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  const double w = width, h = height, m = max_width;
  const double a = max_width != 0 && width > max_width ? m / w : 1.0;
  const double lw = width >= height ? 3840 : 2160, lh = width >= height ? 2160 : 3840;
  const double s = std::min({a, lw / w, lh / h});
  auto side = [](double v) {
    auto n = static_cast<std::uint32_t>(std::round(v)) & ~1u;
    return std::max<std::uint32_t>(n, 2);
  };
  if (s >= 1) return {side(w), side(h)};
  return {side(w * s), side(h * s)};
}

// Zero means the default, 1280 wide or 30 fps. Other widths are held to 64 to 3840 and rates to at
// most 60.
CameraLimits camera_limits(const CameraConfig& config) {
  return {config.max_width == 0 ? 1280 : std::clamp<std::uint32_t>(config.max_width, 64, 3840),
          config.fps == 0 ? 30 : std::min<std::uint32_t>(config.fps, 60)};
}

CameraRates camera_rates(const CameraConfig& config, const CameraDescription& d) {
  const CameraLimits limits = camera_limits(config);
  CameraRates r;
  r.fps = d.fps == 0 ? 1 : std::min(d.fps, limits.fps);
  const FrameSize size = encode_size(d.width, d.height, limits.max_width);
  // A configured bitrate is taken as it is; otherwise it follows pixels per second. 1280x720 at 30
  // gives 921600 * 30 / 12000 = 2304 kbps, 1920x1080 at 30 would give 5184 and is held to 3000,
  // and small pictures get at least 300.
  r.kbps = config.kbps != 0
               ? config.kbps
               : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                     std::uint64_t{size.width} * size.height * r.fps / 12000, 300, 3000));
  // Limited to 1 to 4 before the cast, so a large setting cannot be cut to an arbitrary 8-bit
  // value.
  r.layers =
      static_cast<std::uint8_t>(config.layers == 0 ? 1 : std::min<std::uint32_t>(config.layers, 4));
  return r;
}

Result<std::vector<CameraInfo>> list_cameras(V4l2System& system) {
  // When a count is set, even zero, the test cameras replace the real ones and the system is not
  // asked. open_camera() recognises them by the "fake:" prefix given here.
  if (const auto n = fake_camera_count()) {
    std::vector<CameraInfo> out;
    for (std::uint32_t i = 0; i < *n; ++i) {
      out.push_back({fmt::format("fake:{}", i), fmt::format("测试画面 {}", i + 1)});
    }
    return out;
  }
  return list_v4l2_cameras(system);
}

Result<std::vector<CameraInfo>> list_cameras() {
  auto system = linux_v4l2_system();
  return list_cameras(*system);
}

// Choosing, opening and creating the encoder happen on the caller's thread, so those failures are
// returned directly. Later ones appear only in the statistics, together with `running` turning
// false.
Result<CameraHandle> open_camera(V4l2System& system, const CameraConfig& config, CameraGate gate,
                                 CameraSink sink) {
  auto devices = list_cameras(system);
  if (!devices) return devices.error();
  auto chosen = choose_camera(*devices, config.device);
  if (!chosen) return chosen.error();
  const CameraLimits limits = camera_limits(config);
  const std::uint32_t W = limits.max_width, F = limits.fps;

  CameraSourcePtr source;
  if (chosen->id.size() >= 5 && chosen->id.starts_with("fake:")) {
    source = open_fake_camera(*chosen, W, F);
  } else {
    auto opened = open_v4l2_camera(system, *chosen, W, F);
    if (!opened) return opened.error();
    source = std::move(*opened);
  }
  const CameraDescription d = source->describe();
  const CameraRates rates = camera_rates(config, d);
  const std::uint32_t fps = rates.fps, kbps = rates.kbps;
  const bool bgra = d.format == "bgra";
  auto encoder = new_camera_encoder(bgra, fps, kbps, rates.layers);
  if (!encoder) return encoder.error();
  const Orientation orient = source->orientation();

  auto shared = std::make_shared<CameraShared>();
  // Set before the thread exists, so a caller asking right after opening does not read false. The
  // statistics below need no lock for the same reason.
  shared->running.store(true);
  {
    CameraStats& s = shared->stats;
    s.backend = d.backend;
    s.id = d.id;
    s.name = d.name;
    s.format = d.format;
    s.encoder = "openh264";
    s.src_width = d.width;
    s.src_height = d.height;
    s.cam_fps = d.fps;
    s.fps = fps;
    s.kbps = kbps;
    s.rotation = orient.rotation;
    s.mirror = orient.mirror;
  }
  const CameraRunSettings settings{W, fps, config.keyframe_ms};
  std::thread thread;
  try {
    // `shared` is copied because the handle needs it too; source, encoder and callbacks move to
    // the thread. The lambda is mutable so that they can be moved on into the loop.
    thread = std::thread([settings, source = std::move(source), enc = std::move(*encoder), shared,
                          gate = std::move(gate), sink = std::move(sink), fps, kbps]() mutable {
      name_thread("vq-camera");
      std::string name;
      {
        std::lock_guard lk(shared->stats_mu);
        name = shared->stats.name;
      }
      spdlog::info("摄像头 {} 开始采：{}，{} 帧/秒，{} kbps", name, "openh264", fps, kbps);
      Result<void> ended;
      try {
        ended = run_camera_encoder(settings, std::move(source), std::move(enc), shared,
                                   std::move(gate), std::move(sink));
      } catch (const std::exception& e) {
        // A fault in the loop (memory, a callback) ends this camera, not the process.
        ended = Error::msg(e.what());
      }
      if (!ended) {
        const std::string text = camera_error_text(ended.error());
        spdlog::warn("摄像头 {} 出错停了：{}", name, text);
        std::lock_guard lk(shared->stats_mu);
        shared->stats.error = text;
      } else {
        spdlog::info("摄像头 {} 停了", name);
      }
      // Comes after the error text is stored, so whoever sees `running` false can already read
      // why.
      shared->running.store(false);
    });
  } catch (const std::system_error& e) {
    return Error::os(e.code(), e.code().message());
  }
  return CameraHandle(CameraInfo{d.id, d.name}, std::move(shared), std::move(thread));
}

// The system object is destroyed on return while the capture thread goes on, so a source must not
// depend on it after opening.
Result<CameraHandle> open_camera(const CameraConfig& config, CameraGate gate, CameraSink sink) {
  auto system = linux_v4l2_system();
  return open_camera(*system, config, std::move(gate), std::move(sink));
}

}  // namespace vq::desktop
