// The V4L2 camera back end over the narrow node interface: capture-node listing on
// `vq-camera-list`, mode choice, format set-up, mmap streaming on the worker `vq-camera-v4l2`
// and the newest-frame slot that the camera thread takes pictures from.
#include "vq-desktop/camera/v4l2.hpp"

#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/wire.hpp"
#include "vq-net/text.hpp"

namespace vq::desktop {
namespace {

// Lists V4L2 capture nodes and streams from one of them. Opening starts a worker that opens the
// node, reads its modes, picks and sets one, maps the buffers and starts streaming; only then does
// it publish the negotiated format that the opener waits for. After that the worker copies each
// good buffer into a one-picture slot, which the camera thread empties in next_frame. Both sides
// share one state block under a mutex, with a condition variable towards the reader and an eventfd
// towards the worker. Errors take the same route back, and closing means signalling stop and then
// joining.
constexpr std::uint32_t kMaxSide = 8192;
// A node that never ends its lists must not hold the worker: far beyond any real device.
constexpr std::uint32_t kMaxFormats = 64;
constexpr std::uint32_t kMaxSizes = 256;
constexpr std::uint32_t kMaxIntervals = 64;
// Needed on top of the three limits above, which together would still allow 64 * 256 * 64 =
// 1048576 modes.
constexpr std::size_t kMaxModes = 4096;
// How many buffers are asked for; the driver may grant another number, and kMaxBuffers bounds how
// many of those are used.
constexpr std::uint32_t kBuffers = 4;
constexpr std::uint32_t kMaxBuffers = 32;
constexpr auto kOpenLimit = std::chrono::seconds(4);

std::string sys_text(int err) { return std::system_category().message(err); }

Error sys_error(int err) { return Error::os(err, sys_text(err)); }

// Keeps the errno value in the error and puts the failed step in front of the system's text.
Error step_error(std::string_view what, int err) {
  return Error::os(err, fmt::format("{}：{}", what, sys_text(err)));
}

// The inverse of camera_format_of; a format added to one has to be added to the other.
std::uint32_t fourcc_of(CameraFormat f) {
  switch (f) {
    case CameraFormat::nv12:
      return V4L2_PIX_FMT_NV12;
    case CameraFormat::yuyv:
      return V4L2_PIX_FMT_YUYV;
    case CameraFormat::uyvy:
      return V4L2_PIX_FMT_UYVY;
    case CameraFormat::i420:
      return V4L2_PIX_FMT_YUV420;
    case CameraFormat::mjpeg:
      return V4L2_PIX_FMT_MJPEG;
  }
  return 0;
}

// Bytes per row without padding, for drivers that report none. For the planar formats this is the
// Y row; Motion-JPEG has no rows, hence 0.
std::uint32_t default_stride(CameraFormat f, std::uint32_t width) {
  switch (f) {
    case CameraFormat::yuyv:
    case CameraFormat::uyvy:
      return width * 2;
    case CameraFormat::nv12:
    case CameraFormat::i420:
      return width;
    case CameraFormat::mjpeg:
      return 0;
  }
  return 0;
}

bool side_ok(std::uint32_t w, std::uint32_t h) {
  return w >= 2 && h >= 2 && w <= kMaxSide && h <= kMaxSide;
}

std::string card_name(const v4l2_capability& cap) {
  const auto* p = reinterpret_cast<const char*>(cap.card);
  // The field has a fixed size and might lack a terminator, so the length is bounded by the field
  // itself.
  const std::string card(p, strnlen(p, sizeof cap.card));
  if (card.empty() || !vq::valid_utf8(card)) return "摄像头";
  return card;
}

// Linux takes at most 15 characters here and refuses longer names; the result is ignored, so a
// longer name would silently not apply.
void name_camera_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---- the opened camera --------------------------------------------------------------------

struct SlotFrame {
  // A copy of the driver's buffer, so that the buffer can be queued again before the picture is
  // used.
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint64_t captured_us = 0;
};

// mu guards frame, error, format and stop. wake is set before the worker starts and not changed
// afterwards, so it is read without the lock. Worker and camera each hold a shared_ptr, and the
// last one to let go closes the eventfd.
struct V4l2CameraShared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SlotFrame> frame;
  std::optional<std::string> error;
  std::optional<V4l2Negotiated> format;
  bool stop = false;
  int wake = -1;  // eventfd: ends the worker's poll

  ~V4l2CameraShared() {
    if (wake >= 0) ::close(wake);
  }
  void signal_stop() {
    {
      // stop is set before the eventfd is written, so that the worker finds it true when the write
      // ends its wait.
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
  }
};

struct Mapped {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// Streams from the node until `stop`, the node's end or an error; the buffers are unmapped and
// the node closed on every path.
class Streamer {
 public:
  // Holds references only: the node and the shared state must outlive the streamer.
  Streamer(V4l2Node& node, V4l2CameraShared& shared) : node_(node), shared_(shared) {}
  ~Streamer() {
    // Streaming is stopped before the buffers are unmapped. After a start() that failed half-way,
    // streaming_ is false and maps_ holds just the buffers mapped so far, so the same destructor
    // cleans up.
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      node_.ioctl(VIDIOC_STREAMOFF, &type);
    }
    for (const Mapped& m : maps_) node_.unmap(m.data, m.length);
  }

  // Follows the order V4L2 needs: request buffers, query and map each, queue them all, then switch
  // the stream on.
  Result<void> start() {
    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (int e = node_.ioctl(VIDIOC_REQBUFS, &req); e != 0) return step_error("取缓冲失败", e);
    // The driver may grant fewer buffers than requested; a grant of none is reported as out of
    // memory.
    if (req.count == 0) return step_error("取缓冲失败", ENOMEM);
    const std::uint32_t count = std::min(req.count, kMaxBuffers);
    for (std::uint32_t i = 0; i < count; ++i) {
      v4l2_buffer b{};
      b.index = i;
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (int e = node_.ioctl(VIDIOC_QUERYBUF, &b); e != 0) return step_error("取缓冲失败", e);
      auto m = node_.map(b.length, b.m.offset);
      if (!m) return Error::msg(fmt::format("取缓冲失败：{}", m.error().message()));
      maps_.push_back({*m, b.length});
    }
    // All buffers are queued before the stream starts, so the driver has somewhere to put the
    // first pictures.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (auto q = queue(i); !q) return q;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int e = node_.ioctl(VIDIOC_STREAMON, &type); e != 0) return step_error("取帧失败", e);
    streaming_ = true;
    return {};
  }

  Result<void> run(const V4l2Negotiated& fmt) {
    for (;;) {
      {
        std::lock_guard lk(shared_.mu);
        if (shared_.stop) return {};
      }
      auto ready = node_.wait(shared_.wake);
      if (!ready) return Error::msg(fmt::format("取帧失败：{}", ready.error().message()));
      // Goes back to the top of the loop, where stop is read under the lock.
      if (*ready == V4l2Node::Ready::woken) continue;
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      const int e = node_.ioctl(VIDIOC_DQBUF, &b);
      // Reported readable but nothing to take: just wait again. The same errno after any other
      // kind of wake-up falls through to the device-lost error below.
      if (e == EAGAIN && *ready == V4l2Node::Ready::readable) continue;
      if (e == ENODEV || e == EAGAIN) {
        // An error condition with nothing to take: the device went away.
        return Error::msg("摄像头出错了（拔掉了？被别的程序拿走了？）");
      }
      // V4L2 answers EPIPE once the last buffer has already been taken.
      if (e == EPIPE) return Error::msg("摄像头的画面结束了");
      if (e != 0) return step_error("取帧失败", e);
      // The index comes from the driver and selects a mapping, so it is checked before use.
      if (b.index >= maps_.size()) {
        return Error::msg(fmt::format("取帧失败：缓冲 {} 不是摄像头给的", b.index));
      }
      if (b.flags & V4L2_BUF_FLAG_LAST) return Error::msg("摄像头的画面结束了");
      const Mapped& m = maps_[b.index];
      // Never reads past the mapping, whatever size the driver reports.
      const std::size_t used = std::min<std::size_t>(b.bytesused, m.length);
      std::optional<SlotFrame> copy;
      // A buffer flagged as damaged or left empty is not published, but it still goes back to the
      // driver below; otherwise the driver would run out of buffers.
      if ((b.flags & V4L2_BUF_FLAG_ERROR) == 0 && used > 0) {
        copy.emplace();
        copy->captured_us = unix_time_us();
        copy->data.assign(m.data, m.data + used);
        copy->width = fmt.width;
        copy->height = fmt.height;
        copy->stride = fmt.stride;
      }
      // Queued only after the copy, since the driver may overwrite the buffer from this moment on.
      if (auto q = queue(b.index); !q) return q;
      if (!copy) continue;
      {
        std::lock_guard lk(shared_.mu);
        if (shared_.stop) return {};
        // Replaces a picture that nobody has taken yet, so a slow reader gets the newest one and
        // no backlog builds up.
        shared_.frame = std::move(copy);
      }
      shared_.cv.notify_all();
    }
  }

 private:
  Result<void> queue(std::uint32_t index) {
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (int e = node_.ioctl(VIDIOC_QBUF, &b); e != 0) return step_error("取帧失败", e);
    return {};
  }

  V4l2Node& node_;
  V4l2CameraShared& shared_;
  std::vector<Mapped> maps_;
  bool streaming_ = false;
};

// The id is a copy, but the system is a reference and has to outlive the worker, which goes on
// running after open_v4l2_camera has returned.
struct WorkerArgs {
  V4l2System& system;
  std::string id;
  std::uint32_t max_width;
  std::uint32_t fps;
};

// Runs the camera's whole life on the worker thread. An error return ends up in shared.error,
// either for the opener or for a later next_frame; a normal return means stop was requested.
Result<void> capture_worker(const WorkerArgs& a, V4l2CameraShared& shared) {
  auto opened = a.system.open(a.id);
  if (!opened) {
    return Error::msg(fmt::format("开不了摄像头（{}）：{}", a.id, opened.error().message()));
  }
  V4l2Node& node = **opened;
  const std::vector<MfMode> modes = read_modes(node);
  const auto pick = choose_mode(modes, a.max_width, a.fps);
  if (!pick) return Error::msg("摄像头没有能用的格式");
  auto set = set_mode(node, modes[*pick], a.fps);
  if (!set) return set.error();
  const V4l2Negotiated n = *set;
  spdlog::debug("摄像头挑了 {} {}×{}@{}，一行 {} 字节（要的是长边 ≤ {}、≤ {} 帧）",
                camera_format_text(n.format), n.width, n.height, n.fps, n.stride, a.max_width,
                a.fps);
  // Declared after the opened node, so it is destroyed first and can still stop the stream and
  // unmap through that node.
  Streamer streamer(node, shared);
  if (auto s = streamer.start(); !s) return s;
  {
    std::lock_guard lk(shared.mu);
    // Published after start() has succeeded, because the opener takes a present format as proof
    // that the camera is streaming.
    shared.format = n;
  }
  shared.cv.notify_all();
  return streamer.run(n);
}

class V4l2Camera final : public CameraSource {
 public:
  V4l2Camera(const CameraInfo& device, std::shared_ptr<V4l2CameraShared> shared, std::thread worker,
             V4l2Negotiated fmt)
      : id_(device.id),
        name_(device.name),
        shared_(std::move(shared)),
        worker_(std::move(worker)),
        fmt_(fmt) {}

  ~V4l2Camera() override {
    // The worker may be waiting in the node, so it is woken first. The join is required:
    // destroying a joinable std::thread ends the process.
    shared_->signal_stop();
    if (worker_.joinable()) worker_.join();
    spdlog::debug("摄像头 {} 关了", name_);
  }

  Result<std::optional<CameraFrame>> next_frame(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(shared_->mu);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The picture is looked at before the error, so one delivered just before a failure is still
      // handed out.
      if (shared_->frame) break;
      if (shared_->error) {
        Error e = Error::msg(std::move(*shared_->error));
        // An error is reported once; after the worker has ended, later calls run into their
        // timeout and return no frame.
        shared_->error.reset();
        return e;
      }
      // Checked after the slot, so a zero timeout still takes a picture that is ready.
      if (std::chrono::steady_clock::now() >= deadline) return std::optional<CameraFrame>();
      shared_->cv.wait_until(lk, deadline);
    }
    current_ = std::move(shared_->frame);
    // Moving from an optional leaves it engaged, so without the reset the next call would take an
    // emptied picture.
    shared_->frame.reset();
    // From here on only current_ is used, which belongs to the calling thread, so the worker can
    // already store the next picture. As a member it keeps the bytes alive after the return, until
    // another picture replaces it.
    lk.unlock();
    CameraFrame f;
    switch (fmt_.format) {
      case CameraFormat::nv12:
        f.layout = CameraLayout::nv12;
        break;
      case CameraFormat::yuyv:
        f.layout = CameraLayout::yuyv;
        break;
      case CameraFormat::uyvy:
        f.layout = CameraLayout::uyvy;
        break;
      case CameraFormat::i420:
        f.layout = CameraLayout::i420;
        break;
      case CameraFormat::mjpeg:
        f.layout = CameraLayout::mjpeg;
        break;
    }
    f.data = current_->data;
    f.stride = fmt_.format == CameraFormat::mjpeg ? 0 : current_->stride;
    f.width = current_->width;
    f.height = current_->height;
    f.captured_us = current_->captured_us;
    return std::optional<CameraFrame>(f);
  }

  CameraDescription describe() const override {
    return {id_,        name_,       "v4l2",  std::string(camera_format_text(fmt_.format)),
            fmt_.width, fmt_.height, fmt_.fps};
  }
  Orientation orientation() const override { return {0, true}; }
  std::optional<std::string> pause_reason() const override { return std::nullopt; }

 private:
  std::string id_;
  std::string name_;
  std::shared_ptr<V4l2CameraShared> shared_;
  std::thread worker_;
  V4l2Negotiated fmt_;
  std::optional<SlotFrame> current_;
};

}  // namespace

std::string_view camera_format_text(CameraFormat f) {
  switch (f) {
    case CameraFormat::nv12:
      return "nv12";
    case CameraFormat::yuyv:
      return "yuyv";
    case CameraFormat::uyvy:
      return "uyvy";
    case CameraFormat::i420:
      return "i420";
    case CameraFormat::mjpeg:
      return "mjpeg";
  }
  return "?";
}

// No value for a pixel format outside these five: read_modes skips such a format and set_mode
// refuses it.
std::optional<CameraFormat> camera_format_of(std::uint32_t pixelformat) {
  switch (pixelformat) {
    case V4L2_PIX_FMT_NV12:
      return CameraFormat::nv12;
    case V4L2_PIX_FMT_YUYV:
      return CameraFormat::yuyv;
    case V4L2_PIX_FMT_UYVY:
      return CameraFormat::uyvy;
    case V4L2_PIX_FMT_YUV420:
      return CameraFormat::i420;
    case V4L2_PIX_FMT_MJPEG:
      return CameraFormat::mjpeg;
    default:
      return std::nullopt;
  }
}

std::uint32_t interval_fps(std::uint32_t num, std::uint32_t den) {
  if (num == 0 || den == 0) return 30;
  // An interval is seconds per frame, so the rate is den / num rounded to nearest: 1001/30000
  // gives (30000 + 500) / 1001 = 30. The sum is made in 64 bits so that it cannot overflow.
  return static_cast<std::uint32_t>((std::uint64_t{den} + num / 2) / num);
}

bool is_capture_node(std::uint32_t capabilities, std::uint32_t device_caps) {
  // capabilities describes the whole device and device_caps this one node. Where the driver fills
  // in the latter it decides, so that a sibling node without capture is not listed.
  const std::uint32_t c = (capabilities & V4L2_CAP_DEVICE_CAPS) ? device_caps : capabilities;
  constexpr std::uint32_t kNot = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_OUTPUT_MPLANE |
                                 V4L2_CAP_VIDEO_OUTPUT_OVERLAY | V4L2_CAP_VIDEO_M2M |
                                 V4L2_CAP_VIDEO_M2M_MPLANE;
  return (c & V4L2_CAP_VIDEO_CAPTURE) && (c & V4L2_CAP_STREAMING) && (c & kNot) == 0;
}

// Walks formats, then sizes, then intervals. Each list ends at the first failing ioctl, which is
// how V4L2 marks the end, so a node that fails at once yields an empty list and no error.
std::vector<MfMode> read_modes(V4l2Node& node) {
  std::vector<MfMode> modes;
  auto add = [&](CameraFormat f, std::uint32_t w, std::uint32_t h, std::uint32_t n,
                 std::uint32_t d) {
    // Further modes are dropped silently; those found first are kept.
    if (modes.size() >= kMaxModes) return;
    MfMode m;
    m.index = static_cast<std::uint32_t>(modes.size());
    m.width = w;
    m.height = h;
    m.fps = interval_fps(n, d);
    m.format = f;
    m.interval_num = n;
    m.interval_den = d;
    modes.push_back(m);
  };
  for (std::uint32_t fi = 0; fi < kMaxFormats; ++fi) {
    v4l2_fmtdesc desc{};
    desc.index = fi;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (node.ioctl(VIDIOC_ENUM_FMT, &desc) != 0) break;
    const auto format = camera_format_of(desc.pixelformat);
    if (!format) continue;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (std::uint32_t si = 0; si < kMaxSizes; ++si) {
      v4l2_frmsizeenum fs{};
      fs.index = si;
      fs.pixel_format = desc.pixelformat;
      if (node.ioctl(VIDIOC_ENUM_FRAMESIZES, &fs) != 0) break;
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.emplace_back(fs.discrete.width, fs.discrete.height);
      } else if (fs.type == V4L2_FRMSIZE_TYPE_STEPWISE || fs.type == V4L2_FRMSIZE_TYPE_CONTINUOUS) {
        // A range is described by a single entry, so the largest size stands for it and the list
        // ends here.
        sizes.emplace_back(fs.stepwise.max_width, fs.stepwise.max_height);
        break;
      }
    }
    for (const auto& [w, h] : sizes) {
      if (!side_ok(w, h)) continue;
      bool any = false;
      for (std::uint32_t ii = 0; ii < kMaxIntervals; ++ii) {
        v4l2_frmivalenum iv{};
        iv.index = ii;
        iv.pixel_format = desc.pixelformat;
        iv.width = w;
        iv.height = h;
        if (node.ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
          add(*format, w, h, iv.discrete.numerator, iv.discrete.denominator);
          any = true;
        } else if (iv.type == V4L2_FRMIVAL_TYPE_STEPWISE ||
                   iv.type == V4L2_FRMIVAL_TYPE_CONTINUOUS) {
          // The shortest interval of the range, which is its highest rate.
          add(*format, w, h, iv.stepwise.min.numerator, iv.stepwise.min.denominator);
          any = true;
          break;
        }
      }
      // A node that tells no intervals runs at its own rate, counted as 30.
      if (!any) add(*format, w, h, 0, 0);
    }
  }
  return modes;
}

std::optional<std::size_t> choose_mode(std::span<const MfMode> modes, std::uint32_t max_width,
                                       std::uint32_t fps) {
  // Compared from left to right, smaller is better: fast enough (at least 15 or the wanted rate,
  // if lower), not above the size limit, nearest to it, highest useful rate, uncompressed, then
  // 16:9. With 1280 and 30 wanted, 1280x720 at 10 loses to 640x480 at 30, because 10 < 15 decides
  // before the size is looked at.
  auto key = [&](const MfMode& m) {
    const std::uint32_t L = std::max(m.width, m.height);
    const std::uint32_t dist = L > max_width ? L - max_width : max_width - L;
    const bool not_16_9 = std::uint64_t{m.width} * 9 != std::uint64_t{m.height} * 16;
    // Larger rates first: the rate is negated.
    return std::make_tuple(m.fps<std::min<std::uint32_t>(fps, 15), L> max_width, dist,
                           -static_cast<std::int64_t>(std::min(fps, m.fps)),
                           m.format == CameraFormat::mjpeg, not_16_9);
  };
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // The strict comparison keeps the earlier mode on a tie; an empty list leaves no choice.
    if (!best || key(modes[i]) < key(modes[*best])) best = i;
  }
  return best;
}

Result<V4l2Negotiated> set_mode(V4l2Node& node, const MfMode& mode, std::uint32_t fps) {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = mode.width;
  f.fmt.pix.height = mode.height;
  f.fmt.pix.pixelformat = fourcc_of(mode.format);
  f.fmt.pix.field = V4L2_FIELD_ANY;
  // The driver may change the requested values and still report success, so the format is read
  // back below and the answer used instead of the request.
  if (int e = node.ioctl(VIDIOC_S_FMT, &f); e != 0) return step_error("设格式失败", e);
  if (mode.interval_num != 0 && mode.interval_den != 0) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {mode.interval_num, mode.interval_den};
    node.ioctl(VIDIOC_S_PARM, &p);  // a node without rate control keeps its own rate
  }
  v4l2_format cur{};
  cur.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (int e = node.ioctl(VIDIOC_G_FMT, &cur); e != 0) return sys_error(e);
  const auto format = camera_format_of(cur.fmt.pix.pixelformat);
  if (!format) return Error::msg("摄像头没按要的格式出");
  V4l2Negotiated n;
  n.format = *format;
  n.width = mode.width;
  n.height = mode.height;
  // Sizes outside the accepted range are not taken over; the mode's own size stays.
  if (side_ok(cur.fmt.pix.width, cur.fmt.pix.height)) {
    n.width = cur.fmt.pix.width;
    n.height = cur.fmt.pix.height;
  }
  // The mode's listed rate is the fallback when the node does not report a usable interval.
  std::uint32_t rate = mode.fps;
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (node.ioctl(VIDIOC_G_PARM, &p) == 0 && p.parm.capture.timeperframe.numerator != 0 &&
      p.parm.capture.timeperframe.denominator != 0) {
    rate = interval_fps(p.parm.capture.timeperframe.numerator,
                        p.parm.capture.timeperframe.denominator);
  }
  // The rate the camera will really give, limited to the wanted one and never 0: 25 from the
  // driver with 30 wanted gives 25.
  n.fps = std::max<std::uint32_t>(std::min(fps, rate), 1);
  // Seen as signed, so a value from 2^31 up turns negative and is treated like a missing one, with
  // the default stride taking its place.
  const auto bpl = static_cast<std::int32_t>(cur.fmt.pix.bytesperline);
  n.stride = n.format == CameraFormat::mjpeg ? 0
             : bpl > 0                       ? static_cast<std::uint32_t>(bpl)
                                             : default_stride(n.format, n.width);
  return n;
}

Result<std::vector<CameraInfo>> list_v4l2_cameras(V4l2System& system) {
  // The task takes system by reference, which holds because this function joins the thread before
  // returning. An exception inside the task is stored in the future and comes out at get().
  std::packaged_task<std::vector<CameraInfo>()> task([&system] {
    name_camera_thread("vq-camera-list");
    std::vector<CameraInfo> out;
    for (const std::string& path : system.nodes()) {
      auto node = system.open(path);
      if (!node) {
        spdlog::debug("摄像头 {} 打不开：{}", path, node.error().message());
        continue;
      }
      v4l2_capability cap{};
      if ((*node)->ioctl(VIDIOC_QUERYCAP, &cap) != 0) continue;
      if (!is_capture_node(cap.capabilities, cap.device_caps)) continue;
      // Prefers the stable link as the id and falls back to the node path when there is none.
      std::string id = system.stable_link(path);
      if (id.empty()) id = path;
      out.push_back({std::move(id), card_name(cap)});
    }
    return out;
  });
  auto result = task.get_future();
  std::thread thread;
  try {
    thread = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    return Error::os(e.code(), e.code().message()).context("起不了列摄像头的线程");
  }
  thread.join();
  try {
    // Does not block, as the thread has already been joined; it returns the list or rethrows what
    // the task threw.
    return result.get();
  } catch (const std::exception&) {
    return Error::msg("列摄像头的线程崩了");
  }
}

Result<CameraSourcePtr> open_v4l2_camera(V4l2System& system, const CameraInfo& device,
                                         std::uint32_t max_width, std::uint32_t fps) {
  auto shared = std::make_shared<V4l2CameraShared>();
  shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake < 0) return sys_error(errno).context("起不了摄像头工作线程");
  std::thread worker;
  try {
    // Captures shared by value, so the state stays alive for the worker whatever happens to the
    // opener.
    worker = std::thread([args = WorkerArgs{system, device.id, max_width, fps}, shared] {
      name_camera_thread("vq-camera-v4l2");
      Result<void> r;
      // An exception leaving a thread function would end the process, so it is turned into an
      // ordinary error.
      try {
        r = capture_worker(args, *shared);
      } catch (const std::exception& e) {
        r = Error::msg(e.what());
      }
      if (!r) {
        std::lock_guard lk(shared->mu);
        // An earlier error that has not been collected yet is kept.
        if (!shared->error) shared->error = camera_error_text(r.error());
      }
      shared->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return Error::os(e.code(), e.code().message()).context("起不了摄像头工作线程");
  }

  std::unique_lock lk(shared->mu);
  const auto deadline = std::chrono::steady_clock::now() + kOpenLimit;
  for (;;) {
    // Looked at before the error: if the camera started and failed right away, it is still
    // returned and next_frame reports the failure.
    if (shared->format) {
      const V4l2Negotiated n = *shared->format;
      lk.unlock();
      spdlog::info("摄像头 {}（{}）：{} {}×{}，{} 帧/秒（V4L2）", device.name, device.id,
                   camera_format_text(n.format), n.width, n.height, n.fps);
      return CameraSourcePtr(std::make_unique<V4l2Camera>(device, shared, std::move(worker), n));
    }
    if (shared->error) {
      std::string text = std::move(*shared->error);
      shared->error.reset();
      lk.unlock();
      // The error is the last thing the worker stores, so this join waits only for its exit.
      worker.join();
      return Error::msg(std::move(text));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // signal_stop() takes the same mutex, so calling it with the lock held would deadlock.
      lk.unlock();
      shared->signal_stop();
      worker.join();
      return Error::msg(fmt::format("开摄像头 {} 开了 {} 秒还没出画面（被别的程序占着？）",
                                    device.name, kOpenLimit.count()));
    }
    // May wake without cause or for another change, which is why the loop tests all three
    // conditions again against a fixed deadline.
    shared->cv.wait_until(lk, deadline);
  }
}

}  // namespace vq::desktop
