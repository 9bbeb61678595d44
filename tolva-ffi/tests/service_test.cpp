// Service control, the version and default directory texts, and the command-line entry.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolva-ffi/tolva_ffi.h"

namespace {

namespace fs = std::filesystem;

TEST(Cli, AlwaysRefusesNamingTheFirstArgument) {
  struct Case {
    std::vector<const char*> argv;
    int argc;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"tolva"}, 1, "None"},
      {{"tolva", "service"}, 0, "None"},
      {{"tolva", "service", "start"}, 3, "Some(\"service\")"},
      {{"tolva", nullptr, "agent"}, 3, "Some(\"agent\")"},
      {{"tolva", "a \"b\" \\c"}, 2, "Some(\"a \\\"b\\\" \\\\c\")"},
      {{"tolva",
        "1\n2\t3\r4\x01"
        "5\x7f"},
       2,
       "Some(\"1\\n2\\t3\\r4\\u{1}5\\u{7f}\")"},
      {{"tolva",
        "\xFF"
        "x"},
       2,
       "Some(\"\xEF\xBF\xBDx\")"},
      {{"tolva", "服务"}, 2, "Some(\"服务\")"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const int32_t result = tolva_cli(c.argc, c.argv.data());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, "tolva：不认识的参数 " + c.shown + "（这里只管 macOS 的 service / agent）\n");
  }
}

TEST(ServiceCtl, UnknownOperationsFailWithTheirNumber) {
  for (const int op : {3, 0, -1}) {
    char err[128];
    std::memset(err, 'z', sizeof err);
    EXPECT_EQ(tolva_service_ctl(op, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), "不认识的操作 " + std::to_string(op) + "（1 起、2 停）");
  }
  // Cut at a character boundary: "不认识的操作 " is 19 bytes, and 20 leave room for 19.
  char small[20];
  EXPECT_EQ(tolva_service_ctl(3, small, sizeof small), -1);
  EXPECT_STREQ(small, "不认识的操作 ");
}

TEST(ServiceCtl, StoppingAMissingServiceSucceeds) {
  if (tolva_service() != 0) GTEST_SKIP() << "this machine has the tolva service";
  char err[256] = "untouched";
  EXPECT_EQ(tolva_service_ctl(2, err, sizeof err), 0);
  EXPECT_STREQ(err, "untouched");
}

TEST(Version, WholeWithItsNulOrNothing) {
  char buf[32];
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(tolva_version(buf, 20), 19);
  EXPECT_EQ(std::string(buf), "1.0.28（ed07e3a）");
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(tolva_version(buf, 19), -1);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(tolva_version(nullptr, 20), -1);
}

// Sets or clears an environment variable for one scope.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string default_dir() {
  char buf[4096];
  const int32_t n = tolva_default_dir(buf, sizeof buf);
  EXPECT_GE(n, 0);
  return n >= 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(DefaultDir, TolvaDirFirstThenTheUsersConfiguration) {
  {
    EnvScope dir("TOLVA_DIR", "/srv/tolva-data");
    EXPECT_EQ(default_dir(), "/srv/tolva-data");
  }
  {
    EnvScope dir("TOLVA_DIR", "rel/data");
    EXPECT_EQ(default_dir(), (fs::current_path() / "rel/data").string());
  }
  if (tolva_service() == 0) {
    EnvScope dir("TOLVA_DIR", nullptr);
    EnvScope xdg("XDG_CONFIG_HOME", nullptr);
    EnvScope home("HOME", "/home/someone");
    EXPECT_EQ(default_dir(), "/home/someone/.config/tolva");
  }
  EnvScope dir("TOLVA_DIR", "/srv/tolva-data");
  char tiny[8];
  EXPECT_EQ(tolva_default_dir(tiny, sizeof tiny), -1);
}

}  // namespace
