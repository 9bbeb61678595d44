// Local desktop actions on Linux that are not input blocking: the refused privacy curtain, the
// session lock through logind, and the child-process helper behind them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "vq-desktop/desktop.hpp"
#include "vq-desktop/local_actions.hpp"
#include "vq-net/run_command.hpp"
#include "vq-net/text.hpp"

namespace vq::desktop {
namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

std::string exit_text(const vq::CommandOutput& r) {
  if (r.status >= 0) return fmt::format("退出码 {}", r.status);
  return fmt::format("信号 {}", r.signal);
}

// The session logind acts on: the agent's session when the environment names one, else the
// caller's own.
std::string session_id() {
  const char* id = std::getenv("XDG_SESSION_ID");
  return id != nullptr ? id : "";
}

}  // namespace

MessageThreadGuard::MessageThreadGuard(std::thread thread, int stop_fd)
    : thread_(std::move(thread)), stop_fd_(stop_fd) {}

MessageThreadGuard::MessageThreadGuard(MessageThreadGuard&& other) noexcept
    : thread_(std::move(other.thread_)), stop_fd_(std::exchange(other.stop_fd_, -1)) {}

MessageThreadGuard& MessageThreadGuard::operator=(MessageThreadGuard&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
    stop_fd_ = std::exchange(other.stop_fd_, -1);
  }
  return *this;
}

MessageThreadGuard::~MessageThreadGuard() { stop(); }

void MessageThreadGuard::stop() {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
}

Result<MessageThreadGuard> show_privacy_curtain() {
  return Error::msg("X11 没有「采集时排除窗口」，隐私黑屏做不了（盖上的话远程看到的也是黑屏）");
}

Error cannot_start_error(std::string_view what, const Error& cause) {
  return cause.context(fmt::format("起不来 {}", what));
}

Result<void> run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = vq::run_command(argv, {vq::ChildOutput::discard, vq::ChildOutput::capture});
  if (!r) return cannot_start_error(program, r.error());
  if (r->status == 0) return {};
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return Error::msg(fmt::format("{} {} 失败（{}）：{}", program, joined, exit_text(*r),
                                trim(vq::lossy_utf8(r->err))));
}

Result<std::string> lock_or_disconnect(bool dry_run) {
  if (dry_run) return std::string("演习：会调 LockWorkStation");
  follow_input_desktop_if_on(true);
  std::vector<std::string> lock_args{"lock-session"};
  if (auto id = session_id(); !id.empty()) lock_args.push_back(id);
  auto locked = run_program("loginctl", lock_args);
  if (locked) return std::string("LockWorkStation");
  const Error& e1 = locked.error();
  if (!follow_input_desktop_enabled()) return e1.context("LockWorkStation 失败");
  // An empty id asks logind for the caller's own session.
  auto ended = run_program("loginctl", {"terminate-session", session_id()});
  if (ended)
    return fmt::format("LockWorkStation 不成（{}），断开了本会话（回到登录界面）", e1.text());
  return ended.error().context(
      fmt::format("LockWorkStation 失败（{}），断开会话也失败", e1.text()));
}

}  // namespace vq::desktop
