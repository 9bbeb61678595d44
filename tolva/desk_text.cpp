#include "tolva/desk_text.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tolva/desk_ctl.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace ie = vq::msg::input_event;
using vq::Result;

namespace {

Result<void> inject_text(vq::desktop::Injector& target, std::string text) {
  // The injector turns TAB into the Tab key and LF or CR into Enter.
  const vq::msg::InputEvent event(ie::Text{std::move(text)});
  return target.inject(event);
}

// One paste run needs the clipboard first; without it the run fails before anything changes.
Result<void> paste_run(const std::string& text) {
  static_cast<void>(text);
  Result<std::shared_ptr<DeskClipboard>> clip = desk_clipboard();
  if (!clip) return clip.error();
  return vq::Error::msg("剪贴板粘贴还没有");
}

}  // namespace

asio::awaitable<Result<void>> paste_typing(std::string text, vq::desktop::Injector& target) {
  std::vector<TypingRun> runs = split_typing_runs(text, paste_typing_test_mode());
  const bool any_paste =
      std::any_of(runs.begin(), runs.end(), [](const TypingRun& r) { return r.paste; });
  if (!any_paste) co_return inject_text(target, std::move(text));
  for (TypingRun& run : runs) {
    Result<void> done = run.paste ? paste_run(run.text) : inject_text(target, std::move(run.text));
    if (!done) co_return done;
  }
  co_return Result<void>{};
}

Result<void> paste_typing_blocking(const asio::any_io_executor& ex, std::string text,
                                   vq::desktop::Injector& target) {
  auto typed = paste_typing(std::move(text), target);
  return asio::co_spawn(ex, std::move(typed), asio::use_future).get();
}

asio::awaitable<void> finish_paste_restore() {
  // No paste run can succeed without the clipboard, so nothing is ever left to put back.
  co_return;
}

}  // namespace tolva
