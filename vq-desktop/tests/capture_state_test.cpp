// Recovery of a capture backend: retries, giving up, re-opening, fill-in copies and the
// warning limit, against a fake fast path and an explicit clock.
#include "vq-desktop/capture_state.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace vq::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t w = 4;
constexpr std::size_t h = 2;

// What the fake paths do, shared by every path the hooks open.
struct World {
  int attach_failures = 0;  // the next attaches that fail
  bool attach_lost = false;
  bool copy_fails = false;
  bool resize = false;  // the next copy finds the display resized
  int open_failures = 0;
  bool fill_fails = false;
  bool fill_on = false;
  std::uint8_t colour = 1;  // painted by the next copy, then counted up
  int attaches = 0;
  int detaches = 0;
  int opens = 0;
  int fills = 0;
  bool changed = false;  // the paths' answer to a wait for a change
  int change_waits = 0;
};

class FakePath final : public FastPath {
 public:
  explicit FakePath(World& world) : world_(world) {}
  ~FakePath() override {
    if (!segment_.empty()) detach();
  }

  Result<void> attach(bool& lost) override {
    ++world_.attaches;
    if (world_.attach_failures > 0) {
      --world_.attach_failures;
      lost = world_.attach_lost;
      return Error::msg("no segment");
    }
    segment_.assign(w * h * 4, 0);
    return {};
  }
  void detach() override {
    ++world_.detaches;
    segment_.clear();
  }
  Result<StepOutcome> copy() override {
    if (world_.copy_fails) return Error::msg("boom");
    if (world_.resize) {
      world_.resize = false;
      return StepOutcome::access_lost;
    }
    std::fill(segment_.begin(), segment_.end(), world_.colour++);
    return StepOutcome::new_frame;
  }
  Picture picture() const override { return {segment_.data(), segment_.size(), w, h, w * 4}; }
  bool reports_changes() override { return true; }
  bool wait_for_change(CaptureClock::time_point) override {
    ++world_.change_waits;
    return world_.changed;
  }

 private:
  World& world_;
  std::vector<std::uint8_t> segment_;
};

// Logs into a buffer while alive; WARN lines can be counted.
class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)),
        old_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture_state_test", sink_);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::vector<std::string> lines() {
    auto out = sink_->last_formatted();
    for (auto& l : out) l.erase(l.find_last_not_of("\r\n") + 1);
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> old_;
};

struct Rig {
  World world;
  CaptureClock::time_point t0 = CaptureClock::now();
  std::unique_ptr<RecoveringCapture> cap;

  Rig() {
    auto path = std::make_unique<FakePath>(world);
    bool lost = false;
    EXPECT_TRUE(path->attach(lost));
    EXPECT_TRUE(path->copy());  // colour 1, as the opener's first copy
    RecoveryHooks hooks{[this]() -> Result<FastPathPtr> {
                          ++world.opens;
                          if (world.open_failures > 0) {
                            --world.open_failures;
                            return Error::msg("no server");
                          }
                          return FastPathPtr(std::make_unique<FakePath>(world));
                        },
                        [this](PictureBuffer& out) -> Result<void> {
                          ++world.fills;
                          if (world.fill_fails) return Error::msg("slow path down");
                          const std::vector<std::uint8_t> px(w * h * 4, 200);
                          out.assign({px.data(), px.size(), w, h, w * 4});
                          return {};
                        },
                        [this] { return world.fill_on; }};
    cap = std::make_unique<RecoveringCapture>("xshm", std::move(path),
                                              RecoveryTexts{"attach", "reopen", "copy", "fill"},
                                              std::move(hooks), t0);
  }

  // The first byte of the picture at a time since the start.
  int grab(CaptureClock::duration at) {
    auto pic = cap->grab_at(t0 + at);
    EXPECT_TRUE(pic);
    if (!pic) return -1;
    EXPECT_EQ(pic->width, w);
    EXPECT_EQ(pic->height, h);
    return pic->data[0];
  }
};

TEST(RecoveringCapture, SteadyCopiesAreNewPictures) {
  Rig rig;
  EXPECT_EQ(rig.grab(0ms), 2);
  EXPECT_EQ(rig.grab(10ms), 3);
  EXPECT_EQ(rig.cap->state(), FastState::running);
  EXPECT_EQ(rig.world.attaches, 1);
  EXPECT_EQ(rig.cap->name(), "xshm");
}

TEST(RecoveringCapture, FailedCopyGivesUpKeepsThePictureAndReopensLater) {
  LogCapture log;
  Rig rig;
  EXPECT_EQ(rig.grab(0ms), 2);
  rig.world.copy_fails = true;
  EXPECT_EQ(rig.grab(10ms), 2);  // the last picture survives its segment
  EXPECT_EQ(rig.cap->state(), FastState::given_up);
  EXPECT_EQ(rig.world.detaches, 1);
  rig.world.copy_fails = false;
  EXPECT_EQ(rig.grab(259ms), 2);
  EXPECT_EQ(rig.world.opens, 0);  // 250 ms after giving up, not before
  EXPECT_EQ(rig.grab(260ms), 3);
  EXPECT_EQ(rig.world.opens, 1);
  EXPECT_EQ(rig.world.attaches, 2);
  EXPECT_EQ(rig.cap->state(), FastState::running);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning copy：boom"});
}

// Changes are heard through the fast path while it copies; while it is down every wait counts as
// a change, so that the pipeline grabs at every tick.
TEST(RecoveringCapture, HearsOfChangesOnlyWhileTheFastPathCopies) {
  Rig rig;
  const auto past = CaptureClock::now() - 1s;
  const auto heard = [&](bool changed) {
    rig.world.changed = changed;
    return std::pair(rig.cap->reports_changes(), rig.cap->wait_for_change(past));
  };
  EXPECT_EQ(heard(false), std::pair(true, false));
  EXPECT_EQ(heard(true), std::pair(true, true));
  EXPECT_EQ(rig.world.change_waits, 2);
  rig.world.copy_fails = true;
  rig.grab(10ms);
  EXPECT_EQ(heard(false), std::pair(false, true));
  rig.world.copy_fails = false;
  rig.grab(260ms);
  EXPECT_EQ(rig.cap->state(), FastState::running);
  EXPECT_EQ(heard(false), std::pair(true, false));
  rig.world.resize = true;
  rig.grab(270ms);
  EXPECT_FALSE(rig.cap->attached());
  EXPECT_EQ(heard(false), std::pair(false, true));
  EXPECT_EQ(rig.world.change_waits, 3);
}

TEST(RecoveringCapture, ResizedDisplayMakesANewSegmentAtOnce) {
  Rig rig;
  rig.world.resize = true;
  EXPECT_EQ(rig.grab(0ms), 1);
  EXPECT_FALSE(rig.cap->attached());
  EXPECT_EQ(rig.cap->state(), FastState::running);
  EXPECT_EQ(rig.grab(0ms), 2);  // no retry delay
  EXPECT_EQ(rig.world.attaches, 2);
}

TEST(RecoveringCapture, AttachFailuresGiveUpOnTheEighthOrAtOnceWhenLost) {
  struct Case {
    bool lost;
    int failures_to_give_up;
  };
  for (const Case c : {Case{false, 8}, Case{true, 1}}) {
    SCOPED_TRACE(c.lost);
    Rig rig;
    rig.world.resize = true;
    rig.grab(0ms);  // segment dropped
    rig.world.attach_failures = 100;
    rig.world.attach_lost = c.lost;
    auto at = 0ms;
    for (int i = 1; i <= c.failures_to_give_up; ++i) {
      EXPECT_NE(rig.cap->state(), FastState::given_up);
      rig.grab(at);
      // Grabs before the retry instant do not try again.
      rig.grab(at + 100ms);
      EXPECT_EQ(rig.world.attaches, 1 + i);
      at += 250ms;
    }
    EXPECT_EQ(rig.cap->state(), FastState::given_up);
    EXPECT_EQ(rig.grab(at), 1);
    EXPECT_EQ(rig.world.opens, 1);  // re-opened, and its attach failed again
  }
}

TEST(RecoveringCapture, SuccessfulAttachResetsTheFailureCount) {
  Rig rig;
  rig.world.resize = true;
  rig.grab(0ms);
  rig.world.attach_failures = 7;
  for (int i = 0; i < 7; ++i) rig.grab(i * 250ms);
  EXPECT_EQ(rig.cap->attach_failures(), 7u);
  EXPECT_EQ(rig.grab(7 * 250ms), 2);
  EXPECT_EQ(rig.cap->attach_failures(), 0u);
  EXPECT_EQ(rig.cap->state(), FastState::running);
}

TEST(RecoveringCapture, FailedReopenRetriesEvery250ms) {
  Rig rig;
  rig.world.copy_fails = true;
  rig.grab(0ms);
  rig.world.copy_fails = false;
  rig.world.open_failures = 2;
  rig.grab(250ms);
  rig.grab(400ms);
  EXPECT_EQ(rig.world.opens, 1);
  rig.grab(500ms);
  EXPECT_EQ(rig.world.opens, 2);
  EXPECT_EQ(rig.grab(750ms), 2);
  EXPECT_EQ(rig.world.opens, 3);
}

TEST(RecoveringCapture, FillInOnlyWhenOnAndAtMostEvery100ms) {
  struct Case {
    bool on;
    std::vector<int> pictures;  // first bytes at 0, 50, 100 and 150 ms
    int fills;
  };
  for (const Case& c : {Case{false, {1, 1, 1, 1}, 0}, Case{true, {200, 200, 200, 200}, 2}}) {
    SCOPED_TRACE(c.on);
    Rig rig;
    rig.world.fill_on = c.on;
    rig.world.copy_fails = true;
    std::vector<int> got;
    for (auto at : {0ms, 50ms, 100ms, 150ms}) got.push_back(rig.grab(at));
    EXPECT_EQ(got, c.pictures);
    EXPECT_EQ(rig.world.fills, c.fills);
  }
}

TEST(RecoveringCapture, FillInStopsOnceTheFastPathIsBack) {
  Rig rig;
  rig.world.fill_on = true;
  rig.world.copy_fails = true;
  EXPECT_EQ(rig.grab(0ms), 200);
  rig.world.copy_fails = false;
  EXPECT_EQ(rig.grab(250ms), 2);
  EXPECT_EQ(rig.grab(400ms), 3);
  EXPECT_EQ(rig.world.fills, 1);
}

TEST(RecoveringCapture, WarningsOfOneBackendAtMostEvery30s) {
  LogCapture log;
  Rig rig;
  rig.world.fill_on = true;
  rig.world.fill_fails = true;
  rig.world.copy_fails = true;
  rig.world.open_failures = 1000;
  for (auto at = 0ms; at <= 61000ms; at += 100ms) rig.grab(at);
  // Re-opening is tried every 250 ms and fill-ins every 100 ms, each failing.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"warning copy：boom", "warning reopen：no server",
                                      "warning reopen：no server"}));
}

TEST(WarnLimiter, LetsOneTextThroughPer30s) {
  LogCapture log;
  WarnLimiter limiter;
  const auto t0 = CaptureClock::now();
  const std::pair<std::chrono::milliseconds, bool> cases[] = {{0ms, true},      {1ms, false},
                                                              {29999ms, false}, {30000ms, true},
                                                              {59999ms, false}, {60000ms, true}};
  for (const auto& [at, logged] : cases) {
    SCOPED_TRACE(at.count());
    EXPECT_EQ(limiter.warn("text " + std::to_string(at.count()), t0 + at), logged);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning text 0", "warning text 30000",
                                                   "warning text 60000"}));
}

TEST(PictureBuffer, PacksRowsAndOrdersChannels) {
  // Two pixels per row, 4 bytes of padding, red in byte 0.
  const std::vector<std::uint8_t> px = {1, 2, 3, 9, 4,  5,  6,  9, 0, 0, 0, 0,
                                        7, 8, 9, 9, 10, 11, 12, 9, 0, 0, 0, 0};
  Picture p{px.data(), px.size(), 2, 2, 12, 0, 1, 2};
  PictureBuffer buf;
  buf.assign(p);
  EXPECT_EQ(buf.bytes,
            (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));
  const Picture v = buf.view();
  EXPECT_EQ(v.stride, 8u);
  EXPECT_EQ(v.len, 16u);
  EXPECT_EQ(v.red, 2);
}

}  // namespace
}  // namespace vq::desktop
