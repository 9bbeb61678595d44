// The process's clipboard handle, chosen by the process's role, and the tests' override.
#include "tolva/desktop/desk_clipboard.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tolva/clip/clip_agent.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/peer/peer_request.hpp"

namespace tolva {

namespace {

using vq::msg::ClipContent;

// Answers every request with one refusal: the relays of the service and of the session agent
// come with the agents.
class RefusingClipboard final : public DeskClipboard {
 public:
  explicit RefusingClipboard(std::string why) : why_(std::move(why)) {}
  boost::asio::awaitable<vq::Result<ClipContent>> clip_get() override {
    co_return vq::Error::msg(why_);
  }
  boost::asio::awaitable<vq::Result<void>> clip_set(ClipContent) override {
    co_return vq::Error::msg(why_);
  }
  boost::asio::awaitable<vq::Result<std::vector<std::string>>> clip_files() override {
    co_return vq::Error::msg(why_);
  }
  boost::asio::awaitable<vq::Result<void>> clip_set_files(std::vector<std::string>) override {
    co_return vq::Error::msg(why_);
  }

 private:
  std::string why_;
};

// Process-wide: the system clipboard is one per process, whichever daemon run uses it.
struct ClipboardSlots {
  std::mutex mutex;
  std::shared_ptr<DeskClipboard> handle;
  std::shared_ptr<DeskClipboard> installed;
};

ClipboardSlots& slots() {
  static ClipboardSlots held;
  return held;
}

}  // namespace

vq::Result<std::shared_ptr<DeskClipboard>> start_clip_agent() {
  if (running_as_service()) {
    // The relay thread is there; the pipe to the console session's agent is not yet.
    AgentConnector no_agent = []() -> boost::asio::awaitable<vq::Result<AgentConnection>> {
      co_return vq::Error::msg(not_in_this_version("剪贴板转发"));
    };
    return start_clip_agent_relay(std::move(no_agent));
  }
  if (!running_as_session_agent() || running_as_clip_agent()) {
    return vq::desktop::start_clip_thread();
  }
  // A session agent without the per-user clipboard agent: its own worker serves, as it does
  // while no user is logged on.
  vq::Result<std::shared_ptr<DeskClipboard>> local = vq::desktop::start_clip_thread();
  if (local) return local;
  return std::shared_ptr<DeskClipboard>(
      std::make_shared<RefusingClipboard>("这个会话里没有登录的用户，开不了剪贴板"));
}

vq::Result<std::shared_ptr<DeskClipboard>> clipboard() {
  ClipboardSlots& held = slots();
  std::lock_guard lock(held.mutex);
  if (held.handle) return held.handle;
  vq::Result<std::shared_ptr<DeskClipboard>> started = start_clip_agent();
  if (!started) {
    const char* display = std::getenv("DISPLAY");
    return vq::Error::msg(device_name() + "：" + full_text(started.error()) +
                          "（DISPLAY=" + (display ? display : "") + "）");
  }
  held.handle = std::move(*started);
  return held.handle;
}

vq::Result<std::shared_ptr<DeskClipboard>> desk_clipboard() {
  {
    ClipboardSlots& held = slots();
    std::lock_guard lock(held.mutex);
    if (held.installed) return held.installed;
  }
  return clipboard();
}

void install_desk_clipboard(std::shared_ptr<DeskClipboard> clipboard) {
  ClipboardSlots& held = slots();
  std::lock_guard lock(held.mutex);
  held.installed = std::move(clipboard);
}

std::optional<std::uint32_t> clip_seq() {
  if (running_as_service()) return std::nullopt;
  return vq::desktop::x11_clip_changes();
}

}  // namespace tolva
