// The copy exports' own checks: arguments refused before a copy starts, failures that arrive as
// the last event, and handles that are gone. The copies themselves run against real daemons in
// the window tests (e2e/ui/ui_files_*).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva-ffi/tolva_ffi.h"
#include "vq-net/tests/temp_dir.hpp"

namespace {

// The events of one copy, as the callback gets them.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<nlohmann::json> got;

  static void on(void* user, int64_t, const char* json, int64_t len) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard lock(self->mutex);
    self->got.push_back(nlohmann::json::parse(std::string(json, static_cast<std::size_t>(len))));
    self->cv.notify_all();
  }
  // The last event, once one with "error" or "done" came.
  nlohmann::json last() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return !got.empty() && (got.back().contains("error") || got.back().contains("done"));
    });
    return got.empty() ? nlohmann::json() : got.back();
  }
};

TEST(Copy, ArgumentsAreCheckedBeforeACopyStarts) {
  struct Case {
    const char* dir;
    const char* peer;
    int32_t direction;
    const char* remote;
    bool callback;
    const char* error;
  };
  const Case cases[] = {
      {nullptr, "B", 0, "/x", true, "目录是空指针"},
      {"", "B", 0, "/x", true, "目录是空的"},
      {"/d", nullptr, 0, "/x", true, "对方是空指针"},
      {"/d", "B", 0, "\xff", true, "对方的路径不是 UTF-8"},
      {"/d", "B", 2, "/x", true, "方向不对"},
      {"/d", "B", 0, "/x", false, "没有事件回调"},
  };
  Events events;
  for (const Case& c : cases) {
    char err[128] = "untouched";
    EXPECT_EQ(tolva_copy_start(c.dir, c.peer, c.direction, c.remote, "/tmp", 0,
                               c.callback ? &Events::on : nullptr, &events, err, sizeof err),
              -1);
    EXPECT_STREQ(err, c.error);
  }
  EXPECT_TRUE(events.got.empty());
  EXPECT_EQ(tolva_copy_cancel(987654), -1);
  tolva_copy_free(987654);
}

TEST(Copy, FailuresArriveAsTheLastEvent) {
  vq::test::TempDir tmp;
  const std::string dir = tmp.path().string();
  // No daemon answers on the directory.
  Events down;
  char err[128] = "";
  const int64_t h = tolva_copy_start(dir.c_str(), "B", 0, "/x", dir.c_str(),
                                     TOLVA_COPY_KEEP_EXISTING, &Events::on, &down, err, sizeof err);
  ASSERT_GE(h, 1) << err;
  const nlohmann::json last = down.last();
  EXPECT_NE(last.value("error", "").find("连不上本机的 tolva"), std::string::npos) << last;
  EXPECT_EQ(tolva_copy_cancel(h), 0) << "the handle stays until it is freed";
  tolva_copy_free(h);
  EXPECT_EQ(tolva_copy_cancel(h), -1);

  // An upload of a source that is not there asks no daemon.
  Events up;
  const std::string gone = (tmp.path() / "gone").string();
  const int64_t u =
      tolva_copy_start(dir.c_str(), "B", 1, "/far", gone.c_str(), 0, &Events::on, &up, err, 128);
  ASSERT_GT(u, h);
  EXPECT_EQ(up.last(), (nlohmann::json{{"error", gone + " 不存在"}}));
  EXPECT_EQ(up.got.size(), 1u);
  tolva_copy_free(u);
}

}  // namespace
