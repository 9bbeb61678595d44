// The process's clipboard handle, chosen by the process's role, and the tests' override.
#include "tolva/desktop/desk_clipboard.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tolva/core/config.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/pipe.hpp"

namespace tolva {

namespace {

using vq::msg::ClipContent;

// A process slot (the clipboard handle's): the system clipboard is one per process, whichever
// daemon run uses it.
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
