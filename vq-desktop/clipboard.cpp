// What paste typing reads off any clipboard before it replaces the content.
#include "vq-desktop/clipboard.hpp"

namespace vq::desktop {

boost::asio::awaitable<ClipPaste> clip_files_with_paste(Clipboard& clip) {
  Result<std::vector<std::string>> files = co_await clip.clip_files();
  if (files && !files->empty()) co_return ClipPaste(std::move(*files));
  Result<msg::ClipContent> content = co_await clip.clip_get();
  if (!content || std::holds_alternative<msg::ClipEmpty>(*content)) co_return ClipPaste{};
  co_return ClipPaste(std::move(*content));
}

}  // namespace vq::desktop
