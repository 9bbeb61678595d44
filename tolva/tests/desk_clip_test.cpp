// Paste typing and the clipboard watch against an in-memory clipboard: the runs and the paste
// chord, the paste lock, putting the clipboard back, the record of the process's own contents,
// and the files-copied notices.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/core/config.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/desktop/desk_clipboard.hpp"
#include "tolva/desktop/desk_ctl.hpp"
#include "tolva/desktop/desk_text.hpp"
#include "tolva/desktop/desktop.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-desktop/capture.hpp"
#include "vq-desktop/clipboard.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace ie = vq::msg::input_event;
using nlohmann::json;
using vq::Result;
using vq::msg::ClipContent;
using vq::msg::ClipEmpty;
using vq::msg::ClipImage;
using vq::msg::ClipText;

// With nothing installed and no display, the process's clipboard cannot start.
std::string no_clipboard() {
  unsetenv("DISPLAY");
  return tolva::device_name() + "：" + vq::desktop::clip_no_display_text + "（DISPLAY=）";
}

using vq::desktop::MemoryClipboard;

// Records the injected events, and at every V press which text the clipboard held (when it is
// given one): what the chord pasted.
class PasteRecorder final : public vq::desktop::Injector {
 public:
  explicit PasteRecorder(const MemoryClipboard* clip) : clip_(clip) {}
  Result<void> inject(const vq::msg::InputEvent& event) override {
    events.push_back(event);
    if (const auto* k = std::get_if<ie::Key>(&event); clip_ && k && k->code == "KeyV" && k->down) {
      pasted.push_back(clip_->text());
    }
    return {};
  }
  Result<void> release_all() override { return {}; }

  std::vector<vq::msg::InputEvent> events;
  std::vector<std::string> pasted;

 private:
  const MemoryClipboard* clip_;
};

vq::msg::InputEvent key(const char* code, const char* name, bool down) {
  return vq::msg::InputEvent(ie::Key{code, name, down, std::nullopt});
}

std::vector<vq::msg::InputEvent> ctrl_v() {
  return {key("ControlLeft", "Control", true), key("KeyV", "v", true), key("KeyV", "v", false),
          key("ControlLeft", "Control", false)};
}

vq::msg::InputEvent text_event(const char* text) { return vq::msg::InputEvent(ie::Text{text}); }

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_ = vq::desktop::make_memory_clipboard();
    tolva::install_desk_clipboard(clip_);
  }
  void TearDown() override { tolva::install_desk_clipboard(nullptr); }

  // Runs `work` and everything it leaves behind (the delayed restore among it) to the end.
  template <class Work>
  void run(Work work) {
    auto done = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.run();
    io_.restart();
    done.get();
  }

  asio::io_context io_;
  std::shared_ptr<MemoryClipboard> clip_;
  std::shared_ptr<tolva::PasteState> paste_ = tolva::make_paste_state();
};

// ---- paste typing ----

TEST_F(ClipboardTest, MixedTextTypesKeysPastesTheRestAndPutsTheClipboardBack) {
  struct Case {
    const char* name;
    std::function<void(MemoryClipboard&)> before;
    std::vector<std::string> writes;  // the two pasted runs, then the restore if any
    std::string after;                // the last write, or the text left on the clipboard
  };
  const std::vector<Case> cases = {
      {"text",
       [](MemoryClipboard& c) { c.copy(ClipText{"原来的"}); },
       {"text:a", "text:b", "text:原来的"},
       "text:原来的"},
      {"image",
       [](MemoryClipboard& c) {
         c.copy(ClipImage{2, 1, std::vector<std::uint8_t>(8, 7)});
       },
       {"text:a", "text:b", "image:2x1"},
       "image:2x1"},
      {"files",
       [](MemoryClipboard& c) {
         c.copy_files({"/srv/a", "/srv/b"});
       },
       {"text:a", "text:b", "files:/srv/a,/srv/b"},
       "files:/srv/a,/srv/b"},
      {"empty", [](MemoryClipboard&) {}, {"text:a", "text:b"}, "text:b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clip_ = vq::desktop::make_memory_clipboard();
    tolva::install_desk_clipboard(clip_);
    c.before(*clip_);
    const ClipContent before_content = clip_->content;
    const std::vector<std::string> before_files = clip_->files;
    PasteRecorder target(clip_.get());
    Result<void> typed;
    run([&]() -> asio::awaitable<void> {
      typed = co_await tolva::paste_typing(paste_, "a\tb", target, true);
    });
    ASSERT_TRUE(typed) << typed.error().text();

    std::vector<vq::msg::InputEvent> want = ctrl_v();
    want.push_back(text_event("\t"));
    for (const vq::msg::InputEvent& e : ctrl_v()) want.push_back(e);
    EXPECT_EQ(target.events, want);
    EXPECT_EQ(target.pasted, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(clip_->writes, c.writes);
    if (c.writes.size() == 3) {
      EXPECT_EQ(clip_->content, before_content);
      EXPECT_EQ(clip_->files, before_files);
    } else {
      EXPECT_EQ(clip_->text(), "b");
    }
    EXPECT_TRUE(tolva::clip_seen_recently(*paste_, vq::msg::clip_content_hash(ClipText{"b"})));
  }
}

TEST_F(ClipboardTest, ConcurrentPasteTypingsNeverPasteEachOthersText) {
  clip_->copy(ClipText{"原来的"});
  PasteRecorder target(clip_.get());
  Result<void> first;
  Result<void> second;
  auto type = [&](const char* text, Result<void>& out) -> asio::awaitable<void> {
    out = co_await tolva::paste_typing(paste_, text, target, true);
  };
  asio::co_spawn(io_, type("x\ty", first), asio::detached);
  asio::co_spawn(io_, type("p\tq", second), asio::detached);
  io_.run();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);

  // Without the lock a run would paste what the other run had just put there.
  std::vector<std::string> pasted = target.pasted;
  std::vector<std::string> sets(clip_->writes.begin(), clip_->writes.end() - 1);
  for (std::string& s : sets) s.erase(0, 5);  // "text:"
  EXPECT_EQ(pasted, sets);
  std::sort(pasted.begin(), pasted.end());
  EXPECT_EQ(pasted, (std::vector<std::string>{"p", "q", "x", "y"}));
  EXPECT_EQ(clip_->writes.back(), "text:原来的");
  EXPECT_EQ(clip_->text(), "原来的");
}

TEST_F(ClipboardTest, RestoreComesLaterOrAtOnceAndLeavesANewCopyAlone) {
  struct Case {
    const char* name;
    bool finish_early;        // finish_paste_restore right after typing
    bool user_copies;         // the user copies another text before the restore
    std::string right_after;  // the clipboard when typing (and the early finish) returned
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"delayed", false, false, "a", {"text:a", "text:原来的"}},
      {"finished early", true, false, "原来的", {"text:a", "text:原来的"}},
      {"user copied", false, true, "新的", {"text:a"}},
      {"user copied, finished early", true, true, "新的", {"text:a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clip_ = vq::desktop::make_memory_clipboard();
    tolva::install_desk_clipboard(clip_);
    clip_->copy(ClipText{"原来的"});
    PasteRecorder target(clip_.get());
    std::string right_after;
    run([&]() -> asio::awaitable<void> {
      Result<void> typed = co_await tolva::paste_typing(paste_, "a", target, true);
      EXPECT_TRUE(typed);
      if (c.user_copies) clip_->copy(ClipText{"新的"});
      if (c.finish_early) co_await tolva::finish_paste_restore(paste_);
      right_after = clip_->text();
    });
    EXPECT_EQ(right_after, c.right_after);
    EXPECT_EQ(clip_->writes, c.writes);
    EXPECT_EQ(clip_->text(), c.writes.size() == 2 ? "原来的" : c.right_after);
  }
}

TEST_F(ClipboardTest, FinishWithNothingPendingTouchesNothing) {
  run([this]() -> asio::awaitable<void> { co_await tolva::finish_paste_restore(paste_); });
  EXPECT_EQ(clip_->reads, 0);
  EXPECT_TRUE(clip_->writes.empty());
}

TEST_F(ClipboardTest, WithoutAClipboardEverythingRefusesWithTheServiceText) {
  tolva::install_desk_clipboard(nullptr);
  const std::string refused = no_clipboard();
  Result<std::shared_ptr<tolva::DeskClipboard>> got = tolva::desk_clipboard();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), refused);

  auto [tx, rx] = vq::aio::make_channel<std::string>(4);
  Result<tolva::ClipWatch> watch =
      tolva::start_clip_watch(io_.get_executor(), io_.get_executor(), tx);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().text(), refused);

  // The key run before the paste run stays typed.
  PasteRecorder target(clip_.get());
  Result<void> typed;
  run([&]() -> asio::awaitable<void> {
    typed = co_await tolva::paste_typing(paste_, "\ta", target, true);
    co_await tolva::finish_paste_restore(paste_);
  });
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text(), refused);
  EXPECT_EQ(target.events, std::vector<vq::msg::InputEvent>{text_event("\t")});
}

// The service has no clipboard of its own: no counter, and its relay refuses until the agents
// come. Elsewhere the counter is the worker's.
// Without a session agent the relay waits out its 5 s and says why.
TEST(ClipboardRoles, TheServiceHasNoCounterAndItsRelayNeedsAnAgent) {
  ASSERT_FALSE(tolva::running_as_service());
  EXPECT_TRUE(tolva::clip_seq().has_value());
  tolva::set_running_as_service(true);
  EXPECT_FALSE(tolva::clip_seq().has_value());
  Result<std::shared_ptr<tolva::DeskClipboard>> relay = tolva::start_clip_agent();
  tolva::set_running_as_service(false);
  ASSERT_TRUE(relay) << relay.error().text();
  asio::io_context io;
  auto got = asio::co_spawn(io, (*relay)->clip_get(), asio::use_future);
  io.run();
  Result<ClipContent> content = got.get();
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().text(), "服务还没起采集子进程（控制台会话正在切换？）");
}

TEST(OwnClipboardContents, SeenForThirtySecondsFromTheLastNote) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::now();
  const std::shared_ptr<tolva::PasteState> paste = tolva::make_paste_state();
  const ClipContent mine = ClipText{"自己放的 7f3a"};
  const ClipContent image = ClipImage{1, 1, {1, 2, 3, 4}};
  const vq::msg::ClipDigest id = *vq::msg::clip_content_hash(mine);
  const vq::msg::ClipDigest image_id = *vq::msg::clip_content_hash(image);
  tolva::note_own_clipboard(*paste, mine, t0);
  tolva::note_own_clipboard(*paste, image, t0);
  tolva::note_own_clipboard(*paste, ClipEmpty{}, t0);  // no identity: nothing to note

  struct Case {
    vq::msg::ClipDigest identity;
    std::chrono::steady_clock::duration age;
    bool seen;
  };
  const std::vector<Case> before_refresh = {
      {id, seconds(0), true},
      {id, milliseconds(29'999), true},
      {id, seconds(30), false},
      {image_id, seconds(29), true},
      {vq::msg::clip_content_hash(ClipText{"别人的 7f3a"}), seconds(0), false},
  };
  for (const Case& c : before_refresh) {
    EXPECT_EQ(tolva::clip_seen_recently(*paste, c.identity, t0 + c.age), c.seen)
        << std::chrono::duration_cast<milliseconds>(c.age).count();
  }
  // A second note of the same content starts its thirty seconds again.
  tolva::note_own_clipboard(*paste, mine, t0 + seconds(20));
  EXPECT_TRUE(tolva::clip_seen_recently(*paste, id, t0 + seconds(45)));
  EXPECT_FALSE(tolva::clip_seen_recently(*paste, image_id, t0 + seconds(45)));
}

// ---- the clipboard watch ----

void write_file(const std::filesystem::path& p, std::size_t bytes) {
  std::ofstream(p) << std::string(bytes, 'x');
}

TEST(CountFiles, WalksDirectoriesButNotLinks) {
  vq::test::TempDir dir;
  const std::filesystem::path d = dir.path();
  write_file(d / "a", 3);
  std::filesystem::create_directories(d / "sub" / "empty");
  write_file(d / "sub" / "b", 5);
  write_file(d / "sub" / "c", 7);
  std::filesystem::create_directory_symlink(d / "sub", d / "link");
  const std::uint64_t link_size = (d / "sub").string().size();

  struct Case {
    std::vector<std::string> paths;
    std::uint64_t bytes;
    std::uint64_t files;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{(d / "a").string()}, 3, 1},
      {{(d / "sub").string()}, 12, 2},
      {{(d / "a").string(), (d / "sub").string()}, 15, 3},
      {{(d / "link").string()}, link_size, 1},
      {{(d / "missing").string(), (d / "a").string()}, 3, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolva::count_files(c.paths), std::make_pair(c.bytes, c.files))
        << MemoryClipboard::joined(c.paths);
  }
}

class ClipWatchTest : public ClipboardTest {
 protected:
  void SetUp() override {
    ClipboardTest::SetUp();
    auto [tx, rx] = vq::aio::make_channel<std::string>(32);
    control_ = std::move(tx);
    rx_.emplace(std::move(rx));
  }

  // Lets the watch look at the clipboard `ticks` more times (a guard ends a stuck run).
  void let_watch_look(int ticks) {
    const int until = clip_->file_reads + ticks;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clip_->file_reads < until && std::chrono::steady_clock::now() < limit) {
      io_.run_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(clip_->file_reads, until);
  }

  std::vector<std::string> records() {
    std::vector<std::string> out;
    while (auto item = rx_->try_receive().item) out.push_back(*item);
    return out;
  }

  vq::aio::Sender<std::string> control_;
  std::optional<vq::aio::Receiver<std::string>> rx_;
};

TEST_F(ClipWatchTest, ReportsALocalCopyOnceAndNotTheViewersOwnFiles) {
  vq::test::TempDir dir;
  const std::filesystem::path d = dir.path();
  write_file(d / "a.txt", 3);
  std::filesystem::create_directory(d / "sub");
  write_file(d / "sub" / "b", 5);
  write_file(d / "sub" / "c", 7);
  write_file(d / "from_viewer", 9);
  clip_->copy_files({(d / "a.txt").string()});  // there before the watch: not news

  Result<tolva::ClipWatch> watch =
      tolva::start_clip_watch(io_.get_executor(), io_.get_executor(), control_);
  ASSERT_TRUE(watch) << watch.error().text();
  let_watch_look(2);
  EXPECT_EQ(records(), std::vector<std::string>{});

  // The viewer names the file through a path that is not canonical.
  watch->note_viewer_clip_files({(d / "sub" / ".." / "from_viewer").string()});
  clip_->copy_files({(d / "from_viewer").string()});
  let_watch_look(3);
  EXPECT_EQ(records(), std::vector<std::string>{});

  const std::vector<std::string> copied = {(d / "a.txt").string(), (d / "sub").string()};
  clip_->copy_files(copied);
  // The count runs on the blocking pool; wait for its record.
  std::vector<std::string> got;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.empty() && std::chrono::steady_clock::now() < limit) {
    io_.run_for(std::chrono::milliseconds(20));
    got = records();
  }
  const json want = {{"t", "clip_copied"}, {"path", copied}, {"bytes", 15}, {"files", 3}};
  EXPECT_EQ(got, std::vector<std::string>{want.dump()});
  let_watch_look(3);
  EXPECT_EQ(records(), std::vector<std::string>{});

  // A text copy empties the file list; that is no news either.
  clip_->copy(ClipText{"x"});
  let_watch_look(2);
  EXPECT_EQ(records(), std::vector<std::string>{});
}

TEST_F(ClipWatchTest, DroppingTheWatchStopsIt) {
  {
    Result<tolva::ClipWatch> watch =
        tolva::start_clip_watch(io_.get_executor(), io_.get_executor(), control_);
    ASSERT_TRUE(watch);
    let_watch_look(1);
  }
  io_.run_for(std::chrono::milliseconds(50));
  const int reads = clip_->file_reads;
  clip_->copy_files({"/srv/x"});
  io_.run_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(clip_->file_reads, reads);
  EXPECT_EQ(records(), std::vector<std::string>{});
}

// ---- the session's clipboard requests ----

// The viewer's end of a session's stream: control records to the session, and every control
// record the session wrote.
struct ScriptedViewer {
  explicit ScriptedViewer(asio::io_context& io)
      : wrote(std::make_shared<vq::aio::Notify>(io.get_executor())) {
    auto [tx, rx] = vq::aio::make_channel<vq::msg::TaggedFrame>(16);
    to_host = std::move(tx);
    host_side = std::make_shared<vq::aio::Receiver<vq::msg::TaggedFrame>>(std::move(rx));
  }

  void send(const json& record) {
    const std::string text = record.dump();
    to_host.try_send(vq::msg::TaggedFrame{vq::msg::kFrameControl, {text.begin(), text.end()}});
  }

  // The next control record whose `t` is `t`, compact.
  asio::awaitable<std::string> next(std::string_view t) {
    for (;;) {
      while (seen == writes.size()) co_await wrote->wait();
      const std::string w = writes[seen++];
      if (w.size() < 5 || static_cast<std::uint8_t>(w[0]) != vq::msg::kFrameControl) continue;
      const json r = json::parse(w.substr(5));
      if (r["t"] == t) co_return r.dump();
    }
  }

  // Every control record of type `t` written so far, compact.
  std::vector<std::string> all(std::string_view t) const {
    std::vector<std::string> out;
    for (const std::string& w : writes) {
      if (w.size() < 5 || static_cast<std::uint8_t>(w[0]) != vq::msg::kFrameControl) continue;
      const json r = json::parse(w.substr(5));
      if (r["t"] == t) out.push_back(r.dump());
    }
    return out;
  }

  std::vector<std::string> writes;
  std::size_t seen = 0;
  std::shared_ptr<vq::aio::Notify> wrote;
  vq::aio::Sender<vq::msg::TaggedFrame> to_host;
  std::shared_ptr<vq::aio::Receiver<vq::msg::TaggedFrame>> host_side;
};

asio::awaitable<Result<void>> keep_write(ScriptedViewer* v, std::span<const std::uint8_t> bytes) {
  v->writes.emplace_back(bytes.begin(), bytes.end());
  v->wrote->notify();
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<vq::msg::TaggedFrame>>> clip_read_from(
    std::shared_ptr<vq::aio::Receiver<vq::msg::TaggedFrame>> rx) {
  std::optional<vq::msg::TaggedFrame> f = co_await rx->receive();
  co_return f;
}

// A session that may act on a generated screen, run together with the viewer's script.
Result<void> run_acting_session(std::function<asio::awaitable<void>(ScriptedViewer&)> script) {
  asio::io_context io;
  ScriptedViewer viewer(io);
  tolva::ViewerIo vio;
  vio.write = [&viewer](std::span<const std::uint8_t> b) { return keep_write(&viewer, b); };
  vio.read_frame = [rx = viewer.host_side] { return clip_read_from(rx); };
  tolva::DesktopPlatform p;
  p.open_capture = [](const std::string&) -> Result<vq::desktop::CaptureBackendPtr> {
    return vq::desktop::open_synthetic_capture({320, 240, false, 0, 0});
  };
  p.open_input = [](std::string_view) -> Result<vq::desktop::InjectorPtr> {
    return vq::desktop::InjectorPtr(std::make_unique<PasteRecorder>(nullptr));
  };
  p.list_displays = [] {
    return std::vector<tolva::DisplayInfo>{{"DISPLAY1", "DISPLAY1", 0, 0, 320, 240, true, false}};
  };
  p.start_audio = [](std::uint32_t) -> Result<std::shared_ptr<vq::audio::AudioCapture>> {
    return vq::Error::msg("没有声音");
  };
  tolva::DesktopInputs inputs;
  inputs.viewer_id = "123456789";
  std::optional<Result<void>> result;
  asio::co_spawn(
      io, tolva::desktop_session(std::move(inputs), std::move(vio), std::nullopt, std::move(p)),
      [&](std::exception_ptr e, Result<void> r) {
        if (e) std::rethrow_exception(e);
        result = std::move(r);
      });
  asio::co_spawn(io, script(viewer), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::steady_timer watchdog(io, std::chrono::seconds(60));
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  while (!result && io.run_one() > 0) {
  }
  watchdog.cancel();
  io.run();
  return result.value_or(Result<void>(vq::Error::msg("session did not end")));
}

asio::awaitable<void> until_files_read(const MemoryClipboard& clip, int more) {
  const int until = clip.file_reads + more;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (clip.file_reads < until) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(DesktopSessionClipboard, FileRequestsAndTheWatchWithAndWithoutAClipboard) {
  vq::test::TempDir dir;
  write_file(dir.path() / "local", 4);
  const std::string local = (dir.path() / "local").string();
  const std::string home = (dir.path() / "home").string();
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  auto clip = vq::desktop::make_memory_clipboard();
  tolva::install_desk_clipboard(nullptr);
  Result<void> end = run_acting_session([&](ScriptedViewer& v) -> asio::awaitable<void> {
    std::string got = co_await v.next("config");
    const std::string refused = no_clipboard();
    v.send({{"t", "clip_watch"}, {"on", true}});
    got = co_await v.next("clip_watch");
    EXPECT_EQ(got,
              json({{"t", "clip_watch"}, {"on", false}, {"ok", false}, {"why", refused}}).dump());
    v.send({{"t", "clip_files"}});
    got = co_await v.next("clip_files");
    EXPECT_EQ(got, json({{"t", "clip_files"}, {"ok", false}, {"why", refused}}).dump());

    tolva::install_desk_clipboard(clip);
    v.send({{"t", "clip_watch"}, {"on", true}});
    got = co_await v.next("clip_watch");
    EXPECT_EQ(got, R"({"ok":true,"on":true,"t":"clip_watch"})");
    v.send({{"t", "clip_files"}, {"set", {"/srv/from-viewer", 7}}});
    got = co_await v.next("clip_files");
    EXPECT_EQ(got, R"({"ok":true,"set":1,"t":"clip_files"})");
    co_await until_files_read(*clip, 2);
    v.send({{"t", "clip_files"}});
    got = co_await v.next("clip_files");
    EXPECT_EQ(got, R"({"ok":true,"paths":["/srv/from-viewer"],"t":"clip_files"})");
    // Files the viewer uploaded are named as the file service takes them.
    v.send({{"t", "clip_files"}, {"set", {"~/Downloads/up.txt"}}});
    got = co_await v.next("clip_files");
    EXPECT_EQ(got, R"({"ok":true,"set":1,"t":"clip_files"})");
    co_await until_files_read(*clip, 2);
    v.send({{"t", "clip_files"}});
    got = co_await v.next("clip_files");
    EXPECT_EQ(
        got,
        json({{"t", "clip_files"}, {"ok", true}, {"paths", {home + "/Downloads/up.txt"}}}).dump());
    // The only notice is the local copy: the viewer's own files were not reported back.
    clip->copy_files({local});
    got = co_await v.next("clip_copied");
    const std::string copied =
        json({{"t", "clip_copied"}, {"path", {local}}, {"bytes", 4}, {"files", 1}}).dump();
    EXPECT_EQ(v.all("clip_copied"), std::vector<std::string>{copied});
    v.send({{"t", "clip_watch"}, {"on", false}});
    got = co_await v.next("clip_watch");
    EXPECT_EQ(got, R"({"ok":true,"on":false,"t":"clip_watch"})");
    v.to_host.reset();
  });
  tolva::install_desk_clipboard(nullptr);
  if (oldHome != nullptr) {
    ::setenv("HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_TRUE(end) << end.error().text();
}

}  // namespace
