// The X11 capture backends and the probe order against a real server: each backend opens or
// says why not, and the selector lands on the backend the server allows. The server cases run
// under xvfb_capture_test.sh, once with MIT-SHM and once without.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vq-desktop/screen_capture.hpp"
#include "vq-net/tests/log_capture.hpp"

namespace vq::desktop {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Backend {
  const char* name;
  CaptureOpen (*open)(std::string_view, const Monitor&);
};
constexpr Backend backends[] = {{"xshm", open_xshm_backend}, {"x11", open_xgetimage_backend}};

// Without an X server no backend can work, so the selector must not try the next one.
TEST(X11CaptureBackends, NoServerIsFatalForEveryBackend) {
  EnvVar display("DISPLAY", ":4093");
  const Monitor m{"\\\\.\\DISPLAY1", 0, 0, 640, 480, true};
  const char* texts[] = {
      "这台机器上一个显示器都没有（没接显示器，或者在服务里跑、看不到桌面）",
      "连不上 X 显示 :4093",
  };
  for (std::size_t i = 0; i < std::size(backends); ++i) {
    SCOPED_TRACE(backends[i].name);
    CaptureOpen r = backends[i].open("", m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, CaptureFailure::fatal);
    EXPECT_EQ(r.error().error.text(), texts[i]);
  }
}

class X11Server : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* shm = std::getenv("VQ_TEST_XSHM");
    if (std::getenv("DISPLAY") == nullptr || shm == nullptr)
      GTEST_SKIP() << "no private Xvfb (DISPLAY and VQ_TEST_XSHM come from xvfb_capture_test.sh)";
    shm_ = std::string(shm) == "on";
    auto m = find_display("");
    ASSERT_TRUE(m) << m.error().text();
    monitor_ = *m;
  }

  bool shm_ = false;
  Monitor monitor_;
};

TEST_F(X11Server, EachBackendOpensOrSaysItIsUnavailable) {
  for (const Backend& b : backends) {
    SCOPED_TRACE(b.name);
    CaptureOpen r = b.open("", monitor_);
    if (std::string_view(b.name) == "xshm" && !shm_) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().reason, CaptureFailure::unavailable);
      EXPECT_EQ(r.error().error.text(), "X 服务器没有 MIT-SHM");
      continue;
    }
    ASSERT_TRUE(r) << r.error().error.text();
    EXPECT_EQ((*r)->name(), b.name);
    auto pic = (*r)->grab();
    ASSERT_TRUE(pic) << pic.error().text();
    EXPECT_EQ(pic->width, static_cast<std::size_t>(monitor_.right - monitor_.left));
    EXPECT_EQ(pic->height, static_cast<std::size_t>(monitor_.bottom - monitor_.top));
    EXPECT_GE(pic->stride, pic->width * 4);
    EXPECT_EQ(pic->len, pic->stride * pic->height);
  }
}

TEST_F(X11Server, TheProbeLandsOnWhatTheServerAllows) {
  test::LogCapture log(spdlog::level::info);
  auto r = open_screen_capture("");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->name(), shm_ ? "xshm" : "x11");
  EXPECT_TRUE(log.has(shm_ ? "info capture backend: xshm" : "info capture backend: x11"))
      << log.text();
  EXPECT_EQ(log.text().find("退回 XGetImage") != std::string::npos, !shm_) << log.text();
}

}  // namespace
}  // namespace vq::desktop
