// The process's clipboard as the daemon's code sees it: the one handle, started by the process's
// role, the change counter, and the seam where tests put a clipboard of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vq-desktop/clipboard.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// The controls' name for the clipboard interface.
using DeskClipboard = vq::desktop::Clipboard;

// Starts the serving side the process's role calls for: the relay to the console session's agent
// in the service, the X11 worker elsewhere (tolva/daemon/agent_pipe.cpp, beside the relays).
vq::Result<std::shared_ptr<DeskClipboard>> start_clip_agent();

// The process's clipboard handle, started on first use; on failure "<device>：<why>（DISPLAY=…）"
// and the next call tries again.
vq::Result<std::shared_ptr<DeskClipboard>> clipboard();

// The installed clipboard when a test put one in, else clipboard().
vq::Result<std::shared_ptr<DeskClipboard>> desk_clipboard();
// Tests put an in-memory clipboard here; null takes it out again.
void install_desk_clipboard(std::shared_ptr<DeskClipboard> clipboard);

// The change counter of the system clipboard; none in the service, which has no clipboard.
std::optional<std::uint32_t> clip_seq();

}  // namespace tolva
