// GUI operations carried out by an app behind its link.
#include "tolva/desktop/app_gui.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/core/blocking.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/record.hpp"

namespace tolva {

using vq::Error;
using vq::Result;

Result<std::string> app_request_text(std::string_view display, const vq::msg::GuiOp& op,
                                     std::string_view who) {
  constexpr std::string_view kOneScreen[] = {"", "0", "@0", "screen", "@screen"};
  if (std::find(std::begin(kOneScreen), std::end(kOneScreen), display) == std::end(kOneScreen)) {
    std::string_view bare = display;
    while (bare.starts_with('@')) bare.remove_prefix(1);
    return Error::msg(fmt::format("这台设备只有一块屏（vqs info 列的序号 0），没有 {}", bare));
  }
  Result<std::string> record = vq::rec::to_json(op);
  if (!record) return record.error();
  // nlohmann keeps an object's keys sorted, so the dump has them in byte order.
  nlohmann::json request = vq::parse_json_or_discarded(*record);
  if (!request.is_object()) return Error::msg("屏幕操作写不成 JSON");
  request["who"] = std::string(who);
  return request.dump();
}

boost::asio::awaitable<Result<AppAnswer>> app_gui_op(const AppLink& link,
                                                     boost::asio::any_io_executor pool,
                                                     std::string_view display,
                                                     const vq::msg::GuiOp& op,
                                                     std::string_view who) {
  Result<std::string> request = app_request_text(display, op, who);
  if (!request) co_return request.error();
  auto job = [&link, text = std::move(*request)]() -> Result<AppAnswer> {
    try {
      return link(text);
    } catch (const std::exception& e) {
      return Error::msg(fmt::format("app 出错了：{}", e.what()));
    }
  };
  co_return co_await run_blocking(pool, std::move(job));
}

}  // namespace tolva
