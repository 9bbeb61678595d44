// What reaches the clipboard history: contents the exchanges pass on (with the peer's ID) and
// what the local user copies, noticed by a watcher of the local clipboard.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vq-net/msg_clip.hpp"

namespace tolva {

class ClipHistory;
struct PasteState;

// The path of one of our own temporary clipboard images: such a text says nothing to the user.
bool is_clip_temp_png(std::string_view text);

// Records the content on `blocking` and waits for it; what the store makes of it is not told.
boost::asio::awaitable<void> record_clip_history_now(std::shared_ptr<ClipHistory> history,
                                                     boost::asio::any_io_executor blocking,
                                                     vq::msg::ClipContent content,
                                                     std::string from);

// Records what the local user copies, for the life of the run; ends at once without a clipboard.
boost::asio::awaitable<void> watch_local_clipboard(std::shared_ptr<ClipHistory> history,
                                                   boost::asio::any_io_executor blocking,
                                                   std::shared_ptr<PasteState> paste);

}  // namespace tolva
