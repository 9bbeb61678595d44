// The clipboard history's listing and peer service.
#include "tolva/clip/history_serve.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tolva/clip/clip_history.hpp"
#include "tolva/clip/history_store.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/desktop/desk_clipboard.hpp"
#include "tolva/run/daemon_context.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using vq::Error;
using vq::Result;
using vq::msg::ClipContent;

namespace {

constexpr std::size_t kPreviewChars = 300;
constexpr std::size_t kListTextBudget = 16777216;
constexpr auto kHistoryLinger = std::chrono::seconds(5);

// Bytes of the first `n` characters, or none when the text has no more than `n`.
std::optional<std::size_t> prefix_of_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return i;
    ++chars;
  }
  return std::nullopt;
}

std::optional<std::string> read_file_base64(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return base64_encode(bytes);
}

asio::awaitable<Result<void>> write_json(vq::net::Stream& stream, const json& value) {
  const std::string body = vq::json_text(value);
  co_return co_await vq::msg::write_msg_body(stream, body);
}

}  // namespace

json history_listing(ClipHistory* h, std::uint64_t limit, bool full,
                     const std::vector<std::uint64_t>& ids, bool thumbs) {
  if (!h) return json{{"ok", false}, {"why", "剪贴板历史没起来"}};
  const bool on = history_is_on(h);
  std::vector<HistoryEntry> picked;
  std::uint64_t total = 0;
  fs::path dir;
  {
    std::lock_guard lock(h->mu);
    dir = h->dir;
    for (const HistoryEntry& e : h->entries) {
      if (!ids.empty() && std::find(ids.begin(), ids.end(), e.id) == ids.end()) continue;
      ++total;
      if (limit == 0 || picked.size() < limit) picked.push_back(e);
    }
  }
  std::size_t budget = kListTextBudget;
  json entries = json::array();
  for (HistoryEntry& e : picked) {
    bool preview = false;
    if (full && budget >= e.text.size()) {
      budget -= e.text.size();
    } else if (std::optional<std::size_t> cut = prefix_of_chars(e.text, kPreviewChars)) {
      e.text.resize(*cut);
      preview = true;
    }
    json item = json(history_entry_json(e));
    if (preview) item["preview"] = true;
    if (e.kind == "image" && thumbs) {
      if (std::optional<std::string> thumb =
              read_file_base64(dir / fmt::format("{}.t.png", e.id))) {
        item["thumb"] = std::move(*thumb);
      }
    }
    entries.push_back(std::move(item));
  }
  return json{{"ok", true}, {"on", on}, {"total", total}, {"entries", std::move(entries)}};
}

asio::awaitable<Result<void>> history_restore(std::shared_ptr<ClipHistory> history,
                                              asio::any_io_executor blocking, std::uint64_t id) {
  auto job = [history, id] { return history_content(history.get(), id); };
  std::optional<ClipContent> content = co_await run_blocking(blocking, std::move(job));
  if (!content) co_return Error::msg(fmt::format("没有第 {} 条", id));
  Result<std::shared_ptr<DeskClipboard>> clip = clipboard();
  if (!clip) co_return Error::msg(clip.error().text());
  co_return co_await (*clip)->clip_set(std::move(*content));
}

asio::awaitable<Result<void>> clip_history_serve(PeerRequest& r, const std::string& peer) {
  Result<std::optional<std::string>> body =
      co_await vq::msg::read_msg_body(r.stream, kHistoryRequestMax);
  if (!body) co_return body.error();
  if (!*body) co_return Error::msg("对方没说要什么");
  const HistoryRequest req = parse_history_request(**body);
  std::shared_ptr<ClipHistory> history = r.ctx.clip.history;
  const asio::any_io_executor pool = peer_blocking_pool(r.ctx);
  json reply;
  if (req.act == "list") {
    auto job = [history, req] {
      return history_listing(history.get(), req.limit, req.full, req.ids, req.thumbs);
    };
    reply = co_await run_blocking(pool, std::move(job));
  } else if (req.act == "png") {
    auto job = [history, id = req.id] { return history_png(history.get(), id); };
    reply = co_await run_blocking(pool, std::move(job));
  } else if (req.act == "get") {
    auto job = [history, id = req.id] { return history_content(history.get(), id); };
    std::optional<ClipContent> content = co_await run_blocking(pool, std::move(job));
    if (!content) {
      reply = json{{"ok", false}, {"why", fmt::format("没有第 {} 条", req.id)}};
    } else {
      const json ok = {{"ok", true}};
      if (Result<void> w = co_await write_json(r.stream, ok); !w) co_return w;
      const ClipContent& sent = *content;
      if (Result<void> w = co_await vq::msg::write_clip(r.stream, sent, pool); !w) co_return w;
      if (!req.peek) history_mark_sent(history, sent, peer);
      co_await finish_and_wait(r.stream, kHistoryLinger);
      co_return Result<void>{};
    }
  } else if (req.act == "restore") {
    Result<void> put = co_await history_restore(history, pool, req.id);
    reply = put ? json{{"ok", true}} : json{{"ok", false}, {"why", full_text(put.error())}};
  } else if (req.act == "del") {
    reply = json{{"ok", true}, {"n", history_delete(history.get(), req.ids)}};
  } else if (req.act == "clear") {
    reply = json{{"ok", true}, {"n", history_clear(history.get())}};
  } else {
    reply = json{{"ok", false}, {"why", fmt::format("剪贴板历史不认识 {}", req.act)}};
  }
  if (Result<void> w = co_await write_json(r.stream, reply); !w) co_return w;
  co_await finish_and_wait(r.stream, kHistoryLinger);
  co_return Result<void>{};
}

}  // namespace tolva
