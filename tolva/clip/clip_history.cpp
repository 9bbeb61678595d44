// The clipboard exchanges' calls into the history: nothing to do while no store is open.
#include "tolva/clip/clip_history.hpp"

#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include "tolva/clip/history_recorder.hpp"
#include "tolva/clip/history_store.hpp"

namespace tolva {

void history_mark_sent(const std::shared_ptr<ClipHistory>& history,
                       const vq::msg::ClipContent& content, std::string_view peer) {
  if (!history) return;
  history_mark_sent(history.get(), content, peer);
}

void record_clip_history(const std::shared_ptr<ClipHistory>& history,
                         const boost::asio::any_io_executor& blocking, vq::msg::ClipContent content,
                         std::string peer, vq::msg::ClipDecodeHold hold) {
  if (!history) return;
  if (const auto* text = std::get_if<vq::msg::ClipText>(&content);
      text && is_clip_temp_png(text->text)) {
    return;
  }
  boost::asio::post(blocking,
                    [history, content = std::move(content), peer = std::move(peer),
                     hold = std::move(hold)] { store_clip(history.get(), content, peer); });
}

}  // namespace tolva
