// Locking the session through logind's loginctl, with the agent's fallback of ending it.
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vq-desktop/desktop.hpp"
#include "vq-desktop/local_actions.hpp"

namespace vq::desktop {
namespace {

// The session logind acts on: the agent's session when the environment names one, else the
// caller's own.
std::string session_id() {
  const char* id = std::getenv("XDG_SESSION_ID");
  return id != nullptr ? id : "";
}

}  // namespace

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
