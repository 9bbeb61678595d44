// The daemon's clipboard access for a sync: the handle its role serves with, and paste typing's
// record of its own contents.
#include <memory>
#include <utility>

#include "tolva/clip/clip_sync.hpp"
#include "tolva/desktop/desk_clipboard.hpp"
#include "tolva/desktop/desk_text.hpp"

namespace tolva {

vq::Result<ClipAccess> process_clip_access(const boost::asio::any_io_executor& blocking,
                                           std::shared_ptr<PasteState> paste) {
  vq::Result<std::shared_ptr<DeskClipboard>> clip = desk_clipboard();
  if (!clip) return clip.error();
  std::function<bool(const vq::msg::ClipDigest&)> own;
  if (paste) {
    own = [paste = std::move(paste)](const vq::msg::ClipDigest& digest) {
      return clip_seen_recently(*paste, digest);
    };
  }
  return ClipAccess{std::move(*clip), [] { return clip_seq(); }, blocking, std::move(own), {}};
}

}  // namespace tolva
