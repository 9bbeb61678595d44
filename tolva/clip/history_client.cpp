// The clipboard history acts of the local control request.
#include "tolva/clip/history_client.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tolva/clip/clip_history.hpp"
#include "tolva/clip/history_md.hpp"
#include "tolva/clip/history_recorder.hpp"
#include "tolva/clip/history_serve.hpp"
#include "tolva/clip/history_store.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/desktop/desk_clipboard.hpp"
#include "tolva/run/daemon_context.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using nlohmann::json;
using vq::Error;
using vq::Result;
using vq::msg::ClipContent;

namespace {

constexpr std::size_t kHistoryReplyMax = 67108864;
constexpr const char* kOldPeer = "对方的 tolva 是旧版，还没有剪贴板历史（升级对方以后就有了）";

json refusal_reply(const PeerRefusal& refusal) {
  json out = {{"ok", false}, {"why", refusal.why}};
  if (refusal.auth) out["auth"] = *refusal.auth;
  return out;
}

struct Act {
  DaemonContext& ctx;
  std::shared_ptr<vq::net::Node> node;
  const ipc::ClipHistory& req;
  std::uint64_t limit;
  bool english;
  const PeerNames& names;

  asio::any_io_executor pool() { return ctx.blocking.get_executor(); }
  ClipHistory* store() { return ctx.clip.history.get(); }
};

asio::awaitable<Result<json>> local_act(Act& a) {
  const ipc::ClipHistory& req = a.req;
  std::shared_ptr<ClipHistory> history = a.ctx.clip.history;
  const bool needs_id = req.act == "png" || req.act == "peek" || req.act == "copy";
  if (needs_id && req.ids.empty()) co_return Error::msg("要说是哪一条");
  const std::uint64_t id = req.ids.empty() ? 0 : req.ids.front();
  if (req.act == "list") {
    auto job = [history, limit = a.limit, full = req.full] {
      return history_listing(history.get(), limit, full, {}, true);
    };
    json listing = co_await run_blocking(a.pool(), std::move(job));
    co_return listing;
  }
  if (req.act == "png") {
    auto job = [history, id] { return history_png(history.get(), id); };
    json png = co_await run_blocking(a.pool(), std::move(job));
    co_return png;
  }
  if (req.act == "peek") {
    const std::vector<std::uint64_t> one = {id};
    std::vector<HistoryEntry> found = history_entries(a.store(), one);
    if (found.empty()) co_return failure(fmt::format("没有第 {} 条", id));
    const HistoryEntry& e = found.front();
    json reply{{"ok", true}, {"kind", e.kind}, {"text", e.text}, {"truncated", e.truncated}};
    // A picture says its size, as the peer's answer does.
    if (e.kind == "image") {
      reply["w"] = e.w;
      reply["h"] = e.h;
    }
    co_return reply;
  }
  if (req.act == "copy") {
    Result<void> put = co_await history_restore(history, a.pool(), id);
    if (!put) co_return put.error();
    co_return json{{"ok", true}};
  }
  if (req.act == "del") co_return json{{"ok", true}, {"n", history_delete(a.store(), req.ids)}};
  if (req.act == "clear") co_return json{{"ok", true}, {"n", history_clear(a.store())}};
  if (req.act == "on" || req.act == "off") {
    Result<void> set = set_history_on(a.store(), req.act == "on");
    if (!set) co_return set.error();
    co_return json{{"ok", true}};
  }
  if (req.act == "md") {
    std::vector<HistoryEntry> entries = history_entries(a.store(), req.ids);
    const std::string title = a.english ? fmt::format("this computer ({})", device_name())
                                        : fmt::format("本机（{}）", device_name());
    const PeerNames& names = a.names;
    PeerNameFn lookup = [&names](const std::string& who) { return peer_name(names, who); };
    std::string text = clip_history_export_markdown(entries, title, req.tz, lookup, a.english);
    co_return json{{"ok", true}, {"n", entries.size()}, {"text", std::move(text)}};
  }
  co_return failure(fmt::format("剪贴板历史不认识 {}（peer {}）", req.act, "空"));
}

// Reads the content behind an accepted "get".
asio::awaitable<Result<ClipContent>> read_entry_content(Act& a, vq::net::Stream& stream) {
  Result<vq::msg::ClipReceived> got = co_await vq::msg::read_clip(stream, a.pool());
  if (!got) co_return got.error();
  co_return std::move(got->content);
}

asio::awaitable<Result<json>> send_to_peer(Act& a, std::uint64_t id) {
  std::shared_ptr<ClipHistory> history = a.ctx.clip.history;
  auto job = [history, id] { return history_content(history.get(), id); };
  std::optional<ClipContent> content = co_await run_blocking(a.pool(), std::move(job));
  if (!content) co_return Error::msg(fmt::format("没有第 {} 条", id));
  const vq::msg::Req request{vq::msg::req::Clip{"set", std::nullopt}};
  PeerStreamResult opened = co_await open_peer_stream(a.node, a.req.peer, request, a.ctx.peers.auth,
                                                      a.ctx.peers.conn_notes());
  if (auto* refused = std::get_if<PeerRefusal>(&opened)) co_return refusal_reply(*refused);
  PeerStream& ps = std::get<PeerStream>(opened);
  const ClipContent& sent = *content;
  if (Result<void> w = co_await vq::msg::write_clip(ps.stream, sent, a.pool()); !w) {
    co_return w.error();
  }
  Result<std::optional<vq::msg::Resp>> answer =
      co_await vq::msg::read_msg_max<vq::msg::Resp>(ps.stream, kPeerReplyMax);
  if (!answer) co_return answer.error();
  if (!*answer) co_return Error::msg("对方没回就断了");
  ps.stream.finish();
  if (!(*answer)->ok) {
    const std::optional<std::string>& why = (*answer)->why;
    co_return json{{"ok", false}, {"why", why ? json(*why) : json(nullptr)}};
  }
  history_mark_sent(history, sent, ps.peer_id.empty() ? a.req.peer : ps.peer_id);
  co_return json{{"ok", true}};
}

// The peer's listed entries as records, previews marked cut.
std::vector<HistoryEntry> listed_entries(const json& reply, const std::vector<std::uint64_t>& ids) {
  std::vector<HistoryEntry> out;
  const auto it = reply.find("entries");
  if (it == reply.end() || !it->is_array()) return out;
  for (const json& item : *it) {
    Result<HistoryEntry> e = vq::rec::from_value<HistoryEntry>(item);
    if (!e) continue;
    if (const auto p = item.find("preview"); p != item.end() && *p == true) e->truncated = true;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), e->id) == ids.end()) continue;
    out.push_back(std::move(*e));
  }
  return out;
}

asio::awaitable<Result<json>> peer_act(Act& a) {
  const ipc::ClipHistory& req = a.req;
  const bool needs_id = req.act == "png" || req.act == "restore" || req.act == "peek" ||
                        req.act == "take" || req.act == "send";
  if (needs_id && req.ids.empty()) co_return Error::msg("要说是哪一条");
  const std::uint64_t id = req.ids.empty() ? 0 : req.ids.front();
  json ask;
  if (req.act == "list") {
    ask = {{"act", "list"}, {"limit", a.limit}, {"full", req.full}};
  } else if (req.act == "del") {
    ask = {{"act", "del"}, {"ids", req.ids}};
  } else if (req.act == "clear") {
    ask = {{"act", "clear"}};
  } else if (req.act == "png" || req.act == "restore") {
    ask = {{"act", req.act}, {"id", id}};
  } else if (req.act == "peek") {
    ask = {{"act", "get"}, {"id", id}, {"peek", true}};
  } else if (req.act == "take") {
    ask = {{"act", "get"}, {"id", id}};
  } else if (req.act == "md") {
    ask = {{"act", "list"}, {"limit", 0}, {"full", true}, {"ids", req.ids}, {"thumbs", false}};
  } else if (req.act == "send") {
    co_return co_await send_to_peer(a, id);
  } else {
    co_return failure(fmt::format("剪贴板历史不认识 {}（peer {}）", req.act, "有"));
  }
  PeerHistoryCall call = co_await peer_history_call(a.ctx.peers, a.node, req.peer, std::move(ask));
  const bool ok = call.reply.value("ok", false) == true;
  if (!ok || !call.stream) co_return std::move(call.reply);
  vq::net::Stream& stream = call.stream->stream;
  if (req.act == "peek" || req.act == "take") {
    Result<ClipContent> content = co_await read_entry_content(a, stream);
    if (!content) co_return content.error();
    if (std::holds_alternative<vq::msg::ClipEmpty>(*content)) {
      co_return Error::msg("对方那一条是空的");
    }
    if (req.act == "peek") {
      if (const auto* text = std::get_if<vq::msg::ClipText>(&*content)) {
        co_return json{{"ok", true}, {"kind", "text"}, {"text", text->text}};
      }
      const auto& image = std::get<vq::msg::ClipImage>(*content);
      co_return json{{"ok", true}, {"kind", "image"}, {"w", image.width}, {"h", image.height}};
    }
    Result<std::shared_ptr<DeskClipboard>> clip = clipboard();
    if (!clip) co_return Error::msg(clip.error().text());
    ClipContent copy = *content;
    if (Result<void> put = co_await (*clip)->clip_set(std::move(copy)); !put) co_return put.error();
    const std::string from = call.stream->peer_id.empty() ? req.peer : call.stream->peer_id;
    co_await record_clip_history_now(a.ctx.clip.history, a.pool(), std::move(*content), from);
    co_return json{{"ok", true}};
  }
  if (req.act == "md") {
    std::vector<HistoryEntry> entries = listed_entries(call.reply, req.ids);
    const std::string who = peer_name(a.names, req.peer);
    const std::string title = a.english ? who : who + " ";
    const PeerNames& names = a.names;
    PeerNameFn lookup = [&names](const std::string& x) { return peer_name(names, x); };
    std::string text = clip_history_export_markdown(entries, title, req.tz, lookup, a.english);
    co_return json{{"ok", true}, {"n", entries.size()}, {"text", std::move(text)}};
  }
  co_return std::move(call.reply);
}

}  // namespace

PeerNames history_names(const vq::net::Node* node, bool english) {
  PeerNames names;
  if (!node) return names;
  for (const auto& [id, known] : node->memory().known_peers()) names[id] = known.name;
  if (std::optional<std::string> me = node->my_id()) {
    names[*me] = english ? "this computer" : "本机";
  }
  return names;
}

std::string peer_name(const PeerNames& names, const std::string& id) {
  const auto it = names.find(id);
  return it == names.end() ? id : it->second;
}

void add_history_names(json& reply, const PeerNames& names) {
  if (!reply.is_object()) return;
  const auto entries = reply.find("entries");
  if (entries == reply.end() || !entries->is_array()) return;
  for (json& e : *entries) {
    if (!e.is_object()) continue;
    if (const auto from = e.find("from"); from != e.end() && from->is_string()) {
      if (const auto n = names.find(from->get<std::string>()); n != names.end()) {
        e["from_name"] = n->second;
      }
    }
    if (const auto sent = e.find("sent_to"); sent != e.end() && sent->is_array()) {
      json list = json::array();
      for (const json& to : *sent) {
        if (to.is_string()) list.push_back(peer_name(names, to.get<std::string>()));
      }
      e["sent_to_names"] = std::move(list);
    }
  }
}

asio::awaitable<PeerHistoryCall> peer_history_call(PeerParts& peers,
                                                   std::shared_ptr<vq::net::Node> node,
                                                   std::string peer, json request) {
  PeerHistoryCall out;
  const vq::msg::Req req{vq::msg::req::Clip{"history", std::nullopt}};
  PeerStreamResult opened = co_await open_peer_stream(std::move(node), std::move(peer), req,
                                                      peers.auth, peers.conn_notes());
  if (auto* refused = std::get_if<PeerRefusal>(&opened)) {
    out.reply = refusal_reply(*refused);
    // A daemon from before the history refuses the op itself.
    if (refused->why.find("不认识 history") != std::string::npos ||
        refused->why.find("还没有剪贴板历史") != std::string::npos) {
      out.reply["why"] = kOldPeer;
      out.reply["old"] = true;
    }
    co_return out;
  }
  out.stream = std::move(std::get<PeerStream>(opened));
  vq::net::Stream& stream = out.stream->stream;
  const std::string body = request.dump();
  if (Result<void> w = co_await vq::msg::write_msg_body(stream, body); !w) {
    out.reply = failure(full_text(w.error()));
    out.stream.reset();
    co_return out;
  }
  Result<std::optional<std::string>> got =
      co_await vq::msg::read_msg_body(stream, kHistoryReplyMax);
  if (!got) {
    out.reply = failure(full_text(got.error()));
    out.stream.reset();
  } else if (!*got) {
    out.reply = failure("对方没回");
    out.stream.reset();
  } else {
    out.reply = vq::parse_json_or_discarded(**got);
    if (!out.reply.is_object()) {
      out.reply = failure("对方的回答看不懂");
      out.stream.reset();
    }
  }
  co_return out;
}

asio::awaitable<json> history_list(DaemonContext& ctx, std::shared_ptr<vq::net::Node> node,
                                   const ipc::ClipHistory& request) {
  const bool english = request.lang == "en";
  const PeerNames names = history_names(node.get(), english);
  Act a{ctx, node, request, request.limit == 0 ? 100 : request.limit, english, names};
  Result<json> reply;
  try {
    if (request.peer.empty()) {
      reply = co_await local_act(a);
    } else {
      reply = co_await peer_act(a);
    }
  } catch (const std::exception& e) {
    reply = Error::msg(e.what());
  }
  if (!reply) co_return failure(full_text(reply.error()));
  json out = std::move(*reply);
  add_history_names(out, names);
  co_return out;
}

}  // namespace tolva
