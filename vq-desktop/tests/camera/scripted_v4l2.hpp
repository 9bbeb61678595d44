// A scripted V4L2 system for tests: nodes with their capabilities, formats, sizes and intervals,
// and a queue of frames and failures that the test feeds while the camera streams.
#pragma once

#include <linux/videodev2.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vq-desktop/camera/v4l2.hpp"

namespace vq::desktop::testing {

// One size with its frame intervals, written in seconds per frame as V4L2 does: {1, 30} is 30 per
// second. An empty interval list stands for a driver that does not enumerate them.
struct ScriptedSize {
  std::uint32_t width = 0, height = 0;
  std::uint32_t type = V4L2_FRMSIZE_TYPE_DISCRETE;  // stepwise: width/height are the maximum
  // Intervals n / d; a stepwise list gives its shortest as the first entry.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
  std::uint32_t interval_type = V4L2_FRMIVAL_TYPE_DISCRETE;
};

struct ScriptedFormat {
  std::uint32_t fourcc = V4L2_PIX_FMT_YUYV;
  std::vector<ScriptedSize> sizes;
};

// One DQBUF: a frame's bytes with its flags, or a failure with an errno value.
struct ScriptedEvent {
  std::vector<std::uint8_t> bytes;
  std::uint32_t flags = 0;
  // A non-zero value wins over the rest: the dequeue fails with it and the bytes are not
  // delivered.
  int err = 0;
};

// The script and the state of one device, shared by the test and the nodes opened on it. The node
// reads the settings above the mutex without locking, so a test sets them before it opens the
// camera. The members below change while streaming and are guarded by mu.
struct ScriptedDevice {
  std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::string card = "Test Cam";
  std::vector<ScriptedFormat> formats;
  bool opens = true;
  std::chrono::milliseconds set_format_delay{0};
  std::uint32_t answered_fourcc = 0;  // non-zero: G_FMT answers this instead of the set format
  std::optional<std::uint32_t> answered_stride;  // G_FMT's bytesperline; else 2 × width
  bool rate_control = true;                      // G_PARM answers
  // 4 MiB per buffer, enough for a 1280 × 720 YUYV frame of 1,843,200 bytes.
  std::uint32_t buffer_size = 4 << 20;

  // Shared with the test while streaming.
  std::mutex mu;
  std::deque<ScriptedEvent> events;
  // These record what the driver was asked for, so a test can check which mode was chosen.
  std::uint32_t set_width = 0, set_height = 0, set_fourcc = 0;
  std::uint32_t set_num = 0, set_den = 0;
  bool streaming = false;
  bool closed = false;

  // Signals nobody. ScriptedNode::wait finds the event on its next look, within about 5 ms.
  void push(ScriptedEvent e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
};

class ScriptedNode final : public V4l2Node {
 public:
  explicit ScriptedNode(std::shared_ptr<ScriptedDevice> d) : d_(std::move(d)) {}
  // The device outlives the node through its shared pointer, so a test can still read closed after
  // the camera is gone.
  ~ScriptedNode() override {
    std::lock_guard lk(d_->mu);
    d_->closed = true;
    d_->streaming = false;
  }

  // Answers 0 or a positive errno value directly, where the system call would return -1 and set
  // errno.
  int ioctl(unsigned long request, void* arg) override {
    ScriptedDevice& d = *d_;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        *c = {};
        // This flag tells the caller that device_caps is filled in. Those are the capabilities of
        // the node itself and not of the whole device.
        c->capabilities = d.caps | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = d.caps;
        // Copying one byte less than the field leaves the terminator from the zeroing above, so a
        // long name is cut but still ends.
        std::strncpy(reinterpret_cast<char*>(c->card), d.card.c_str(), sizeof c->card - 1);
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last entry is how V4L2 ends an enumeration, here and in the two below.
        if (f->index >= d.formats.size()) return EINVAL;
        f->pixelformat = d.formats[f->index].fourcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        const ScriptedFormat* f = format(s->pixel_format);
        if (f == nullptr || s->index >= f->sizes.size()) return EINVAL;
        const ScriptedSize& z = f->sizes[s->index];
        s->type = z.type;
        if (z.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          s->discrete = {z.width, z.height};
        } else {
          // The order is minimum, maximum and step, first for the width and then for the height,
          // so the scripted size is the top of the range.
          s->stepwise = {16, z.width, 8, 16, z.height, 8};
        }
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        const ScriptedFormat* f = format(iv->pixel_format);
        if (f == nullptr) return EINVAL;
        // The size must match exactly. One with no intervals answers EINVAL at index 0, which a
        // caller sees as an empty list.
        for (const ScriptedSize& z : f->sizes) {
          if (z.width != iv->width || z.height != iv->height) continue;
          if (iv->index >= z.intervals.size()) return EINVAL;
          iv->type = z.interval_type;
          if (z.interval_type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            iv->discrete = {z.intervals[iv->index].first, z.intervals[iv->index].second};
          } else {
            // The minimum interval is the highest rate: {1, 60} means up to 60 per second. The
            // range always ends at one frame per second.
            iv->stepwise.min = {z.intervals[0].first, z.intervals[0].second};
            iv->stepwise.max = {1, 1};
            iv->stepwise.step = {1, 1000};
          }
          return 0;
        }
        return EINVAL;
      }
      case VIDIOC_S_FMT: {
        // Sleeps before taking the lock, so a slow driver does not block the test from using the
        // device meanwhile.
        std::this_thread::sleep_for(d.set_format_delay);
        auto* f = static_cast<v4l2_format*>(arg);
        std::lock_guard lk(d.mu);
        d.set_width = f->fmt.pix.width;
        d.set_height = f->fmt.pix.height;
        d.set_fourcc = f->fmt.pix.pixelformat;
        return 0;
      }
      case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        std::lock_guard lk(d.mu);
        f->fmt.pix.width = d.set_width;
        f->fmt.pix.height = d.set_height;
        f->fmt.pix.pixelformat = d.answered_fourcc != 0 ? d.answered_fourcc : d.set_fourcc;
        // The scripted stride comes first, even when it is 0. Otherwise MJPEG gets 0, since
        // compressed data has no rows, and other formats get two bytes per pixel.
        f->fmt.pix.bytesperline = d.answered_stride                    ? *d.answered_stride
                                  : d.set_fourcc == V4L2_PIX_FMT_MJPEG ? 0
                                                                       : d.set_width * 2;
        return 0;
      }
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        std::lock_guard lk(d.mu);
        d.set_num = p->parm.capture.timeperframe.numerator;
        d.set_den = p->parm.capture.timeperframe.denominator;
        return 0;
      }
      case VIDIOC_G_PARM: {
        if (!d.rate_control) return ENOTTY;
        auto* p = static_cast<v4l2_streamparm*>(arg);
        std::lock_guard lk(d.mu);
        p->parm.capture.timeperframe = {d.set_num, d.set_den};
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Like a driver, it may grant fewer buffers than asked, at most four. The assignment below
        // replaces the old buffers, so pointers handed out by map before this call are no longer
        // valid.
        r->count = std::min<std::uint32_t>(r->count, 4);
        buffers_.assign(r->count, std::vector<std::uint8_t>(d.buffer_size));
        queued_.assign(r->count, false);
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_.size()) return EINVAL;
        b->length = static_cast<std::uint32_t>(buffers_[b->index].size());
        // The offset is a token for the index, not a position in memory. map divides it back:
        // 0x20000 is buffer 2, though each buffer is far larger than the spacing.
        b->m.offset = b->index * 0x10000;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_.size()) return EINVAL;
        queued_[b->index] = true;
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        std::lock_guard lk(d.mu);
        if (d.events.empty()) return EAGAIN;
        ScriptedEvent e = std::move(d.events.front());
        d.events.pop_front();
        if (e.err != 0) return e.err;
        // Takes the lowest queued buffer. Once its flag is cleared it belongs to the caller and is
        // not written again until VIDIOC_QBUF returns it.
        for (std::uint32_t i = 0; i < queued_.size(); ++i) {
          if (!queued_[i]) continue;
          queued_[i] = false;
          std::memcpy(buffers_[i].data(), e.bytes.data(),
                      std::min(e.bytes.size(), buffers_[i].size()));
          b->index = i;
          // A short frame leaves older bytes in the rest of the buffer, so bytesused is what marks
          // the end of the valid data.
          b->bytesused = static_cast<std::uint32_t>(e.bytes.size());
          b->flags = e.flags;
          return 0;
        }
        return EAGAIN;
      }
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF: {
        std::lock_guard lk(d.mu);
        d.streaming = request == VIDIOC_STREAMON;
        return 0;
      }
      default:
        return ENOTTY;
    }
  }

  Result<const std::uint8_t*> map(std::size_t, std::uint32_t offset) override {
    const std::size_t i = offset / 0x10000;
    if (i >= buffers_.size()) return Error::msg("Invalid argument");
    return buffers_[i].data();
  }
  void unmap(const std::uint8_t*, std::size_t) override { ++unmapped_; }

  // Blocks without a deadline until an event is queued or the wake descriptor turns readable. It
  // leaves the event in place for VIDIOC_DQBUF to take, and a pending event wins over a wake-up.
  Result<Ready> wait(int wake) override {
    for (;;) {
      {
        std::lock_guard lk(d_->mu);
        if (!d_->events.empty()) {
          return d_->events.front().err != 0 ? Ready::error : Ready::readable;
        }
      }
      pollfd p{wake, POLLIN, 0};
      // The wait on the descriptor is cut into 5 ms slices because queued events do not signal it.
      // The lock is already released here, so push can get in.
      if (::poll(&p, 1, 5) > 0) return Ready::woken;
    }
  }

 private:
  const ScriptedFormat* format(std::uint32_t fourcc) const {
    for (const ScriptedFormat& f : d_->formats) {
      if (f.fourcc == fourcc) return &f;
    }
    return nullptr;
  }

  std::shared_ptr<ScriptedDevice> d_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<bool> queued_;
  int unmapped_ = 0;
};

class ScriptedSystem final : public V4l2System {
 public:
  // The path and its link lead to the same device, so opening either one reaches the same state.
  // The link is left out of nodes(), so the device is not enumerated twice. The returned pointer
  // is the test's way to script the device and inspect it later.
  std::shared_ptr<ScriptedDevice> add(const std::string& path, std::string link = {}) {
    auto d = std::make_shared<ScriptedDevice>();
    order_.push_back(path);
    devices_[path] = d;
    if (!link.empty()) {
      links_[path] = link;
      devices_[link] = d;
    }
    return d;
  }

  std::vector<std::string> nodes() override { return order_; }
  std::string stable_link(const std::string& node) override {
    auto it = links_.find(node);
    return it == links_.end() ? std::string() : it->second;
  }
  Result<std::unique_ptr<V4l2Node>> open(const std::string& path) override {
    auto it = devices_.find(path);
    if (it == devices_.end()) return Error::msg("No such file or directory");
    if (!it->second->opens) return Error::msg("Permission denied");
    // Each open makes a new node over the same device, with buffers of its own.
    return std::unique_ptr<V4l2Node>(std::make_unique<ScriptedNode>(it->second));
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<ScriptedDevice>> devices_;
  std::map<std::string, std::string> links_;
};

}  // namespace vq::desktop::testing
