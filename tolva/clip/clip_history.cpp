// The clipboard exchanges' calls into the history: nothing to do while no store is open.
#include "tolva/clip/clip_history.hpp"

#include <utility>

namespace tolva {

void history_mark_sent(const std::shared_ptr<ClipHistory>& history,
                       const vq::msg::ClipContent& /*content*/, std::string_view /*peer*/) {
  if (!history) return;
}

void record_clip_history(const std::shared_ptr<ClipHistory>& history,
                         const boost::asio::any_io_executor& /*blocking*/,
                         vq::msg::ClipContent /*content*/, std::string /*peer*/) {
  if (!history) return;
}

}  // namespace tolva
