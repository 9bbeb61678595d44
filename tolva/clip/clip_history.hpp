// What the clipboard exchanges tell the clipboard history: contents sent to a peer and contents
// received from one. The history store is opened by the run; until then these record nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "vq-net/msg_clip.hpp"

namespace tolva {

// The run's clipboard history; null while it is not open.
class ClipHistory;

// Marks the entry of the content as sent to the peer.
void history_mark_sent(const std::shared_ptr<ClipHistory>& history,
                       const vq::msg::ClipContent& content, std::string_view peer);
// Records a received content as coming from the peer, on a task of its own (not awaited); its
// file work runs on `blocking`. `hold` (a picture's share of the decode budget) is kept until
// the work is done.
void record_clip_history(const std::shared_ptr<ClipHistory>& history,
                         const boost::asio::any_io_executor& blocking, vq::msg::ClipContent content,
                         std::string peer, vq::msg::ClipDecodeHold hold = nullptr);

}  // namespace tolva
