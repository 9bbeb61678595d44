// The camera share against the synthetic cameras: the statistics record, the fall-back from a
// screen that cannot be captured, the local controls, and the microphone thread over a scripted
// sound source.
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tolva/camera/control_record.hpp"
#include "tolva/camera/share.hpp"
#include "vq-net/json_text.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tolva::CameraShare;

// 20 ms of a quiet tone per read, paced like a device.
class ToneSource final : public vq::audio::AudioSource {
 public:
  const std::string& description() const override { return name_; }
  std::string_view backend() const override { return "test"; }
  vq::Result<void> read(std::vector<std::int16_t>& out) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 960; ++i) out.push_back(static_cast<std::int16_t>((i % 40) * 200 - 4000));
    return vq::Result<void>{};
  }

 private:
  std::string name_ = "测试麦克风";
};

tolva::SharePlatform test_platform() {
  tolva::SharePlatform p = tolva::local_share_platform();
  p.start_capture = [](const std::string& display) -> vq::Result<vq::desktop::CaptureStart> {
    return vq::Error::msg("没有显示器 " + display);
  };
  p.list_displays = []() -> vq::Result<std::vector<tolva::DisplayInfo>> {
    return std::vector<tolva::DisplayInfo>{};
  };
  p.start_mic = [] {
    return vq::audio::start_audio_capture(
        32, 1, true,
        [](vq::audio::Source, std::uint8_t,
           std::uint32_t) -> vq::Result<std::unique_ptr<vq::audio::AudioSource>> {
          return std::unique_ptr<vq::audio::AudioSource>(std::make_unique<ToneSource>());
        });
  };
  return p;
}

class CameraShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VQ_CAMERA_FAKE", "3", 1);
    share_ = tolva::make_camera_share(test_platform());
    tolva::ensure_supervisor(*share_, ctx_.get_executor(), pool_.get_executor());
  }
  void TearDown() override {
    // Joined outside the state lock: the camera thread takes it when a viewer wants a keyframe.
    tolva::ShareSource left;
    {
      std::lock_guard lk(share_->state_mu);
      left = std::exchange(share_->state.source, std::monostate{});
    }
    left = std::monostate{};
    tolva::set_microphone(*share_, std::nullopt);
    unsetenv("VQ_CAMERA_FAKE");
  }

  // Runs the runtime until `done` holds or 10 s passed.
  template <class Pred>
  bool run_until(Pred done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      ctx_.run_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  vq::Result<void> join(const std::string& display) {
    std::optional<vq::Result<void>> got;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          got.emplace(co_await tolva::join_camera_share(share_, display, 30, 320));
        },
        asio::detached);
    EXPECT_TRUE(run_until([&] { return got.has_value(); }));
    return got ? std::move(*got) : vq::Error::msg("join did not end");
  }

  json stats() { return tolva::share_stats(*share_); }
  std::string device() {
    json s = stats();
    return s["device"].is_string() ? s["device"].get<std::string>() : std::string();
  }
  bool camera_runs() {
    std::lock_guard lk(share_->state_mu);
    return std::holds_alternative<vq::desktop::CameraHandle>(share_->state.source);
  }

  asio::io_context ctx_;
  asio::thread_pool pool_{2};
  std::shared_ptr<CameraShare> share_;
};

TEST_F(CameraShareTest, StatisticsOfAShareThatNeverStarted) {
  const json want = json::parse(R"({"backend":"camera","camera":null,"cameras":[],"device":null,
    "mic":"","mirror":true,"muted":false,"on":true,"paused":null,"rotation":0,"screen":null,
    "screen_error":null,"screen_error_n":0,"screens":[],"source":"camera"})");
  EXPECT_EQ(stats(), want);
  EXPECT_FALSE(stats().contains("error"));
}

TEST_F(CameraShareTest, AScreenThatCannotBeCapturedFallsBackToTheCameraInTheSameStart) {
  {
    std::lock_guard lk(share_->state_mu);
    share_->state.screen = "DISPLAY9";
  }
  ASSERT_TRUE(join("camera:back"));
  const json s = stats();
  EXPECT_EQ(s["screen_error_n"], 1);
  EXPECT_EQ(s["screen_error"], "没有显示器 DISPLAY9");
  EXPECT_TRUE(s["screen"].is_null());
  EXPECT_EQ(s["source"], "camera");
  EXPECT_EQ(s["device"], "fake:1");  // "back" is the second camera
  EXPECT_EQ(s["camera"], "测试画面 2");
  EXPECT_EQ(s["cameras"].size(), 3U);
  EXPECT_EQ(s["backend"], "fake");
  EXPECT_EQ(s["format"], "i420");
  EXPECT_FALSE(s.contains("error"));
}

TEST_F(CameraShareTest, ACameraThatIsNotThereFailsTheJoinAndIsRecorded) {
  vq::Result<void> got = join("camera:9");
  ASSERT_FALSE(got);
  EXPECT_EQ(tolva::share_error_text(got.error()).rfind("没有摄像头 9（有：", 0), 0U);
  EXPECT_EQ(stats()["error"], tolva::share_error_text(got.error()));
  // A switched-off camera is a success that starts nothing.
  tolva::handle_control(share_, R"({"t":"camera","on":false})");
  EXPECT_TRUE(join("camera"));
  EXPECT_FALSE(camera_runs());
}

TEST_F(CameraShareTest, FlipGoesRoundTheCamerasAndSwitchOffStopsTheSource) {
  tolva::ViewerJoin viewer = tolva::add_viewer(*share_->hub, {"test", 320, 30});
  ASSERT_TRUE(join("camera:2"));
  EXPECT_EQ(device(), "fake:2");
  // Nothing chosen: the first camera, even while another runs; then round the list.
  for (const char* want : {"fake:0", "fake:1", "fake:2", "fake:0"}) {
    tolva::handle_control(share_, R"({"t":"flip"})");
    EXPECT_TRUE(run_until([&] { return camera_runs() && device() == want; })) << want;
  }
  // A device and the switch in one record: the switch happens, the camera stays off.
  tolva::handle_control(share_, R"({"t":"camera","device":"fake:1","on":false})");
  EXPECT_TRUE(run_until([&] { return !camera_runs(); }));
  ctx_.run_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(camera_runs());
  EXPECT_FALSE(stats()["on"].get<bool>());
  tolva::handle_control(share_, R"({"t":"camera","on":true})");
  EXPECT_TRUE(run_until([&] { return camera_runs() && device() == "fake:1"; }));
  // Records the share does not take change nothing.
  for (const char* ignored : {"not json", "[1]", R"({"t":5})", R"({"t":"release_all"})",
                              R"({"t":"mic","on":"no"})", R"({"t":"camera","on":1})"}) {
    tolva::handle_control(share_, ignored);
  }
  EXPECT_FALSE(stats()["muted"].get<bool>());
  EXPECT_TRUE(stats()["on"].get<bool>());
  tolva::handle_control(share_, R"({"t":"mic","on":false})");
  EXPECT_TRUE(stats()["muted"].get<bool>());
  tolva::remove_viewer(*share_->hub, viewer.id);
}

TEST_F(CameraShareTest, TheMicrophoneStreamsUntilMutedOrStopped) {
  auto [tx, rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(32);
  tolva::set_microphone(*share_, std::move(tx));
  std::optional<std::vector<std::uint8_t>> packet = rx.receive_for(std::chrono::seconds(5));
  ASSERT_TRUE(packet);
  EXPECT_EQ((*packet)[0], 'A');
  EXPECT_EQ(stats()["mic"], "测试麦克风");

  tolva::handle_control(share_, R"({"t":"mic","on":false})");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  while (rx.try_receive().item) {
  }
  EXPECT_FALSE(rx.receive_for(std::chrono::milliseconds(300)));
  tolva::handle_control(share_, R"({"t":"mic","on":true})");
  EXPECT_TRUE(rx.receive_for(std::chrono::seconds(2)));

  // A new sender replaces the thread; none stops it and clears the status.
  auto [tx2, rx2] = vq::aio::make_channel<std::vector<std::uint8_t>>(32);
  tolva::set_microphone(*share_, std::move(tx2));
  EXPECT_TRUE(rx2.receive_for(std::chrono::seconds(5)));
  tolva::set_microphone(*share_, std::nullopt);
  EXPECT_EQ(stats()["mic"], "");
  // The thread lets go of the sender within one poll: the channel ends.
  bool ended = false;
  for (int i = 0; i < 50 && !ended; ++i) {
    while (rx2.try_receive().item) {
    }
    ended = rx2.ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
}

TEST_F(CameraShareTest, AMicrophoneThatCannotOpenShowsWhyAndClosesTheChannel) {
  auto share = tolva::make_camera_share([] {
    tolva::SharePlatform p = test_platform();
    p.start_mic = []() -> vq::Result<vq::audio::AudioCapture> {
      return vq::Error::msg("没有声音服务");
    };
    return p;
  }());
  auto [tx, rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(32);
  tolva::set_microphone(*share, std::move(tx));
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = rx.ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(tolva::share_stats(*share)["mic"], "开不了：没有声音服务");
}

}  // namespace

namespace {

TEST(CameraShareRestart, ANewRuntimeClosesTheViewersOfTheOldOne) {
  auto share = tolva::make_camera_share(test_platform());
  auto viewer = std::make_optional(tolva::add_viewer(*share->hub, {"old", 0, 30}));
  {
    asio::io_context first;
    tolva::ensure_supervisor(*share, first.get_executor(), first.get_executor());
    first.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(share->current_run());
    // The same runtime again: the supervisor stays, the viewer too.
    tolva::ensure_supervisor(*share, first.get_executor(), first.get_executor());
    EXPECT_EQ(tolva::viewer_count(*share->hub), 1U);
  }
  // The runtime is gone with its supervisor.
  EXPECT_FALSE(share->current_run());
  asio::io_context second;
  tolva::ensure_supervisor(*share, second.get_executor(), second.get_executor());
  EXPECT_TRUE(share->current_run());
  EXPECT_EQ(tolva::viewer_count(*share->hub), 0U);
  EXPECT_TRUE(viewer->items.ended());
  // Later viewers join the same hub.
  tolva::ViewerJoin next = tolva::add_viewer(*share->hub, {"new", 0, 30});
  EXPECT_EQ(tolva::viewer_count(*share->hub), 1U);
  second.run_for(std::chrono::milliseconds(50));
  tolva::remove_viewer(*share->hub, next.id);
}

// What the share takes of a control record: the record and, for "screen", what it shares.
TEST(ShareControlRecord, WhatEachRecordAsksFor) {
  namespace c = tolva::share_control;
  struct Case {
    const char* text;
    std::optional<tolva::ShareControl> want;
    std::optional<std::string> target;  // "screen" only
  };
  const Case cases[] = {
      {R"({"t":"mic","on":false})", c::Mic{false}, {}},
      {R"({"t":"mic"})", std::nullopt, {}},
      {R"({"t":"mic","on":1})", std::nullopt, {}},
      {R"({"t":"camera","device":"back","on":"yes"})", c::Camera{std::nullopt, "back"}, {}},
      {R"({"t":"screen","on":true,"display":"DP-1"})", c::Screen{true, "DP-1"}, "DP-1"},
      {R"({"t":"screen","on":true,"display":3})", c::Screen{true, std::nullopt}, ""},
      {R"({"t":"screen","on":"true","display":"DP-1"})", c::Screen{false, "DP-1"}, std::nullopt},
      {R"({"t":"screen"})", c::Screen{}, std::nullopt},
      {R"({"t":"screens"})", c::Screens{}, {}},
      {R"({"t":"flip"})", c::Flip{}, {}},
      {R"({"t":"hangup"})", c::Hangup{}, {}},
      {R"({"t":"release_all"})", std::nullopt, {}},
      {R"({"t":7})", std::nullopt, {}},
      {"{not json", std::nullopt, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const std::optional<tolva::ShareControl> got = tolva::parse_share_control(k.text);
    EXPECT_EQ(got, k.want);
    if (const auto* screen = got ? std::get_if<c::Screen>(&*got) : nullptr) {
      EXPECT_EQ(tolva::screen_target(*screen), k.target);
    }
  }
  // A record nested deeper than the one JSON parse takes is no record, whatever its tag.
  auto nested = [](int depth) {
    return R"({"t":"flip","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(tolva::parse_share_control(nested(vq::kMaxJsonDepth + 1)), std::nullopt);
  EXPECT_EQ(tolva::parse_share_control(nested(8)), tolva::ShareControl(c::Flip{}));
}

}  // namespace
