// The recorder of the clipboard history.
#include "tolva/clip/history_recorder.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/clip/history_store.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/desktop/desk_clipboard.hpp"
#include "tolva/desktop/desk_text.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Result;
using vq::msg::ClipContent;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_clip_temp_png(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty() || text.front() != '/') return false;
  const std::size_t slash = text.rfind('/');
  const std::string_view dir = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  constexpr std::string_view kDir = "/tolva/clip";
  if (dir.size() < kDir.size() || dir.substr(dir.size() - kDir.size()) != kDir) return false;
  if (name.size() != 31 || name.substr(0, 5) != "clip-" || name[18] != '-' ||
      name.substr(27) != ".png") {
    return false;
  }
  for (std::size_t i = 5; i < 18; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  for (std::size_t i = 19; i < 27; ++i) {
    if (!is_hex(name[i])) return false;
  }
  return true;
}

asio::awaitable<void> record_clip_history_now(std::shared_ptr<ClipHistory> history,
                                              asio::any_io_executor blocking, ClipContent content,
                                              std::string from) {
  if (!history) co_return;
  if (const auto* text = std::get_if<vq::msg::ClipText>(&content);
      text && is_clip_temp_png(text->text)) {
    co_return;
  }
  auto job = [history, content = std::move(content), from = std::move(from)] {
    store_clip(history.get(), content, from);
  };
  try {
    co_await run_blocking(std::move(blocking), std::move(job));
  } catch (const std::exception&) {
    // The recording is best effort.
  }
}

asio::awaitable<void> watch_local_clipboard(std::shared_ptr<ClipHistory> history,
                                            asio::any_io_executor blocking,
                                            std::shared_ptr<PasteState> paste) {
  Result<std::shared_ptr<DeskClipboard>> handle = clipboard();
  if (!handle) {
    target_logger("tolva::clip")
        ->info("剪贴板历史不记本机的（本机剪贴板打不开：{}）", handle.error().text());
    co_return;
  }
  std::shared_ptr<DeskClipboard> clip = *handle;
  std::optional<std::uint32_t> previous;
  std::optional<vq::msg::ClipDigest> last;
  bool last_image = false;
  bool primed = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(last_image && !previous ? std::chrono::seconds(3)
                                                : std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    const std::optional<std::uint32_t> counter = clip_seq();
    if (!history_is_on(history.get())) {
      primed = false;
      continue;
    }
    if (primed && counter && previous && *counter == *previous) continue;
    previous = counter;
    Result<ClipContent> got = co_await clip->clip_get();
    if (!got) continue;
    const bool was_primed = primed;
    primed = true;
    const std::optional<vq::msg::ClipDigest> identity = vq::msg::clip_content_hash(*got);
    if (!identity) {
      last.reset();
      continue;
    }
    if (last && *last == *identity) continue;
    last = identity;
    last_image = std::holds_alternative<vq::msg::ClipImage>(*got);
    if (!was_primed) continue;
    if (paste && clip_seen_recently(*paste, *identity)) continue;
    const std::string local;
    co_await record_clip_history_now(history, blocking, std::move(*got), local);
  }
}

}  // namespace tolva
