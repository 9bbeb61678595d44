// Capture backend selection against stand-in backends: probe order, fallback, fatal failures
// and the log lines that name the outcome.
#include "vq-desktop/screen_capture.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-net/tests/log_capture.hpp"

namespace vq::desktop {
namespace {

class NamedBackend final : public CaptureBackend {
 public:
  explicit NamedBackend(std::string name) : name_(std::move(name)) {}
  Result<Picture> grab() override { return Picture{}; }
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

// How one stand-in answers: opens as a backend of that name, or fails for that reason.
struct Answer {
  std::optional<CaptureFailure> failure;  // none: opens
  const char* text;                       // the backend's name, or the error's text
};

TEST(SelectCaptureBackend, FollowsTheProbeOrderAndTheFailureReasons) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    const char* tried;
    const char* chosen;  // the backend's name, or the error's text
    bool ok;
    std::vector<std::string> log;  // every line, in order
  };
  constexpr auto unavailable = CaptureFailure::unavailable;
  constexpr auto fatal = CaptureFailure::fatal;
  const Case cases[] = {
      {"first opens", {{{}, "a"}, {{}, "b"}}, "A", "a", true, {"info capture backend: a"}},
      {"falls back",
       {{unavailable, "no shm"}, {{}, "b"}},
       "AB",
       "b",
       true,
       {"warning 显示器 \\\\.\\DISPLAY2 用不了 A（no shm），退回 B", "info capture backend: b"}},
      {"fatal stops", {{fatal, "no server"}, {{}, "b"}}, "A", "no server", false, {}},
      {"fatal after a fallback",
       {{unavailable, "no shm"}, {fatal, "gone"}, {{}, "c"}},
       "AB",
       "gone",
       false,
       {"warning 显示器 \\\\.\\DISPLAY2 用不了 A（no shm），退回 B"}},
      {"the last failure is returned",
       {{unavailable, "no shm"}, {unavailable, "odd pixels"}},
       "AB",
       "odd pixels",
       false,
       {"warning 显示器 \\\\.\\DISPLAY2 用不了 A（no shm），退回 B"}},
      {"one forced candidate", {{unavailable, "odd pixels"}}, "A", "odd pixels", false, {}},
      {"nothing to try", {}, "", "显示器 \\\\.\\DISPLAY2 没有可用的抓屏方式", false, {}},
  };
  const Monitor m{"\\\\.\\DISPLAY2", 0, 0, 640, 480, false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tried;
    std::vector<CaptureCandidate> order;
    const char* labels[] = {"A", "B", "C"};
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      order.push_back({labels[i],
                       [&tried, &m, label = labels[i], a = c.answers[i]](
                           std::string_view display, const Monitor& seen) -> CaptureOpen {
                         EXPECT_EQ(display, "2");
                         EXPECT_EQ(seen, m);
                         tried += label;
                         if (a.failure) return CaptureOpenError{*a.failure, Error::msg(a.text)};
                         return CaptureBackendPtr(std::make_unique<NamedBackend>(a.text));
                       }});
    }
    test::LogCapture log;
    auto r = select_capture_backend(order, "2", m);
    EXPECT_EQ(tried, c.tried);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? std::string((*r)->name()) : r.error().text(), c.chosen);
    std::string want;
    for (const auto& line : c.log) want += line + "\n";
    EXPECT_EQ(log.text(), want);
  }
}

}  // namespace
}  // namespace vq::desktop
