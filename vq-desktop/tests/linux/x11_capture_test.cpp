// The X11 capture backends and the probe order against a real server: each backend opens or
// says why not, and the selector lands on the backend the server allows. The server cases run
// under xvfb_capture_test.sh, once with MIT-SHM and once without.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vq-desktop/display_hold.hpp"
#include "vq-desktop/displays.hpp"
#include "vq-desktop/screen_capture.hpp"
#include "vq-net/tests/log_capture.hpp"

namespace vq::desktop {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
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
  ScopedEnv display("DISPLAY", ":4093");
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

// An X server as clients meet it while it resets: it takes each connection and closes it without
// answering the set-up. Listens on the abstract socket of a free display number (private to the
// network namespace, nothing left on disk).
class HangingUpServer {
 public:
  HangingUpServer() {
    for (int n = 4100 + static_cast<int>(::getpid() % 800); n < 4100 + 900 && fd_ < 0; ++n) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0) {
        fd_ = fd;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
    if (fd_ >= 0) {
      accepter_ = std::thread([this] {
        for (;;) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          // The client's set-up request is taken, so it is the answer that never comes.
          char request[256];
          static_cast<void>(::recv(c, request, sizeof request, 0));
          ::close(c);
        }
      });
    }
  }
  ~HangingUpServer() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
  }
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
  std::thread accepter_;
};

// A server that is there but drops the connection is named, never taken for no display.
TEST(X11CaptureBackends, AServerThatHangsUpIsNamed) {
  // A write after the hang-up must fail, not end the test program.
  struct IgnorePipe {
    void (*old)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { std::signal(SIGPIPE, old); }
  } ignore_pipe;
  HangingUpServer server;
  ASSERT_FALSE(server.display().empty()) << "no free display number";
  ScopedEnv display("DISPLAY", server.display().c_str());
  const std::string named = "连不上 X 显示 " + server.display();

  Result<Monitor> found = find_display("");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().text().starts_with(named)) << found.error().text();
  EXPECT_TRUE(list_monitors().empty());
  const Monitor m{"\\\\.\\DISPLAY1", 0, 0, 640, 480, true};
  for (const Backend& backend : backends) {
    SCOPED_TRACE(backend.name);
    CaptureOpen r = backend.open("", m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, CaptureFailure::fatal);
    EXPECT_TRUE(r.error().error.text().starts_with(named)) << r.error().error.text();
  }
  EXPECT_FALSE(hold_display());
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

// Each look-up opens a connection, asks for RandR and closes it: several threads at once, as
// the captures of two views and the display list do when one view follows another.
TEST_F(X11Server, ConnectionsOpenAndCloseOnSeveralThreadsAtOnce) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failed] {
      for (int i = 0; i < 200; ++i) {
        if (Result<std::vector<Monitor>> m = query_monitors(); !m || m->empty()) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace vq::desktop
