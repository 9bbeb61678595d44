// The V4L2 back end over a scripted device: mode choice, mode reading, capture-node listing,
// streaming with the newest-frame slot, its endings and the open limit; and a real node where
// the machine has one.
#include "vq-desktop/camera/v4l2.hpp"

#include <stdlib.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vq-desktop/tests/camera/scripted_v4l2.hpp"

namespace vq::desktop {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDevice;
using testing::ScriptedEvent;
using testing::ScriptedSize;
using testing::ScriptedSystem;

MfMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t fps, CameraFormat f) {
  MfMode m;
  m.width = w;
  m.height = h;
  m.fps = fps;
  m.format = f;
  return m;
}

TEST(V4l2Modes, Choice) {
  using F = CameraFormat;
  const std::vector<MfMode> three = {mode(1920, 1080, 30, F::mjpeg), mode(1280, 720, 30, F::yuyv),
                                     mode(640, 480, 30, F::yuyv)};
  const std::vector<MfMode> aspect = {mode(1280, 960, 30, F::yuyv), mode(1280, 720, 30, F::yuyv)};
  const std::vector<MfMode> big = {mode(1920, 1080, 30, F::mjpeg), mode(1920, 1080, 30, F::yuyv)};
  const std::vector<MfMode> slow = {mode(640, 480, 10, F::yuyv), mode(3840, 2160, 15, F::mjpeg)};
  const std::vector<MfMode> rates = {mode(1280, 720, 15, F::yuyv), mode(1280, 720, 30, F::yuyv),
                                     mode(1280, 720, 60, F::yuyv)};
  // want is the position in the list. The frame rate weighs first: asked for 30, a 4K mode at 15
  // beats 640 × 480 at 10, but asked for 10 both are fast enough and the nearer size wins.
  // Distance comes next, then the 16:9 shape and the format.
  struct Case {
    const std::vector<MfMode>* modes;
    std::uint32_t max_width, fps;
    std::size_t want;
  } cases[] = {
      {&three, 1280, 30, 1},   // nearest side
      {&three, 1920, 30, 0},   // distance weighs before format
      {&aspect, 1280, 30, 1},  // 16:9
      {&big, 640, 30, 1},      // only larger sizes: the nearest, then not MJPEG
      {&slow, 640, 30, 1},     // 10 per second loses to 15 when 30 is asked
      {&slow, 640, 10, 0},     // … but not when 10 is asked
      {&rates, 1280, 30, 1},   // 30 and 60 both give the asked 30: the first recorded wins
      {&rates, 1280, 60, 2},  {&rates, 1280, 10, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_mode(*c.modes, c.max_width, c.fps), c.want)
        << c.max_width << " " << c.fps << " " << c.modes->size();
  }
  // No modes gives no choice, so callers must check before they use the position.
  EXPECT_FALSE(choose_mode({}, 1280, 30));
}

TEST(V4l2Modes, ReadFromTheDevice) {
  ScriptedSystem sys;
  auto d = sys.add("/dev/video0");
  // 30000 / 1001 is 29.97 and rounds to 30. An interval with a zero on either side would mean a
  // division by zero or a rate of zero, so it is read as 30.
  ScriptedSize ntsc{640, 480, V4L2_FRMSIZE_TYPE_DISCRETE, {{1001, 30000}, {0, 1}, {1, 0}, {1, 15}}};
  ScriptedSize none{320, 240, V4L2_FRMSIZE_TYPE_DISCRETE, {}};
  ScriptedSize tiny{1, 1, V4L2_FRMSIZE_TYPE_DISCRETE, {{1, 30}}};
  ScriptedSize range{
      1920, 1080, V4L2_FRMSIZE_TYPE_STEPWISE, {{1, 60}}, V4L2_FRMIVAL_TYPE_CONTINUOUS};
  // GREY offers the same sizes as YUYV but adds no modes, since the format is not one the camera
  // code takes. The 1 × 1 size is dropped as well. That leaves five modes from YUYV and one each
  // from MJPEG and NV12, seven in all.
  d->formats = {{V4L2_PIX_FMT_GREY, {ntsc}},
                {V4L2_PIX_FMT_YUYV, {ntsc, none, tiny}},
                {V4L2_PIX_FMT_MJPEG, {range}},
                {V4L2_PIX_FMT_NV12, {none}}};
  auto node = sys.open("/dev/video0");
  ASSERT_TRUE(node);
  const auto modes = read_modes(**node);
  struct Want {
    std::uint32_t w, h, fps;
    CameraFormat f;
  } want[] = {
      {640, 480, 30, CameraFormat::yuyv},  // 1001 / 30000
      {640, 480, 30, CameraFormat::yuyv},  // a zero numerator
      {640, 480, 30, CameraFormat::yuyv},  // a zero denominator
      {640, 480, 15, CameraFormat::yuyv},    {320, 240, 30, CameraFormat::yuyv},  // no intervals
      {1920, 1080, 60, CameraFormat::mjpeg},  // the range's largest size, shortest interval
      {320, 240, 30, CameraFormat::nv12},
  };
  ASSERT_EQ(modes.size(), std::size(want));
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // The index counts the modes that were kept, across formats, and not the driver's own index
    // within a format.
    EXPECT_EQ(modes[i].index, i);
    EXPECT_EQ(modes[i].width, want[i].w) << i;
    EXPECT_EQ(modes[i].height, want[i].h) << i;
    EXPECT_EQ(modes[i].fps, want[i].fps) << i;
    EXPECT_EQ(modes[i].format, want[i].f) << i;
  }
  EXPECT_EQ(interval_fps(1001, 30000), 30u);
  EXPECT_EQ(interval_fps(0, 30), 30u);
  EXPECT_EQ(interval_fps(1, 25), 25u);
}

// A stride of 0 or one that is negative as a signed number is replaced by the packed row: 1280
// bytes for 640 pixels of YUYV, 640 for NV12. A larger one such as 1344 is padding and must be
// kept, or rows would be read at the wrong places. MJPEG gets 0 whatever the driver says.
TEST(V4l2Modes, ReadBackStrideAndRate) {
  struct Case {
    std::uint32_t fourcc;
    std::optional<std::uint32_t> bpl;
    bool rate_control;
    std::uint32_t fps;
    std::uint32_t want_stride, want_fps;
  } cases[] = {
      {V4L2_PIX_FMT_YUYV, 0, true, 30, 1280, 30},
      {V4L2_PIX_FMT_YUYV, 0x80000000u, true, 30, 1280, 30},  // negative as a signed number
      {V4L2_PIX_FMT_YUYV, 1344, true, 15, 1344, 15},
      {V4L2_PIX_FMT_NV12, 0, false, 30, 640, 25},  // no G_PARM: the mode's rate
      {V4L2_PIX_FMT_MJPEG, 1280, true, 30, 0, 30},
  };
  for (const Case& c : cases) {
    ScriptedSystem sys;
    auto d = sys.add("/dev/video0");
    d->answered_stride = c.bpl;
    d->rate_control = c.rate_control;
    auto node = sys.open("/dev/video0");
    ASSERT_TRUE(node);
    MfMode m;
    m.width = 640;
    m.height = 480;
    // The mode's own rate of 25 matches neither the interval nor any asked rate, so a 25 in the
    // result can come from this field alone. That is the case when the driver does not answer
    // G_PARM.
    m.fps = 25;
    m.format = *camera_format_of(c.fourcc);
    m.interval_num = 1;
    m.interval_den = 30;
    auto n = set_mode(**node, m, c.fps);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->stride, c.want_stride) << c.fourcc;
    EXPECT_EQ(n->fps, c.want_fps) << c.fourcc;
    EXPECT_EQ(n->width, 640u);
  }
}

// A node is listed when it can both capture video and stream. One that cannot be opened is passed
// over without failing the whole list.
TEST(V4l2List, OnlyCaptureNodes) {
  ScriptedSystem sys;
  sys.add("/dev/video0", "/dev/v4l/by-id/usb-Cam-video-index0")->card = "Cam";
  // A webcam often brings a second node for metadata. It has a link of its own but delivers no
  // pictures.
  sys.add("/dev/video1", "/dev/v4l/by-id/usb-Cam-video-index1")->caps =
      V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  sys.add("/dev/video2")->caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
  sys.add("/dev/video3")->caps = V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING;
  sys.add("/dev/video4")->caps = V4L2_CAP_VIDEO_CAPTURE;  // no streaming
  sys.add("/dev/video5")->card = "";
  sys.add("/dev/video6")->opens = false;
  // These bytes are not valid UTF-8, so the camera gets the same generic name as one whose card
  // field is empty.
  sys.add("/dev/video7")->card = "\xff\xfe";
  auto l = list_v4l2_cameras(sys);
  ASSERT_TRUE(l);
  // The id is the stable link where there is one, since video numbers can change between boots,
  // and the node path otherwise.
  const std::vector<CameraInfo> want = {{"/dev/v4l/by-id/usb-Cam-video-index0", "Cam"},
                                        {"/dev/video5", "摄像头"},
                                        {"/dev/video7", "摄像头"}};
  EXPECT_EQ(*l, want);
}

// The bytes run Y, U, Y, V. Each even byte is luma y and each odd one is neutral chroma 128, so
// the first byte of a frame tells which picture it is.
std::vector<std::uint8_t> yuyv(std::uint32_t w, std::uint32_t h, std::uint8_t y) {
  std::vector<std::uint8_t> b(std::size_t{w} * h * 2);
  for (std::size_t i = 0; i < b.size(); i += 2) b[i] = y, b[i + 1] = 128;
  return b;
}

// The MJPEG mode comes first and is the largest, so a test that gets 1280 or 640 wide YUYV shows
// that the mode was chosen by fit and not by its place in the list.
std::shared_ptr<ScriptedDevice> webcam(ScriptedSystem& sys) {
  auto d = sys.add("/dev/video0", "/dev/v4l/by-id/usb-Cam-video-index0");
  d->formats = {{V4L2_PIX_FMT_MJPEG, {{1920, 1080, V4L2_FRMSIZE_TYPE_DISCRETE, {{1, 30}}}}},
                {V4L2_PIX_FMT_YUYV,
                 {{1280, 720, V4L2_FRMSIZE_TYPE_DISCRETE, {{1, 30}, {1, 15}}},
                  {640, 480, V4L2_FRMSIZE_TYPE_DISCRETE, {{1, 30}}}}}};
  return d;
}

// Polls until there is a picture or an error. When time runs out it returns the last empty
// success, so callers check has_value as well. The clock is read after the call, so at least one
// poll is made.
Result<std::optional<CameraFrame>> next_within(CameraSource& cam, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto f = cam.next_frame(100ms);
    if (!f || f->has_value() || std::chrono::steady_clock::now() > end) return f;
  }
}

TEST(V4l2Camera, StreamsTheNewestFrameThenReportsItsErrorOnce) {
  ScriptedSystem sys;
  auto d = webcam(sys);
  const CameraInfo info{"/dev/v4l/by-id/usb-Cam-video-index0", "Cam"};
  auto cam = open_v4l2_camera(sys, info, 1280, 30);
  ASSERT_TRUE(cam) << cam.error().text();
  // These values come from the scripted driver's side and show what was set, not what the camera
  // claims about itself.
  EXPECT_EQ(d->set_fourcc, V4L2_PIX_FMT_YUYV);
  EXPECT_EQ(d->set_width, 1280u);
  EXPECT_EQ(d->set_den, 30u);
  const CameraDescription desc = (*cam)->describe();
  EXPECT_EQ(desc.backend, "v4l2");
  EXPECT_EQ(desc.format, "yuyv");
  EXPECT_EQ(desc.width, 1280u);
  EXPECT_EQ(desc.fps, 30u);
  EXPECT_EQ(desc.id, info.id);

  // A zero timeout polls: with nothing pushed yet it answers an empty success at once.
  auto none = (*cam)->next_frame(0ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  d->push({yuyv(1280, 720, 50)});
  d->push({yuyv(1280, 720, 60)});
  // Both may land before the take: then only the newer one is seen.
  auto f = next_within(**cam, 5s);
  ASSERT_TRUE(f && f->has_value());
  EXPECT_EQ((*f)->layout, CameraLayout::yuyv);
  EXPECT_EQ((*f)->stride, 2560u);
  EXPECT_EQ((*f)->data.size(), 1280u * 720 * 2);
  // The capture thread and this one race, so either outcome is right: both frames in turn, or the
  // newer one alone. What may not happen is the older frame after the newer, or the newer one
  // lost.
  if ((*f)->data[0] == 50) {
    auto g = next_within(**cam, 5s);
    ASSERT_TRUE(g && g->has_value());
    EXPECT_EQ((*g)->data[0], 60);
  } else {
    EXPECT_EQ((*f)->data[0], 60);
  }
  // ENODEV is what a driver answers after the device is unplugged.
  d->push({{}, 0, ENODEV});
  auto e = next_within(**cam, 5s);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "摄像头出错了（拔掉了？被别的程序拿走了？）");
  // The error is handed out once. Later calls are empty successes again, so a caller has to act on
  // the first one.
  auto after = (*cam)->next_frame(50ms);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  cam->reset();
  // Read straight after the reset, so destroying the camera must have released the node by then
  // and not some time later in the background.
  EXPECT_TRUE(d->closed);
}

// The last-buffer flag and EPIPE both mean that the stream has ended and share one text. Any other
// errno value is reported as a failed dequeue with the system's message.
TEST(V4l2Camera, Endings) {
  struct Case {
    ScriptedEvent event;
    const char* text;
  } cases[] = {
      {{{1, 2, 3}, V4L2_BUF_FLAG_LAST, 0}, "摄像头的画面结束了"},
      {{{}, 0, EPIPE}, "摄像头的画面结束了"},
      {{{}, 0, EINVAL}, "取帧失败：Invalid argument"},
  };
  for (auto& c : cases) {
    ScriptedSystem sys;
    auto d = webcam(sys);
    auto cam = open_v4l2_camera(sys, {"/dev/video0", "Cam"}, 640, 30);
    ASSERT_TRUE(cam) << cam.error().text();
    EXPECT_EQ(d->set_width, 640u);
    // If this frame were passed on, next_within would return it as a picture and the check for an
    // error below would fail.
    d->push({{1, 2, 3, 4}, V4L2_BUF_FLAG_ERROR, 0});  // a damaged frame is skipped
    d->push(c.event);
    auto e = next_within(**cam, 5s);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().text(), c.text);
  }
}

TEST(V4l2Camera, OpenFailures) {
  {
    ScriptedSystem sys;
    // H.264 is a format the camera code does not take, so the device opens but has no usable mode.
    sys.add("/dev/video0")->formats = {
        {V4L2_PIX_FMT_H264, {{640, 480, V4L2_FRMSIZE_TYPE_DISCRETE, {{1, 30}}}}}};
    auto cam = open_v4l2_camera(sys, {"/dev/video0", "Cam"}, 640, 30);
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().text(), "摄像头没有能用的格式");
  }
  {
    ScriptedSystem sys;
    // The driver accepts the chosen format but reports another on read-back. The open has to fail,
    // because the frames would be decoded wrongly.
    webcam(sys)->answered_fourcc = V4L2_PIX_FMT_RGB24;
    auto cam = open_v4l2_camera(sys, {"/dev/video0", "Cam"}, 640, 30);
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().text(), "摄像头没按要的格式出");
  }
  {
    ScriptedSystem sys;
    auto cam = open_v4l2_camera(sys, {"/dev/video9", "Gone"}, 640, 30);
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().text(), "开不了摄像头（/dev/video9）：No such file or directory");
  }
  {
    ScriptedSystem sys;
    // The driver sleeps 4.5 seconds in S_FMT, past the limit of 4, so the open gives up while that
    // call may still be running. The node shares ownership of the device, which therefore stays
    // alive even after sys is gone.
    webcam(sys)->set_format_delay = 4500ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto cam = open_v4l2_camera(sys, {"/dev/video0", "Slow Cam"}, 640, 30);
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().text(), "开摄像头 Slow Cam 开了 4 秒还没出画面（被别的程序占着？）");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
  }
}

TEST(V4l2Camera, OpenedThroughTheCameraList) {
  // With the variable set, synthetic cameras could be listed and the scripted one would not be
  // sure to be opened.
  unsetenv("VQ_CAMERA_FAKE");
  ScriptedSystem sys;
  auto d = webcam(sys);
  std::mutex mu;
  int frames = 0;
  CameraConfig c;  // 1280 wide, 30 per second
  auto h = open_camera(
      sys, c, [] { return true; },
      [&](EncodedFrame) {
        std::lock_guard lk(mu);
        ++frames;
      });
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->info().id, "/dev/v4l/by-id/usb-Cam-video-index0");
  CameraStats s = camera_stats(*h);
  EXPECT_EQ(s.backend, "v4l2");
  // 1280 × 720 × 30 / 12 = 2304.
  EXPECT_EQ(s.kbps, 2304u);
  for (int i = 0; i < 3; ++i) {
    d->push({yuyv(1280, 720, static_cast<std::uint8_t>(40 + i))});
    // 60 ms is well over the 33 ms pace, so no frame is dropped for coming early, and each has
    // time to be taken before the next one replaces it. That is why exactly three are expected.
    std::this_thread::sleep_for(60ms);
  }
  for (int i = 0; i < 100 && camera_stats(*h).encoded < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(camera_stats(*h).encoded, 3u);
  EXPECT_EQ(camera_stats(*h).width, 1280u);
  // Unplugged: the loop ends with the device's text, the handle still answers.
  d->push({{}, 0, ENODEV});
  // The handle outlives the loop, so the final counts and the error can still be read from it.
  for (int i = 0; i < 100 && camera_running(*h); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(camera_running(*h));
  EXPECT_EQ(camera_stats(*h).error, "摄像头出错了（拔掉了？被别的程序拿走了？）");
}

// The device raises no error here, it just never delivers. The open succeeds and it is the capture
// loop that notices the silence.
TEST(V4l2Camera, SilentDeviceStalls) {
  unsetenv("VQ_CAMERA_FAKE");
  ScriptedSystem sys;
  webcam(sys);
  auto h = open_camera(
      sys, {}, [] { return true; }, [](EncodedFrame) {});
  ASSERT_TRUE(h) << h.error().text();
  // Allows up to 8 seconds for the five-second stall limit.
  for (int i = 0; i < 80 && camera_running(*h); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(camera_running(*h));
  EXPECT_EQ(camera_stats(*h).error, "摄像头 5 秒没出画面（拔掉了？被别的程序拿走了？）");
}

// A real capture node: `vivid` or a camera. This machine's kernel has no V4L2 at all.
TEST(V4l2Camera, RealNodeEncodesThirtyFrames) {
  unsetenv("VQ_CAMERA_FAKE");
  auto list = list_cameras();
  ASSERT_TRUE(list) << list.error().text();
  // Without a capture node the test is skipped, not failed, so the suite also runs on machines
  // that have no camera.
  if (list->empty()) {
    GTEST_SKIP() << "no V4L2 capture node under /dev (no /dev/videoN that captures and streams; "
                    "load vivid to run this)";
  }
  std::mutex mu;
  int frames = 0;
  CameraConfig c;
  c.max_width = 640;
  auto h = open_camera(
      c, [] { return true; },
      [&](EncodedFrame) {
        std::lock_guard lk(mu);
        ++frames;
      });
  ASSERT_TRUE(h) << h.error().text();
  // Waits up to 10 seconds but leaves early when the loop has ended by itself. The check below
  // then prints the loop's error, which explains the low count.
  for (int i = 0; i < 200 && camera_stats(*h).encoded < 30 && camera_running(*h); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(camera_stats(*h).encoded, 30u) << camera_stats(*h).error.value_or("");
}

}  // namespace
}  // namespace vq::desktop
