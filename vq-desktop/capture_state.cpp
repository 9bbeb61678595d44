// Recovery rules of a capture backend with a fast path that can break.
#include "vq-desktop/capture_state.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>

namespace vq::desktop {

bool WarnLimiter::warn(const std::string& text, CaptureClock::time_point now) {
  if (last_ && now - *last_ < std::chrono::seconds(30)) return false;
  last_ = now;
  spdlog::warn("{}", text);
  return true;
}

void PictureBuffer::assign(const Picture& p) {
  const std::size_t row = 4 * p.width;
  bytes.resize(row * p.height);
  for (std::size_t y = 0; y < p.height; ++y) {
    const std::uint8_t* src = p.data + y * p.stride;
    std::uint8_t* dst = bytes.data() + y * row;
    if (p.red == 2 && p.green == 1 && p.blue == 0) {
      std::memcpy(dst, src, row);
      continue;
    }
    for (std::size_t x = 0; x < p.width; ++x) {
      dst[4 * x] = src[4 * x + p.blue];
      dst[4 * x + 1] = src[4 * x + p.green];
      dst[4 * x + 2] = src[4 * x + p.red];
      dst[4 * x + 3] = 0xff;
    }
  }
  width = p.width;
  height = p.height;
}

Picture PictureBuffer::view() const {
  Picture p;
  p.data = bytes.data();
  p.len = bytes.size();
  p.width = width;
  p.height = height;
  p.stride = 4 * width;
  return p;
}

bool FastPath::wait_for_change(CaptureClock::time_point deadline) {
  std::this_thread::sleep_until(deadline);
  return true;
}

bool RecoveringCapture::reports_changes() {
  return state_ == FastState::running && attached_ && live_ && path_ && path_->reports_changes();
}

bool RecoveringCapture::wait_for_change(CaptureClock::time_point deadline) {
  if (!reports_changes()) return CaptureBackend::wait_for_change(deadline);
  return path_->wait_for_change(deadline);
}

RecoveringCapture::RecoveringCapture(std::string name, FastPathPtr path, RecoveryTexts texts,
                                     RecoveryHooks hooks, CaptureClock::time_point now)
    : name_(std::move(name)),
      path_(std::move(path)),
      texts_(std::move(texts)),
      hooks_(std::move(hooks)),
      retry_at_(now) {}

void RecoveringCapture::save_picture() {
  if (live_ && path_) last_.assign(path_->picture());
  live_ = false;
}

void RecoveringCapture::drop_segment() {
  save_picture();
  if (attached_ && path_) path_->detach();
  attached_ = false;
}

void RecoveringCapture::give_up(CaptureClock::time_point now) {
  drop_segment();
  path_.reset();
  state_ = FastState::given_up;
  retry_at_ = now + retry_delay;
}

Result<RecoveringCapture::Step> RecoveringCapture::step(CaptureClock::time_point now) {
  if (state_ == FastState::given_up) return Step::no_change;
  if (!attached_) {
    if (now < retry_at_) return Step::no_change;
    bool lost = false;
    if (auto ok = path_->attach(lost); !ok) {
      retry_at_ = now + retry_delay;
      ++failures_;
      if (lost || failures_ > max_attach_failures) give_up(now);
      return ok.error().context(texts_.attach_failed);
    }
    attached_ = true;
    failures_ = 0;
    state_ = FastState::fresh;
  }
  auto copied = path_->copy();
  if (!copied) return copied.error();
  if (*copied == StepOutcome::access_lost) {
    // The next step makes a new segment at once, without the retry delay.
    drop_segment();
    retry_at_ = now;
    return Step::access_lost;
  }
  state_ = FastState::running;
  live_ = true;
  return Step::new_frame;
}

Result<Picture> RecoveringCapture::grab_at(CaptureClock::time_point now) {
  if (state_ == FastState::given_up && now >= retry_at_) {
    if (auto opened = hooks_.reopen(); opened) {
      path_ = std::move(*opened);
      state_ = FastState::running;
      attached_ = false;
      failures_ = 0;
    } else {
      retry_at_ = now + retry_delay;
      limiter_.warn(opened.error().context(texts_.reopen_failed).text(), now);
    }
  }

  if (auto stepped = step(now); !stepped) {
    limiter_.warn(stepped.error().context(texts_.copy_failed).text(), now);
    if (state_ != FastState::given_up && attached_) give_up(now);
  }

  const bool down = state_ == FastState::given_up || !attached_;
  if (down && hooks_.fill_in_on && hooks_.fill_in_on() &&
      (!last_fill_ || now - *last_fill_ >= fill_in_interval)) {
    last_fill_ = now;
    if (auto ok = hooks_.fill_in(last_); !ok)
      limiter_.warn(ok.error().context(texts_.fill_failed).text(), now);
  }

  if (live_ && attached_) return path_->picture();
  return last_.view();
}

}  // namespace vq::desktop
