// Recovery of a capture backend whose fast path can break: retries, giving up and re-opening,
// fill-in copies through the slow path and rate-limited warnings. Kept apart from the X calls
// so that the rules run against a fake in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-desktop/capture.hpp"
#include "vq-net/error.hpp"

namespace vq::desktop {

using CaptureClock = std::chrono::steady_clock;

// Each backend has its own: one warning at most every 30 s, whatever its text.
class WarnLimiter {
 public:
  // True when the text went to the log.
  bool warn(const std::string& text, CaptureClock::time_point now = CaptureClock::now());

 private:
  std::optional<CaptureClock::time_point> last_;
};

// A packed copy of a picture that outlives the object it came from.
struct PictureBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t width = 0;
  std::size_t height = 0;

  // Replaces the contents with a BGRA picture; rows are packed to 4 × width bytes.
  void assign(const Picture& p);
  Picture view() const;
};

// What a fast copy step reports when it did not fail.
enum class StepOutcome { new_frame, access_lost };

// One open connection of the fast path (for X11: a display connection with MIT-SHM). The
// segment is the part that is made for the display's current size and may have to be made
// again. Capture thread only.
class FastPath {
 public:
  virtual ~FastPath() = default;
  // Makes the segment. Failure with `lost` set: the connection is no use any more and is
  // given up at once instead of after repeated failures.
  virtual Result<void> attach(bool& lost) = 0;
  virtual void detach() = 0;
  // Copies the screen into the segment; access_lost: the segment no longer fits the display.
  virtual Result<StepOutcome> copy() = 0;
  // The segment's picture after a successful copy.
  virtual Picture picture() const = 0;
  // As CaptureBackend's: whether the connection hears of changes, and the wait for one made
  // since the last copy began.
  virtual bool reports_changes() { return false; }
  virtual bool wait_for_change(CaptureClock::time_point deadline);
};

using FastPathPtr = std::unique_ptr<FastPath>;

// Phrases put before an error and its causes in the warnings and errors of the recovery.
struct RecoveryTexts {
  std::string attach_failed;  // the segment could not be made
  std::string reopen_failed;  // the connection could not be opened again
  std::string copy_failed;    // the copy step failed
  std::string fill_failed;    // the fast path is down and the slow copy failed too
};

struct RecoveryHooks {
  std::function<Result<FastPathPtr>()> reopen;
  // One slow copy of the whole display into the buffer.
  std::function<Result<void>(PictureBuffer&)> fill_in;
  // Whether fill-in copies are taken while the fast path is down (read at every grab).
  std::function<bool()> fill_in_on;
};

// Where the fast path stands.
enum class FastState {
  running,  // connection open; a segment may or may not exist
  fresh,    // segment just made, nothing copied from it yet
  given_up  // connection released; re-opened at the retry instant
};

// Never fails during capture: while the fast path is down it returns the last picture, or
// fill-in copies when they are on.
class RecoveringCapture final : public CaptureBackend {
 public:
  static constexpr auto retry_delay = std::chrono::milliseconds(250);
  static constexpr auto fill_in_interval = std::chrono::milliseconds(100);
  static constexpr std::uint32_t max_attach_failures = 7;  // the next one gives up

  // `path` has its segment attached and one picture copied already.
  RecoveringCapture(std::string name, FastPathPtr path, RecoveryTexts texts, RecoveryHooks hooks,
                    CaptureClock::time_point now = CaptureClock::now());

  Result<Picture> grab() override { return grab_at(CaptureClock::now()); }
  std::string_view name() const override { return name_; }
  // Only while the fast path copies: a broken one is grabbed at every tick until it is back.
  bool reports_changes() override;
  bool wait_for_change(CaptureClock::time_point deadline) override;

  // The grab with an explicit time, for tests.
  Result<Picture> grab_at(CaptureClock::time_point now);
  FastState state() const { return state_; }
  bool attached() const { return attached_; }
  std::uint32_t attach_failures() const { return failures_; }

 private:
  enum class Step { new_frame, no_change, access_lost };
  Result<Step> step(CaptureClock::time_point now);
  // Keeps the segment's picture before the segment goes away.
  void save_picture();
  void drop_segment();
  void give_up(CaptureClock::time_point now);

  std::string name_;
  FastPathPtr path_;
  RecoveryTexts texts_;
  RecoveryHooks hooks_;
  FastState state_ = FastState::running;
  bool attached_ = true;
  bool live_ = true;  // the segment holds the newest picture
  std::uint32_t failures_ = 0;
  CaptureClock::time_point retry_at_;
  std::optional<CaptureClock::time_point> last_fill_;
  PictureBuffer last_;
  WarnLimiter limiter_;
};

}  // namespace vq::desktop
