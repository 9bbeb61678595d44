// The in-memory clipboard that stands for the machine's clipboard in tests.
#include "vq-desktop/clipboard.hpp"

namespace vq::desktop {

using msg::ClipContent;
using msg::ClipEmpty;
using msg::ClipImage;
using msg::ClipText;

boost::asio::awaitable<Result<ClipContent>> MemoryClipboard::clip_get() {
  // An awaitable's body starts when it is awaited, so the counter counts awaited reads, not calls.
  ++reads;
  co_return content;
}

boost::asio::awaitable<Result<void>> MemoryClipboard::clip_set(ClipContent c) {
  // The log entry must be made before the move on the next line empties c.
  writes.push_back(describe(c));
  content = std::move(c);
  // Content and files replace each other, as a new copy does on a real clipboard, so at most one
  // of them is set after a write.
  files.clear();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<std::string>>> MemoryClipboard::clip_files() {
  ++reads;
  // A file read counts in both counters.
  ++file_reads;
  co_return files;
}

boost::asio::awaitable<Result<void>> MemoryClipboard::clip_set_files(
    std::vector<std::string> paths) {
  writes.push_back("files:" + joined(paths));
  files = std::move(paths);
  content = ClipEmpty{};
  co_return Result<void>{};
}

// Changes the clipboard as clip_set does but adds nothing to writes, so that log holds only what
// came through the clip_set calls.
void MemoryClipboard::copy(ClipContent c) {
  content = std::move(c);
  files.clear();
}

void MemoryClipboard::copy_files(std::vector<std::string> paths) {
  files = std::move(paths);
  content = ClipEmpty{};
}

std::string MemoryClipboard::text() const {
  const auto* t = std::get_if<ClipText>(&content);
  return t ? t->text : std::string("(not a text)");
}

// Gives the short form kept in writes, such as "text:hi" or "image:640x480"; an image is recorded
// by size only, without its pixels.
std::string MemoryClipboard::describe(const ClipContent& c) {
  if (const auto* t = std::get_if<ClipText>(&c)) return "text:" + t->text;
  if (const auto* i = std::get_if<ClipImage>(&c)) {
    return "image:" + std::to_string(i->width) + "x" + std::to_string(i->height);
  }
  return "empty";
}

std::string MemoryClipboard::joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::shared_ptr<MemoryClipboard> make_memory_clipboard() {
  return std::make_shared<MemoryClipboard>();
}

}  // namespace vq::desktop
