// Paste typing: a text entered into this desktop. Characters that X can type go as one key
// record; the others would be pasted through the clipboard with Ctrl+V, which needs the
// clipboard and is refused until there is one.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vq-desktop/injector.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// Types `text` against `target`. On an error the characters before it stay typed and the rest
// are not typed.
boost::asio::awaitable<vq::Result<void>> paste_typing(std::string text,
                                                      vq::desktop::Injector& target);

// The same, waited for on the calling thread, which must not drive `ex`.
vq::Result<void> paste_typing_blocking(const boost::asio::any_io_executor& ex, std::string text,
                                       vq::desktop::Injector& target);

// Puts back at once a clipboard that paste typing replaced. Never fails.
boost::asio::awaitable<void> finish_paste_restore();

}  // namespace tolva
