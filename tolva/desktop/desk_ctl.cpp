// The live desktop sessions of a daemon run and each session's desktop controls.
#include "tolva/desktop/desk_ctl.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <type_traits>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/auth/event_bus.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/desktop/desktop_settings.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> desk_ctl_log() { return target_logger("tolva::desk_ctl"); }

using json = nlohmann::json;

constexpr std::string_view kViewOnlyRefusal = "只看的会话不能做这个";
constexpr std::size_t kChatLimit = 4000;

// Restart now. Windows says `shutdown /r /t 0`; the Linux program says it as `-r now`.
const std::string kRebootProgram = "shutdown";
const std::vector<std::string> kRebootArgs{"-r", "now"};

// At most `limit` characters of valid UTF-8 (the wire's JSON texts are always valid).
std::pair<std::string_view, std::size_t> utf8_prefix(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < s.size() && n < limit) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!vq::decode_utf8(s, i, cp, len)) len = 1;
    i += len;
    ++n;
  }
  return {s.substr(0, i), n};
}

namespace host = vq::msg::desk_host;
namespace viewer = vq::msg::desk_viewer;

// A view-only session's answer to a control it may not use; `a` is the request's own, or null.
std::optional<vq::msg::DeskFromHost> view_only_refusal(const vq::msg::DeskFromViewer& record) {
  const std::string why(kViewOnlyRefusal);
  auto refused = [&](const auto& r) -> std::optional<vq::msg::DeskFromHost> {
    using R = std::remove_cvref_t<decltype(r)>;
    if constexpr (requires { r.a; }) {
      const json a = r.a.value_or(json(nullptr));
      if constexpr (std::is_same_v<R, viewer::Action>) {
        return host::Action{a, std::nullopt, std::nullopt, false, why};
      } else if constexpr (std::is_same_v<R, viewer::Privacy>) {
        return host::Privacy{{a, std::nullopt, false, std::nullopt, why}};
      } else if constexpr (std::is_same_v<R, viewer::BlockInput>) {
        return host::BlockInput{{a, std::nullopt, false, std::nullopt, why}};
      } else {
        return host::ClipFiles{a, false, std::nullopt, std::nullopt, why};
      }
    }
    return std::nullopt;
  };
  return std::visit(refused, static_cast<const vq::msg::DeskFromViewer::variant&>(record));
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

bool dry_run_value(bool allow_power) {
  const char* v = std::getenv("TOLVA_ACTION_DRYRUN");
  if (v == nullptr) return false;
  const std::string_view text(v);
  if (text.empty() || text == "0" || !vq::valid_utf8(text)) return false;
  return allow_power || text != "power";
}

}  // namespace

void DeskViewerGuard::release() {
  if (number_ == 0) return;
  release_desk_viewer(*sessions_, auth_.get(), from_, name_, std::exchange(number_, 0));
}

DeskViewerGuard register_desk_viewer(std::shared_ptr<DeskSessions> sessions,
                                     std::shared_ptr<AuthState> auth, std::string viewer_id,
                                     std::string name, bool view_only,
                                     vq::aio::Sender<std::string> control) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(sessions->mutex);
    number = ++sessions->last_number;
    sessions->entries.push_back(DeskViewer{viewer_id, number, std::move(control)});
  }
  emit_event(auth.get(), nlohmann::json{{"ev", "desk"},
                                        {"from", viewer_id},
                                        {"name", name},
                                        {"on", true},
                                        {"view_only", view_only}});
  return DeskViewerGuard(std::move(sessions), std::move(auth), std::move(viewer_id),
                         std::move(name), number);
}

void release_desk_viewer(DeskSessions& sessions, const AuthState* auth, const std::string& from,
                         const std::string& name, std::uint64_t number) {
  {
    std::lock_guard lock(sessions.mutex);
    std::erase_if(sessions.entries, [number](const DeskViewer& e) { return e.number == number; });
  }
  // Published after the lock is let go.
  emit_event(auth, nlohmann::json{{"ev", "desk"}, {"from", from}, {"name", name}, {"on", false}});
}

std::vector<std::pair<std::string, std::uint64_t>> live_desk_viewers(DeskSessions& sessions) {
  std::lock_guard lock(sessions.mutex);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(sessions.entries.size());
  for (const DeskViewer& e : sessions.entries) out.emplace_back(e.viewer_id, e.number);
  return out;
}

// ---- desktop controls ----------------------------------------------------------------------

DeskControls local_desk_controls() {
  DeskControls c;
  c.block_input = [] { return vq::desktop::block_local_input(); };
  c.curtain = [] { return vq::desktop::show_privacy_curtain(); };
  c.lock = [](bool dry) { return vq::desktop::lock_or_disconnect(dry); };
  c.run = [](const std::string& program, const std::vector<std::string>& args) {
    return vq::desktop::run_program(program, args);
  };
  return c;
}

DeskCtl::DeskCtl(DeskViewerGuard registration, bool view_only, DeskControls controls)
    : registration_(std::move(registration)),
      view_only_(view_only),
      controls_(std::move(controls)) {}

DeskCtl::~DeskCtl() {
  if (input_block_) {
    input_block_.reset();
    desk_ctl_log()->info("[{}] 远程桌面结束，本机键鼠恢复", viewer_id());
  }
  if (curtain_) {
    curtain_.reset();
    desk_ctl_log()->info("[{}] 远程桌面结束，隐私黑屏撤了", viewer_id());
  }
  // The registration goes last, with its `desk` event.
}

bool action_dry_run() { return dry_run_value(true); }
bool input_dry_run() { return dry_run_value(false); }

std::optional<vq::msg::DeskFromHost> handle_desk_record(DeskCtl& ctl,
                                                        const vq::msg::DeskFromViewer& record,
                                                        std::string_view display) {
  if (const auto* chat = std::get_if<viewer::Chat>(&record)) {
    return receive_chat(ctl.auth(), ctl.viewer_id(), ctl.viewer_name(), *chat);
  }
  if (ctl.view_only()) return view_only_refusal(record);
  if (const auto* action = std::get_if<viewer::Action>(&record)) {
    const json a = action->a.value_or(json(nullptr));
    return run_desk_action(ctl, a.is_string() ? a.get_ref<const std::string&>() : "");
  }
  if (const auto* privacy = std::get_if<viewer::Privacy>(&record)) {
    return set_privacy_curtain(ctl, privacy->on, display);
  }
  if (const auto* block = std::get_if<viewer::BlockInput>(&record)) {
    return set_block_input(ctl, block->on, display);
  }
  return std::nullopt;  // clip_files and the rest: the session's own
}

std::optional<vq::msg::DeskFromHost> handle_desk_record(DeskCtl& ctl, const json& record,
                                                        std::string_view display) {
  vq::Result<vq::msg::DeskFromViewer> known = vq::rec::from_value<vq::msg::DeskFromViewer>(record);
  if (!known) return std::nullopt;
  return handle_desk_record(ctl, *known, display);
}

host::ChatAck receive_chat(const AuthState* auth, const std::string& viewer_id,
                           const std::string& viewer_name, const viewer::Chat& record) {
  const auto [kept, chars] = utf8_prefix(record.text, kChatLimit);
  if (vq::trim_white(kept).empty()) return host::ChatAck{false, "空的"};
  desk_ctl_log()->info("[{}] 远程桌面里发来聊天（{} 个字）", viewer_id, chars);
  if (!has_event_subscribers(auth)) {
    return host::ChatAck{false, fmt::format("{} 没开界面，看不到", device_name())};
  }
  emit_event(auth,
             json{{"ev", "chat"}, {"from", viewer_id}, {"name", viewer_name}, {"text", kept}});
  return host::ChatAck{true, std::nullopt};
}

host::ChatAck receive_chat(const AuthState* auth, const std::string& viewer_id,
                           const std::string& viewer_name, const json& record) {
  vq::Result<viewer::Chat> chat = vq::rec::from_value<viewer::Chat>(record);
  return receive_chat(auth, viewer_id, viewer_name, chat ? *chat : viewer::Chat{});
}

std::size_t post_chat(DeskSessions& sessions, const std::string& viewer_id,
                      const std::string& text) {
  const std::string record = record_text(host::Chat{text});
  std::size_t count = 0;
  std::lock_guard lock(sessions.mutex);
  for (DeskViewer& e : sessions.entries) {
    if (e.viewer_id == viewer_id && e.control.try_send(record) == vq::aio::Sent::placed) ++count;
  }
  return count;
}

host::Action run_desk_action(DeskCtl& ctl, std::string_view name) {
  const bool dry = action_dry_run();
  vq::Result<std::string> done = vq::Error::msg(fmt::format("不认得 {}（lock / reboot）", name));
  if (name == "lock") {
    done = ctl.controls_.lock(dry);
  } else if (name == "reboot") {
    const std::string line = kRebootProgram + " " + joined(kRebootArgs);
    if (dry) {
      done = fmt::format("演习：会跑 {}", line);
    } else if (vq::Result<void> ran = ctl.controls_.run(kRebootProgram, kRebootArgs); ran) {
      done = line;
    } else {
      done = ran.error();
    }
  }
  if (!done) {
    desk_ctl_log()->warn("[{}] 远程桌面：{} 没做成：{}", ctl.viewer_id(), name,
                         done.error().text());
    return host::Action{std::string(name), std::nullopt, dry, false, done.error().text()};
  }
  desk_ctl_log()->info("[{}] 远程桌面：{}：{}", ctl.viewer_id(), name, *done);
  return host::Action{std::string(name), *done, dry, true, std::nullopt};
}

namespace {

// Input blocking and the curtain switch alike; only their records and texts differ.
template <class Record>
struct LocalSwitch {
  const char* dry_log;
  const char* fail_log;
  const char* started_log;  // null: a start is not logged
};

template <class Record>
vq::msg::DeskFromHost switch_local(
    const LocalSwitch<Record>& sw, std::optional<vq::desktop::MessageThreadGuard>& running,
    bool& rehearsed, const std::function<vq::Result<vq::desktop::MessageThreadGuard>()>& start,
    const std::string& viewer_id, bool on, std::string_view display) {
  const bool dry = input_dry_run();
  auto state = [&](bool now) { return Record{{std::nullopt, dry, true, now, std::nullopt}}; };
  if (!on) {
    running.reset();
    rehearsed = false;
    return state(false);
  }
  if (running || rehearsed) return state(true);
  if (dry) {
    desk_ctl_log()->info(fmt::runtime(sw.dry_log), viewer_id, display);
    rehearsed = true;
    return state(true);
  }
  vq::Result<vq::desktop::MessageThreadGuard> started =
      start ? start() : vq::Result<vq::desktop::MessageThreadGuard>(vq::Error::msg("做不了"));
  if (!started) {
    desk_ctl_log()->warn(fmt::runtime(sw.fail_log), viewer_id, started.error().text());
    return Record{{std::nullopt, dry, false, false, started.error().text()}};
  }
  if (sw.started_log != nullptr)
    desk_ctl_log()->info(fmt::runtime(sw.started_log), viewer_id, "低级键盘 / 鼠标钩子");
  running.emplace(std::move(*started));
  return state(true);
}

}  // namespace

vq::msg::DeskFromHost set_block_input(DeskCtl& ctl, bool on, std::string_view display) {
  static const LocalSwitch<host::BlockInput> sw{
      "[{}] 演习：会禁止本机键鼠（{}）", "[{}] 禁止本机键鼠没做成：{}", "[{}] 禁止本机键鼠：{}"};
  return switch_local(sw, ctl.input_block_, ctl.input_block_rehearsed_, ctl.controls_.block_input,
                      ctl.viewer_id(), on, display);
}

vq::msg::DeskFromHost set_privacy_curtain(DeskCtl& ctl, bool on, std::string_view display) {
  static const LocalSwitch<host::Privacy> sw{"[{}] 演习：会盖上隐私黑屏（{}）",
                                             "[{}] 隐私黑屏没做成：{}", nullptr};
  return switch_local(sw, ctl.curtain_, ctl.curtain_rehearsed_, ctl.controls_.curtain,
                      ctl.viewer_id(), on, display);
}

// ---- clipboard ------------------------------------------------------------------------------

namespace {

constexpr auto kClipWatchPeriod = std::chrono::milliseconds(500);
constexpr std::size_t kCountLimit = 100'000;

// A path that cannot be made canonical is kept as it is.
std::vector<std::string> canonical_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    std::error_code ec;
    std::filesystem::path c = std::filesystem::canonical(p, ec);
    out.push_back(ec ? p : c.string());
  }
  return out;
}

}  // namespace

struct ClipWatch::Shared {
  mutable std::mutex mutex;
  std::vector<std::string> viewer_files;
};

ClipWatch& ClipWatch::operator=(ClipWatch&& o) noexcept {
  if (this != &o) {
    task_.cancel();
    shared_ = std::move(o.shared_);
    task_ = std::move(o.task_);
  }
  return *this;
}

void ClipWatch::note_viewer_clip_files(const std::vector<std::string>& paths) {
  std::vector<std::string> canonical = canonical_paths(paths);
  if (!shared_) shared_ = std::make_shared<Shared>();
  std::lock_guard lock(shared_->mutex);
  shared_->viewer_files = std::move(canonical);
}

std::vector<std::string> ClipWatch::viewer_files() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mutex);
  return shared_->viewer_files;
}

std::pair<std::uint64_t, std::uint64_t> count_files(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> stack(paths.rbegin(), paths.rend());
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::size_t looked = 0;
  while (!stack.empty() && looked < kCountLimit) {
    const std::filesystem::path path = std::move(stack.back());
    stack.pop_back();
    ++looked;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::vector<std::filesystem::path> entries;
      for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
           it.increment(ec)) {
        entries.push_back(it->path());
      }
      if (ec) continue;
      stack.insert(stack.end(), entries.rbegin(), entries.rend());
      continue;
    }
    ++files;
    bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return {bytes, files};
}

namespace {

// Counts on the blocking pool; a count that cannot be completed gives nothing.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> count_on_pool(
    asio::any_io_executor blocking, std::vector<std::string> paths) {
  auto job = [paths = std::move(paths)] { return count_files(paths); };
  try {
    co_return co_await run_blocking(blocking, std::move(job));
  } catch (const std::exception& e) {
    desk_ctl_log()->warn("数不了剪贴板里的文件：{}", e.what());
  }
  co_return std::pair<std::uint64_t, std::uint64_t>{0, 0};
}

asio::awaitable<vq::Result<void>> watch_clipboard(std::shared_ptr<DeskClipboard> clip,
                                                  std::shared_ptr<ClipWatch::Shared> shared,
                                                  vq::aio::Sender<std::string> control,
                                                  asio::any_io_executor blocking) {
  vq::Result<std::vector<std::string>> first = co_await clip->clip_files();
  std::vector<std::string> previous;
  if (first) previous = std::move(*first);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += kClipWatchPeriod;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    vq::Result<std::vector<std::string>> now = co_await clip->clip_files();
    if (!now || *now == previous) continue;
    previous = std::move(*now);
    if (previous.empty()) continue;
    const std::vector<std::string> canonical = canonical_paths(previous);
    {
      std::lock_guard lock(shared->mutex);
      if (canonical == shared->viewer_files) continue;
    }
    std::vector<std::string> counted = previous;
    const std::pair<std::uint64_t, std::uint64_t> count =
        co_await count_on_pool(blocking, std::move(counted));
    desk_ctl_log()->info("本机剪贴板里复制了 {} 项（{} 个文件，{} 字节），告诉主控端",
                         previous.size(), count.second, count.first);
    std::string record = record_text(host::ClipCopied{count.first, count.second, previous});
    if (!co_await control.send(std::move(record))) co_return vq::Result<void>{};
  }
}

}  // namespace

vq::Result<ClipWatch> start_clip_watch(const asio::any_io_executor& ex,
                                       asio::any_io_executor blocking,
                                       vq::aio::Sender<std::string> control) {
  vq::Result<std::shared_ptr<DeskClipboard>> clip = desk_clipboard();
  if (!clip) return clip.error();
  ClipWatch watch;
  watch.shared_ = std::make_shared<ClipWatch::Shared>();
  watch.task_ = vq::aio::Task<vq::Result<void>>::spawn(
      ex,
      watch_clipboard(std::move(*clip), watch.shared_, std::move(control), std::move(blocking)));
  return watch;
}

// ---- typing ---------------------------------------------------------------------------------

bool paste_typing_test_mode() {
  static const bool on = [] {
    const char* v = std::getenv("TOLVA_TEST_PASTE_TYPING");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

bool types_as_key(char32_t c) { return types_as_key(c, paste_typing_test_mode()); }

bool types_as_key(char32_t c, bool test_mode) { return c < 0x80 || !test_mode; }

std::vector<TypingRun> split_typing_runs(std::string_view text, bool paste_all) {
  return split_typing_runs(text, paste_all, paste_typing_test_mode());
}

std::vector<TypingRun> split_typing_runs(std::string_view text, bool paste_all, bool test_mode) {
  std::vector<TypingRun> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (!vq::decode_utf8(text, i, cp, len)) {
      cp = 0xFFFD;
      len = 1;
    }
    const bool paste =
        paste_all ? !(cp == U'\t' || cp == U'\n' || cp == U'\r') : !types_as_key(cp, test_mode);
    if (runs.empty() || runs.back().paste != paste) runs.push_back(TypingRun{paste, {}});
    runs.back().text.append(text.substr(i, len));
    i += len;
  }
  return runs;
}

}  // namespace tolva
