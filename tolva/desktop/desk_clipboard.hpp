// The process's clipboard as the desktop controls and paste typing see it, and where the
// clipboard subsystem plugs in.
#pragma once

#include <memory>

#include "vq-desktop/clipboard.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// The controls' name for the clipboard interface.
using DeskClipboard = vq::desktop::Clipboard;

// The process's clipboard, or the clipboard service's refusal while none is installed.
vq::Result<std::shared_ptr<DeskClipboard>> desk_clipboard();
// Where the clipboard subsystem plugs in (tests put an in-memory one here); null takes it out.
void install_desk_clipboard(std::shared_ptr<DeskClipboard> clipboard);

}  // namespace tolva
