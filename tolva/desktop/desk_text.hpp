// Paste typing: a text entered into this desktop. Characters that X can type go as key records;
// the others are put on the clipboard and pasted with Ctrl+V, and the clipboard from before is
// put back a little later. Also the record of the contents the run put on the clipboard.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vq-desktop/injector.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_clip.hpp"

namespace tolva {

// The paste lock, the pending clipboard restore and the record of own clipboard contents that
// the paste runs of one daemon run share. Any thread.
struct PasteState;
std::shared_ptr<PasteState> make_paste_state();

// Types `text` against `target`. On an error the characters before it stay typed and the rest
// are not typed. Paste runs and clipboard restores sharing `paste` take turns.
boost::asio::awaitable<vq::Result<void>> paste_typing(std::shared_ptr<PasteState> paste,
                                                      std::string text,
                                                      vq::desktop::Injector& target);
// The same with the paste-typing test switch given instead of read.
boost::asio::awaitable<vq::Result<void>> paste_typing(std::shared_ptr<PasteState> paste,
                                                      std::string text,
                                                      vq::desktop::Injector& target,
                                                      bool test_mode);

// The same, waited for on the calling thread, which must not drive `ex`.
vq::Result<void> paste_typing_blocking(std::shared_ptr<PasteState> paste,
                                       const boost::asio::any_io_executor& ex, std::string text,
                                       vq::desktop::Injector& target);

// Puts back at once a clipboard that paste typing replaced, if one is pending. Never fails.
boost::asio::awaitable<void> finish_paste_restore(std::shared_ptr<PasteState> paste);

// Records a content the run is about to put on the clipboard itself.
void note_own_clipboard(PasteState& paste, const vq::msg::ClipContent& content);
void note_own_clipboard(PasteState& paste, const vq::msg::ClipContent& content,
                        std::chrono::steady_clock::time_point now);
// Whether the run put a content of that identity on the clipboard less than 30 s ago.
bool clip_seen_recently(PasteState& paste, const vq::msg::ClipDigest& identity);
bool clip_seen_recently(PasteState& paste, const vq::msg::ClipDigest& identity,
                        std::chrono::steady_clock::time_point now);

}  // namespace tolva
