// The clipboard interface: the machine's clipboard as the desktop controls and paste typing use
// it, and the in-memory fake their tests run on.
#pragma once

#include <memory>
#include <string>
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

}  // namespace vq::desktop
