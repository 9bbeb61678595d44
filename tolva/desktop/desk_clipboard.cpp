// The process's clipboard as the desktop controls and paste typing see it.
#include "tolva/desktop/desk_clipboard.hpp"

#include <mutex>

#include "tolva/peer/peer_request.hpp"

namespace tolva {

namespace {

// Process-wide: the system clipboard is one per process, whichever daemon run uses it.
struct InstalledClipboard {
  std::mutex mutex;
  std::shared_ptr<DeskClipboard> clipboard;
};

InstalledClipboard& installed_clipboard() {
  static InstalledClipboard installed;
  return installed;
}

}  // namespace

vq::Result<std::shared_ptr<DeskClipboard>> desk_clipboard() {
  InstalledClipboard& installed = installed_clipboard();
  std::lock_guard lock(installed.mutex);
  if (!installed.clipboard) return vq::Error::msg(not_in_this_version("剪贴板同步"));
  return installed.clipboard;
}

void install_desk_clipboard(std::shared_ptr<DeskClipboard> clipboard) {
  InstalledClipboard& installed = installed_clipboard();
  std::lock_guard lock(installed.mutex);
  installed.clipboard = std::move(clipboard);
}

}  // namespace tolva
