// GUI operations handed to an app through its link instead of this desktop: the one screen an
// app offers, the request text it is given, and the call on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/run/app_link.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_gui.hpp"

namespace tolva {

// The text an app is given for `op` asked by `who`: the operation's record with "who" added,
// keys in ascending byte order. Fails with "这台设备只有一块屏（vqs info 列的序号 0），没有 {}"
// for a display other than the app's one screen (empty, "0", "@0", "screen", "@screen").
vq::Result<std::string> app_request_text(std::string_view display, const vq::msg::GuiOp& op,
                                         std::string_view who);

// Runs `op` through `link` on `pool` and waits for the app's answer; the app's error text is
// the failure. `link` must not be empty.
boost::asio::awaitable<vq::Result<AppAnswer>> app_gui_op(const AppLink& link,
                                                         boost::asio::any_io_executor pool,
                                                         std::string_view display,
                                                         const vq::msg::GuiOp& op,
                                                         std::string_view who);

}  // namespace tolva
