// The list of live desktop sessions and the `desk` events the user interfaces get from it; the
// session's desktop controls, chat both ways, and the split of typed text.
#include "tolva/desktop/desk_ctl.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth.hpp"
#include "tolva/core/config.hpp"
#include "tolva/daemon/ctl.hpp"
#include "tolva/desktop/desk_text.hpp"
#include "tolva/desktop/desktop_settings.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;

class DeskViewers : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<tolva::AuthState>();
    sub_ = state_->events->subscribe(io_.get_executor());
    auto [tx, rx] = vq::aio::make_channel<std::string>(32);
    control_ = std::move(tx);
    rx_.emplace(std::move(rx));
  }

  // Every event published so far, as compact text.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (;;) {
      auto next = asio::co_spawn(io_, sub_->next(), asio::use_future);
      io_.run_for(std::chrono::milliseconds(20));
      io_.restart();
      if (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
      std::optional<json> e = next.get();
      if (!e) break;
      out.push_back(e->dump());
    }
    return out;
  }

  std::vector<std::uint64_t> numbers_of(const std::string& id) {
    std::vector<std::uint64_t> out;
    for (const auto& [viewer, number] : tolva::live_desk_viewers(*sessions_)) {
      if (viewer == id) out.push_back(number);
    }
    return out;
  }

  asio::io_context io_;
  std::shared_ptr<tolva::DeskSessions> sessions_ = std::make_shared<tolva::DeskSessions>();
  std::shared_ptr<tolva::AuthState> state_;
  std::shared_ptr<tolva::EventSubscriber> sub_;
  vq::aio::Sender<std::string> control_;
  std::optional<vq::aio::Receiver<std::string>> rx_;
};

TEST_F(DeskViewers, TwoSessionsOfOneViewerLeaveOneAtATime) {
  std::optional<tolva::DeskViewerGuard> first =
      tolva::register_desk_viewer(sessions_, state_, "123456789", "乙机", false, control_);
  std::optional<tolva::DeskViewerGuard> second =
      tolva::register_desk_viewer(sessions_, state_, "123456789", "乙机", true, control_);
  EXPECT_EQ(second->number(), first->number() + 1);
  EXPECT_EQ(numbers_of("123456789"),
            (std::vector<std::uint64_t>{first->number(), second->number()}));

  const std::uint64_t kept = second->number();
  first.reset();
  EXPECT_EQ(numbers_of("123456789"), std::vector<std::uint64_t>{kept});
  tolva::DeskViewerGuard moved = std::move(*second);
  second.reset();  // a moved-from guard releases nothing
  EXPECT_EQ(numbers_of("123456789"), std::vector<std::uint64_t>{kept});
  { tolva::DeskViewerGuard gone = std::move(moved); }
  EXPECT_TRUE(numbers_of("123456789").empty());

  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"({"ev":"desk","from":"123456789","name":"乙机","on":true,"view_only":false})",
                R"({"ev":"desk","from":"123456789","name":"乙机","on":true,"view_only":true})",
                R"({"ev":"desk","from":"123456789","name":"乙机","on":false})",
                R"({"ev":"desk","from":"123456789","name":"乙机","on":false})",
            }));
}

TEST_F(DeskViewers, ReleaseOfAGoneEntryStillTellsTheInterfaces) {
  tolva::DeskViewerGuard guard =
      tolva::register_desk_viewer(sessions_, state_, "987654321", "丙机", false, control_);
  // Emptied by other means.
  tolva::release_desk_viewer(*sessions_, state_.get(), "987654321", "丙机", guard.number());
  EXPECT_TRUE(numbers_of("987654321").empty());
  { tolva::DeskViewerGuard done = std::move(guard); }
  const std::vector<std::string> seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], R"({"ev":"desk","from":"987654321","name":"丙机","on":false})");
}

// ---- desktop controls ----

// Sets TOLVA_ACTION_DRYRUN for one scope.
class DryRun {
 public:
  explicit DryRun(const char* value) {
    if (value) {
      setenv("TOLVA_ACTION_DRYRUN", value, 1);
    } else {
      unsetenv("TOLVA_ACTION_DRYRUN");
    }
  }
  ~DryRun() { unsetenv("TOLVA_ACTION_DRYRUN"); }
};

// A running block or curtain that notes when it is stopped.
vq::desktop::MessageThreadGuard fake_running(std::shared_ptr<std::atomic<int>> stopped) {
  const int fd = eventfd(0, EFD_CLOEXEC);
  std::thread t([fd, stopped] {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
    ++*stopped;
  });
  return vq::desktop::MessageThreadGuard(std::move(t), fd);
}

struct FakeMachine {
  int blocks = 0;
  int curtains = 0;
  std::vector<bool> locks;  // the dry flag of each lock
  std::vector<std::string> runs;
  bool fail_start = false;
  std::optional<std::string> run_failure;
  std::shared_ptr<std::atomic<int>> stopped = std::make_shared<std::atomic<int>>(0);

  tolva::DeskControls controls() {
    tolva::DeskControls c;
    auto start = [this](int& count) -> vq::Result<vq::desktop::MessageThreadGuard> {
      ++count;
      if (fail_start) return vq::Error::msg("没有 X");
      return fake_running(stopped);
    };
    c.block_input = [this, start] { return start(blocks); };
    c.curtain = [this, start] { return start(curtains); };
    c.lock = [this](bool dry) -> vq::Result<std::string> {
      locks.push_back(dry);
      return std::string(dry ? "演习：会调 LockWorkStation" : "LockWorkStation");
    };
    c.run = [this](const std::string& program,
                   const std::vector<std::string>& args) -> vq::Result<void> {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      runs.push_back(line);
      if (run_failure) return vq::Error::msg(*run_failure);
      return {};
    };
    return c;
  }
};

class DeskControlsTest : public DeskViewers {
 protected:
  std::unique_ptr<tolva::DeskCtl> session(bool view_only) {
    return std::make_unique<tolva::DeskCtl>(
        tolva::register_desk_viewer(sessions_, state_, "555000111", "丁机", view_only, control_),
        view_only, machine_.controls());
  }
  std::string answer(tolva::DeskCtl& ctl, const std::string& record) {
    std::optional<vq::msg::DeskFromHost> a =
        tolva::handle_desk_record(ctl, json::parse(record), ":0");
    return a ? tolva::record_text(*a) : "none";
  }
  FakeMachine machine_;
};

TEST_F(DeskControlsTest, ViewOnlySessionsMayOnlyChat) {
  DryRun dry(nullptr);
  auto ctl = session(true);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"t":"action","a":"lock"})",
       R"({"a":"lock","ok":false,"t":"action","why":"只看的会话不能做这个"})"},
      {R"({"t":"privacy","on":true})",
       R"({"a":null,"ok":false,"t":"privacy","why":"只看的会话不能做这个"})"},
      {R"({"t":"block_input","on":true,"a":7})",
       R"({"a":7,"ok":false,"t":"block_input","why":"只看的会话不能做这个"})"},
      {R"({"t":"clip_files","set":["/tmp/x"]})",
       R"({"a":null,"ok":false,"t":"clip_files","why":"只看的会话不能做这个"})"},
      {R"({"t":"chat","text":"你好"})", R"({"ok":true,"t":"chat_ack"})"},
      {R"({"t":"ping","c":1})", "none"},
      {R"({"t":5})", "none"},
      {R"([1,2])", "none"},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(answer(*ctl, record), want) << record;
  EXPECT_EQ(machine_.blocks + machine_.curtains, 0);
  EXPECT_TRUE(machine_.locks.empty());
}

TEST_F(DeskControlsTest, FullSessionsLeaveClipboardFilesToTheSession) {
  auto ctl = session(false);
  EXPECT_EQ(answer(*ctl, R"({"t":"clip_files"})"), "none");
}

TEST_F(DeskControlsTest, ActionsAndTheirDryRuns) {
  struct Case {
    const char* env;
    std::string record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"power", R"({"t":"action","a":"lock"})",
       R"({"a":"lock","done":"演习：会调 LockWorkStation","dry":true,"ok":true,"t":"action"})"},
      {"power", R"({"t":"action","a":"reboot"})",
       R"({"a":"reboot","done":"演习：会跑 shutdown -r now","dry":true,"ok":true,"t":"action"})"},
      {"1", R"({"t":"action","a":"reboot"})",
       R"({"a":"reboot","done":"演习：会跑 shutdown -r now","dry":true,"ok":true,"t":"action"})"},
      {"0", R"({"t":"action","a":"lock"})",
       R"({"a":"lock","done":"LockWorkStation","dry":false,"ok":true,"t":"action"})"},
      {"", R"({"t":"action","a":"reboot"})",
       R"({"a":"reboot","done":"shutdown -r now","dry":false,"ok":true,"t":"action"})"},
      {nullptr, R"({"t":"action","a":"Lock"})",
       R"({"a":"Lock","dry":false,"ok":false,"t":"action","why":"不认得 Lock（lock / reboot）"})"},
      {"1", R"({"t":"action"})",
       R"({"a":"","dry":true,"ok":false,"t":"action","why":"不认得 （lock / reboot）"})"},
  };
  auto ctl = session(false);
  for (const Case& c : cases) {
    DryRun dry(c.env);
    EXPECT_EQ(answer(*ctl, c.record), c.want) << (c.env ? c.env : "(unset)") << " " << c.record;
  }
  EXPECT_EQ(machine_.locks, (std::vector<bool>{true, false}));  // the lock rehearses itself
  EXPECT_EQ(machine_.runs, std::vector<std::string>{"shutdown -r now"});

  DryRun none(nullptr);
  machine_.run_failure = "shutdown -r now 失败（退出码 1）：不许";
  EXPECT_EQ(
      answer(*ctl, R"({"t":"action","a":"reboot"})"),
      R"({"a":"reboot","dry":false,"ok":false,"t":"action","why":"shutdown -r now 失败（退出码 1）：不许"})");
}

TEST_F(DeskControlsTest, PowerDryRunStillBlocksInputForReal) {
  DryRun dry("power");
  auto ctl = session(false);
  EXPECT_EQ(answer(*ctl, R"({"t":"block_input","on":true})"),
            R"({"dry":false,"ok":true,"on":true,"t":"block_input"})");
  EXPECT_EQ(answer(*ctl, R"({"t":"block_input","on":true})"),
            R"({"dry":false,"ok":true,"on":true,"t":"block_input"})");
  EXPECT_EQ(machine_.blocks, 1);  // the second request changes nothing
  EXPECT_EQ(answer(*ctl, R"({"t":"block_input","on":"yes"})"),
            R"({"dry":false,"ok":true,"on":false,"t":"block_input"})");
  EXPECT_EQ(machine_.stopped->load(), 1);
}

TEST_F(DeskControlsTest, FullDryRunRehearsesInputAndCurtain) {
  DryRun dry("1");
  auto ctl = session(false);
  EXPECT_EQ(answer(*ctl, R"({"t":"block_input","on":true})"),
            R"({"dry":true,"ok":true,"on":true,"t":"block_input"})");
  EXPECT_EQ(answer(*ctl, R"({"t":"privacy","on":true})"),
            R"({"dry":true,"ok":true,"on":true,"t":"privacy"})");
  EXPECT_TRUE(ctl->input_blocked());
  EXPECT_TRUE(ctl->curtain_up());
  EXPECT_EQ(machine_.blocks + machine_.curtains, 0);
  EXPECT_EQ(answer(*ctl, R"({"t":"privacy","on":false})"),
            R"({"dry":true,"ok":true,"on":false,"t":"privacy"})");
  EXPECT_FALSE(ctl->curtain_up());
}

TEST_F(DeskControlsTest, FailedStartsLeaveTheStateOff) {
  DryRun dry(nullptr);
  machine_.fail_start = true;
  auto ctl = session(false);
  EXPECT_EQ(answer(*ctl, R"({"t":"privacy","on":true})"),
            R"({"dry":false,"ok":false,"on":false,"t":"privacy","why":"没有 X"})");
  EXPECT_EQ(answer(*ctl, R"({"t":"block_input","on":true})"),
            R"({"dry":false,"ok":false,"on":false,"t":"block_input","why":"没有 X"})");
  EXPECT_FALSE(ctl->input_blocked());
  EXPECT_FALSE(ctl->curtain_up());
}

TEST_F(DeskControlsTest, SessionEndUndoesBlockAndCurtainBeforeLeaving) {
  DryRun dry(nullptr);
  auto ctl = session(false);
  answer(*ctl, R"({"t":"block_input","on":true})");
  answer(*ctl, R"({"t":"privacy","on":true})");
  EXPECT_EQ(machine_.stopped->load(), 0);
  ctl.reset();
  EXPECT_EQ(machine_.stopped->load(), 2);
  EXPECT_TRUE(numbers_of("555000111").empty());
  const std::vector<std::string> seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], R"({"ev":"desk","from":"555000111","name":"丁机","on":false})");
}

TEST_F(DeskControlsTest, ViewerChat) {
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "字";
  const std::string kept = long_text.substr(0, 4000 * 3);
  struct Case {
    json record;
    std::string want;
    std::optional<std::string> event_text;
  };
  const std::vector<Case> cases = {
      {json{{"t", "chat"}, {"text", " 你好 "}}, R"({"ok":true,"t":"chat_ack"})", " 你好 "},
      {json{{"t", "chat"}, {"text", long_text}}, R"({"ok":true,"t":"chat_ack"})", kept},
      {json{{"t", "chat"}, {"text", " \t\u3000\n"}}, R"({"ok":false,"t":"chat_ack","why":"空的"})",
       std::nullopt},
      {json{{"t", "chat"}, {"text", 12}}, R"({"ok":false,"t":"chat_ack","why":"空的"})",
       std::nullopt},
      {json{{"t", "chat"}}, R"({"ok":false,"t":"chat_ack","why":"空的"})", std::nullopt},
  };
  std::vector<std::string> want_events;
  for (const Case& c : cases) {
    EXPECT_EQ(tolva::record_text(tolva::receive_chat(state_.get(), "555000111", "丁机", c.record)),
              c.want);
    if (c.event_text) {
      want_events.push_back(
          json({{"ev", "chat"}, {"from", "555000111"}, {"name", "丁机"}, {"text", *c.event_text}})
              .dump());
    }
  }
  EXPECT_EQ(events(), want_events);
}

TEST(DeskChat, UnseenWithoutAUserInterface) {
  auto state = std::make_shared<tolva::AuthState>();
  const json ack = json::parse(tolva::record_text(
      tolva::receive_chat(state.get(), "1", "甲", json{{"t", "chat"}, {"text", "在吗"}})));
  EXPECT_EQ(
      ack.dump(),
      json({{"t", "chat_ack"}, {"ok", false}, {"why", tolva::device_name() + " 没开界面，看不到"}})
          .dump());
}

TEST_F(DeskViewers, LocalChatReachesEverySessionOfTheViewerWithRoom) {
  auto [full_tx, full_rx] = vq::aio::make_channel<std::string>(1);
  ASSERT_EQ(full_tx.try_send("x"), vq::aio::Sent::placed);
  auto [gone_tx, gone_rx] = vq::aio::make_channel<std::string>(4);
  { auto dropped = std::move(gone_rx); }
  tolva::DeskViewerGuard a1 =
      tolva::register_desk_viewer(sessions_, state_, "700", "戊", false, control_);
  tolva::DeskViewerGuard a2 =
      tolva::register_desk_viewer(sessions_, state_, "700", "戊", true, control_);
  tolva::DeskViewerGuard a3 =
      tolva::register_desk_viewer(sessions_, state_, "700", "戊", false, full_tx);
  tolva::DeskViewerGuard a4 =
      tolva::register_desk_viewer(sessions_, state_, "700", "戊", false, gone_tx);
  tolva::DeskViewerGuard b =
      tolva::register_desk_viewer(sessions_, state_, "7000", "己", false, control_);

  EXPECT_EQ(tolva::post_chat(*sessions_, "700", "晚上好"), 2u);
  EXPECT_EQ(tolva::post_chat(*sessions_, "70", "x"), 0u);
  std::vector<std::string> got;
  while (auto item = rx_->try_receive().item) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<std::string>{R"({"t":"chat","text":"晚上好"})",
                                           R"({"t":"chat","text":"晚上好"})"}));
}

// ---- typing ----

TEST(TypingRuns, SplitAndKeyTable) {
  using Runs = std::vector<tolva::TypingRun>;
  struct Case {
    std::string text;
    bool paste_all;
    bool test_mode;
    Runs want;
  };
  const std::vector<Case> cases = {
      {"", true, true, {}},
      {"a\tb", true, false, {{true, "a"}, {false, "\t"}, {true, "b"}}},
      {"ab\r\n\ncd", true, true, {{true, "ab"}, {false, "\r\n\n"}, {true, "cd"}}},
      {"héllo\t世界", false, false, {{false, "héllo\t世界"}}},
      {"héllo\t世界", false, true, {{false, "h"}, {true, "é"}, {false, "llo\t"}, {true, "世界"}}},
      {"\x7f\xc2\x80", false, true, {{false, "\x7f"}, {true, "\xc2\x80"}}},
      {"😀x", false, true, {{true, "😀"}, {false, "x"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolva::split_typing_runs(c.text, c.paste_all, c.test_mode), c.want)
        << c.text << " " << c.paste_all << c.test_mode;
  }
  const std::vector<std::tuple<char32_t, bool, bool>> keys = {
      {U'a', true, true},  {U'\x7f', true, true}, {U'\x80', true, false},
      {U'é', true, false}, {U'é', false, true},   {U'世', false, true},
  };
  for (const auto& [c, mode, want] : keys) {
    EXPECT_EQ(tolva::types_as_key(c, mode), want) << static_cast<std::uint32_t>(c) << mode;
  }
}

// Records every injected event.
class RecordingInjector final : public vq::desktop::Injector {
 public:
  vq::Result<void> inject(const vq::msg::InputEvent& event) override {
    events.push_back(event);
    return {};
  }
  vq::Result<void> release_all() override { return {}; }
  std::vector<vq::msg::InputEvent> events;
};

TEST(PasteTyping, WithTheSwitchOffTheWholeTextIsOneTextRecord) {
  ASSERT_FALSE(tolva::paste_typing_test_mode());
  for (const std::string& text : {std::string("héllo\tb\nc"), std::string()}) {
    RecordingInjector target;
    asio::io_context io;
    auto typed = asio::co_spawn(io, tolva::paste_typing(tolva::make_paste_state(), text, target),
                                asio::use_future);
    io.run();
    EXPECT_TRUE(typed.get());
    ASSERT_EQ(target.events.size(), 1u);
    EXPECT_EQ(target.events[0], vq::msg::InputEvent(vq::msg::input_event::Text{text}));
  }
}

}  // namespace
