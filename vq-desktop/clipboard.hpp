// The clipboard interface: the machine's clipboard as the desktop controls and paste typing use
// it, the X11 worker behind it, and the in-memory fake their tests run on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-net/error.hpp"
#include "vq-net/msg_clip.hpp"

namespace vq::desktop {

// Any thread; each operation goes to the clipboard's owner and is awaited there.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The present content; ClipEmpty when the clipboard holds nothing.
  virtual boost::asio::awaitable<Result<msg::ClipContent>> clip_get() = 0;
  // A text or an image.
  virtual boost::asio::awaitable<Result<void>> clip_set(msg::ClipContent content) = 0;
  // The file paths on the clipboard; empty when it holds none.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> clip_files() = 0;
  virtual boost::asio::awaitable<Result<void>> clip_set_files(std::vector<std::string> paths) = 0;
};

// The fake: the clipboard as one value, every write logged as a short text. One thread at a
// time; tests read and set its fields directly.
class MemoryClipboard final : public Clipboard {
 public:
  boost::asio::awaitable<Result<msg::ClipContent>> clip_get() override;
  boost::asio::awaitable<Result<void>> clip_set(msg::ClipContent c) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> clip_files() override;
  boost::asio::awaitable<Result<void>> clip_set_files(std::vector<std::string> paths) override;

  // What the user copying something does.
  void copy(msg::ClipContent c);
  void copy_files(std::vector<std::string> paths);

  // The text held, or "(not a text)".
  std::string text() const;

  // "text:…", "image:WxH" or "empty".
  static std::string describe(const msg::ClipContent& c);
  // The paths joined with commas.
  static std::string joined(const std::vector<std::string>& paths);

  msg::ClipContent content = msg::ClipEmpty{};
  std::vector<std::string> files;
  std::vector<std::string> writes;
  int reads = 0;       // clip_get and clip_files calls
  int file_reads = 0;  // clip_files calls
};

std::shared_ptr<MemoryClipboard> make_memory_clipboard();

// What paste typing finds to put back: nothing, a file list, or a text or an image.
using ClipPaste = std::variant<std::monostate, std::vector<std::string>, msg::ClipContent>;
// The files when there are any, else a text or an image; never fails.
boost::asio::awaitable<ClipPaste> clip_files_with_paste(Clipboard& clip);

// The backend's error texts, as users see them inside the operation's message.
// This platform's clipboard is an X display's: none, or one that cannot be reached.
inline constexpr const char* clip_no_display_text =
    "没有 X 显示，剪贴板用不了：要在图形界面的会话里，或者设好 DISPLAY";
std::string clip_display_unreachable_text(std::string_view display);
inline constexpr const char* clip_not_supported_text =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* clip_held_text =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* clip_conversion_text =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";

// Starts the thread `tolva-clip`, which owns the CLIPBOARD selection of $DISPLAY through its own
// X connection, and returns a handle to it; fails with clip_no_display_text without a display.
// Blocks until the thread reports. A lost connection is reopened at the next request.
Result<std::shared_ptr<Clipboard>> start_clip_thread();
// Owner changes of CLIPBOARD seen by the process's X11 workers, counted from 1.
std::uint32_t x11_clip_changes();

}  // namespace vq::desktop
