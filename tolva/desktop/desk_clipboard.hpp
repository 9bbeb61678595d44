// The process's clipboard as the desktop controls and paste typing see it, and where the
// clipboard subsystem plugs in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-net/error.hpp"
#include "vq-net/msg_clip.hpp"

namespace tolva {

// The process's clipboard as the controls and paste typing use it. Any thread; each operation
// goes to the clipboard's owner and is awaited there.
class DeskClipboard {
 public:
  virtual ~DeskClipboard() = default;
  // The present content; ClipEmpty when the clipboard holds nothing.
  virtual boost::asio::awaitable<vq::Result<vq::msg::ClipContent>> clip_get() = 0;
  // A text or an image.
  virtual boost::asio::awaitable<vq::Result<void>> clip_set(vq::msg::ClipContent content) = 0;
  // The file paths on the clipboard; empty when it holds none.
  virtual boost::asio::awaitable<vq::Result<std::vector<std::string>>> clip_files() = 0;
  virtual boost::asio::awaitable<vq::Result<void>> clip_set_files(
      std::vector<std::string> paths) = 0;
};

// The process's clipboard, or the clipboard service's refusal while none is installed.
vq::Result<std::shared_ptr<DeskClipboard>> desk_clipboard();
// Where the clipboard subsystem plugs in (tests put an in-memory one here); null takes it out.
void install_desk_clipboard(std::shared_ptr<DeskClipboard> clipboard);

}  // namespace tolva
