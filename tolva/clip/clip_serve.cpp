// The peer service `clip`, on the process's clipboard.
#include "tolva/clip/clip_serve.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/clip/clip_history.hpp"
#include "tolva/clip/clip_parse.hpp"
#include "tolva/clip/clip_sync.hpp"
#include "tolva/clip/history_serve.hpp"
#include "tolva/clip/history_store.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/data_guard.hpp"
#include "tolva/run/exports.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;
using vq::msg::ClipContent;
using vq::msg::ClipEmpty;

namespace {

std::shared_ptr<spdlog::logger> clip_serve_log() { return target_logger("tolva::serve"); }

constexpr auto kLinger = std::chrono::seconds(5);
constexpr std::size_t kFilesMessageMax = 65536;

bool is_empty(const ClipContent& c) { return std::holds_alternative<ClipEmpty>(c); }

asio::awaitable<Result<void>> ack(vq::net::Stream& stream) {
  co_return co_await write_resp(stream, true, std::nullopt);
}

asio::awaitable<Result<void>> serve_get(PeerRequest& r, ClipAccess& access,
                                        const std::string& peer) {
  Result<ClipContent> content = co_await access.clip->clip_get();
  if (!content) co_return content.error();
  if (Result<void> w = co_await ack(r.stream); !w) co_return w;
  const ClipContent& sent = *content;
  if (Result<void> w = co_await vq::msg::write_clip(r.stream, sent, access.blocking); !w) {
    co_return w;
  }
  if (!is_empty(sent)) history_mark_sent(r.ctx.clip.history, sent, peer);
  co_await finish_and_wait(r.stream, kLinger);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_set(PeerRequest& r, ClipAccess& access,
                                        const std::string& peer) {
  if (Result<void> w = co_await ack(r.stream); !w) co_return w;
  vq::msg::ClipProgressFn no_progress;
  Result<vq::msg::ClipRead> got =
      co_await vq::msg::read_clip_body(r.stream, access.blocking, no_progress, access.decodes);
  if (!got) co_return got.error();
  if (auto* notice = std::get_if<vq::msg::ClipNotice>(&*got)) {
    // A picture refused (busy, too large, undecodable): the sender is told why.
    clip_serve_log()->info("[{}] 剪贴板没放：{}", peer, notice->text);
    if (Result<void> w = co_await write_resp(r.stream, false, notice->text); !w) co_return w;
    co_await finish_and_wait(r.stream, kLinger);
    co_return Result<void>{};
  }
  {
    vq::msg::ClipReceived received = std::get<vq::msg::ClipReceived>(std::move(*got));
    if (std::holds_alternative<vq::msg::ClipImage>(received.content)) {
      // One copy of the pixels: the history takes its PNG from it first, then the clipboard
      // takes it. The picture's share of the decode budget is given back once both are done.
      if (r.ctx.clip.history) {
        auto store = [history = r.ctx.clip.history, &content = received.content, &peer] {
          store_clip(history.get(), content, peer);
        };
        co_await run_blocking(access.blocking, std::move(store));
      }
      if (Result<void> put = co_await access.clip->clip_set(std::move(received.content)); !put) {
        co_return put;
      }
    } else if (!is_empty(received.content)) {
      ClipContent copy = received.content;
      if (Result<void> put = co_await access.clip->clip_set(std::move(copy)); !put) co_return put;
      record_clip_history(r.ctx.clip.history, access.blocking, std::move(received.content), peer,
                          std::move(received.hold));
    }
  }
  if (Result<void> w = co_await ack(r.stream); !w) co_return w;
  co_await finish_and_wait(r.stream, kLinger);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_sync(PeerRequest& r, ClipAccess& access,
                                         const std::optional<std::string>& since,
                                         const std::string& peer) {
  r.stream.set_priority(-1);
  if (Result<void> w = co_await ack(r.stream); !w) co_return w;
  if (since) {
    Result<ClipContent> now = co_await access.clip->clip_get();
    if (now) {
      if (std::optional<vq::msg::ClipDigest> digest = vq::msg::clip_content_hash(*now);
          digest && vq::net::hex_string(*digest) != *since) {
        const ClipContent& current = *now;
        Result<void> w = co_await clip_reply_current(r.stream, current, access.blocking);
        if (!w) co_return w;
        history_mark_sent(r.ctx.clip.history, current, peer);
      }
    }
  }
  // The history bookkeeping of every content that crossed.
  ClipSyncCallback note_clip_sent = [history = r.ctx.clip.history, blocking = access.blocking,
                                     peer](const ClipSyncEvent& event) {
    if (event.kind != ClipSyncEvent::Kind::transfer || is_empty(event.content)) return;
    if (event.dir == ClipDir::out) {
      history_mark_sent(history, event.content, peer);
    } else {
      record_clip_history(history, blocking, event.content, peer);
    }
  };
  Result<void> ended =
      co_await clip_apply_incoming(r.stream, access, std::nullopt, std::move(note_clip_sent));
  co_await finish_and_wait(r.stream, kLinger);
  co_return ended;
}

// The first path whose metadata cannot be read, following links.
std::optional<std::string> first_missing_path(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return p;
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> serve_set_files(PeerRequest& r, ClipAccess& access) {
  if (Result<void> w = co_await ack(r.stream); !w) co_return w;
  Result<std::optional<std::string>> body =
      co_await vq::msg::read_msg_body(r.stream, kFilesMessageMax);
  if (!body) co_return body.error();
  if (!*body) co_return Error::msg("对方没发文件列表");
  std::vector<std::string> paths = set_files_paths(**body);
  // Senders name files the way every file service takes them: "~/Downloads/a.txt".
  for (std::string& p : paths) {
    if (p == "~" || p.starts_with("~/")) p = expand_home(p).string();
  }
  Result<void> outcome;
  if (paths.empty()) {
    outcome = Error::msg("没给文件");
  } else {
    auto check = [&paths] { return first_missing_path(paths); };
    std::optional<std::string> missing =
        co_await run_blocking(peer_blocking_pool(r.ctx), std::move(check));
    auto sealed = [&paths, &r] { return data_dir_refused_any(r.ctx.storage.data_dir, paths); };
    std::optional<std::string> refused;
    if (!missing) refused = co_await run_blocking(peer_blocking_pool(r.ctx), std::move(sealed));
    if (missing) {
      outcome = Error::msg(fmt::format("本机没有 {}", *missing));
    } else if (refused) {
      outcome = Error::msg(std::move(*refused));
    } else {
      outcome = co_await access.clip->clip_set_files(std::move(paths));
    }
  }
  std::optional<std::string> why;
  if (!outcome) why = full_text(outcome.error());
  if (Result<void> w = co_await write_resp(r.stream, outcome.has_value(), std::move(why)); !w) {
    co_return w;
  }
  co_await finish_and_wait(r.stream, kLinger);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> serve_clip(PeerRequest& r, const vq::msg::req::Clip& clip) {
  const std::string peer = r.conn->peer().id;
  if (clip.op == "history") {
    if (Result<void> w = co_await ack(r.stream); !w) co_return w;
    co_return co_await clip_history_serve(r, peer);
  }
  Result<ClipAccess> access = process_clip_access(peer_blocking_pool(r.ctx), r.ctx.desk.paste);
  if (!access) co_return co_await refuse_in_service(r.stream, access.error().text());
  access->decodes = {r.ctx.clip.decodes, peer};
  clip_serve_log()->info("[{}] 剪贴板 {}", peer, clip.op);
  if (clip.op == "get") co_return co_await serve_get(r, *access, peer);
  if (clip.op == "set") co_return co_await serve_set(r, *access, peer);
  if (clip.op == "sync") co_return co_await serve_sync(r, *access, clip.since, peer);
  if (clip.op == "set_files") co_return co_await serve_set_files(r, *access);
  co_return co_await refuse_in_service(r.stream, fmt::format("剪贴板不认识 {}", clip.op));
}

}  // namespace tolva
