// The offer table, both sides of `present`, and what a standing offer admits.
#include "tolva/peer/offers.hpp"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/auth/event_bus.hpp"
#include "tolva/auth/service_key.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/peer/fwd.hpp"
#include "tolva/run/exports.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;
using vq::net::Stream;

namespace {

constexpr std::string_view kDirPrefix = "dir:";

std::shared_ptr<spdlog::logger> offers_log() { return target_logger("tolva::offers"); }

std::string unknown_item(std::string_view what) {
  return fmt::format("不认得 {}（camera / screen / dir:路径）", what);
}

// The peer's answer to one `present`; a refusal carries its reason.
asio::awaitable<Result<void>> tell_peer(const PeerOpener& open, std::string peer, std::string what,
                                        bool on) {
  if (!open) co_return Error::msg("还连不了对方（后台还没准备好）");
  vq::msg::req::Present present{std::move(what), on};
  vq::msg::Req request{std::move(present)};
  Result<Stream> stream = co_await open(std::move(peer), std::move(request));
  if (!stream) co_return stream.error();
  stream->finish();
  co_return Result<void>{};
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the empty last component of a trailing slash
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

bool valid_offer_item(std::string_view what) {
  if (what == "camera" || what == "screen") return true;
  if (!what.starts_with(kDirPrefix)) return false;
  return !vq::trim_white(what.substr(kDirPrefix.size())).empty();
}

OfferGuard::OfferGuard(OfferTable& table, std::string peer, std::string item)
    : table_(&table), peer_(std::move(peer)), item_(std::move(item)), held_(true) {}

OfferGuard::OfferGuard(OfferGuard&& other) noexcept
    : table_(other.table_),
      peer_(std::move(other.peer_)),
      item_(std::move(other.item_)),
      held_(std::exchange(other.held_, false)) {}

OfferGuard& OfferGuard::operator=(OfferGuard&& other) noexcept {
  if (this != &other) {
    release();
    table_ = other.table_;
    peer_ = std::move(other.peer_);
    item_ = std::move(other.item_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void OfferGuard::release() {
  if (!held_) return;
  held_ = false;
  OfferTable& table = *table_;
  std::lock_guard lock(table.mutex);
  auto it = table.counts.find({peer_, item_});
  if (it == table.counts.end()) return;
  if (--it->second == 0) table.counts.erase(it);
}

OfferGuard register_offer(OfferTable& table, std::string peer, std::string item) {
  {
    std::lock_guard lock(table.mutex);
    ++table.counts[{peer, item}];
  }
  return OfferGuard(table, std::move(peer), std::move(item));
}

bool is_offered(OfferTable& table, std::string_view peer, std::string_view item) {
  std::lock_guard lock(table.mutex);
  return table.counts.contains({std::string(peer), std::string(item)});
}

std::vector<std::string> offered_dirs(OfferTable& table, std::string_view peer) {
  std::vector<std::string> out;
  std::lock_guard lock(table.mutex);
  for (const auto& [pair, count] : table.counts) {
    if (pair.first == peer && pair.second.starts_with(kDirPrefix)) {
      out.push_back(pair.second.substr(kDirPrefix.size()));
    }
  }
  return out;
}

bool offered_path_covers(std::string_view dir, std::string_view path) {
  std::filesystem::path d = normalize_path(expand_home(vq::trim_white(dir)));
  std::filesystem::path p = normalize_path(expand_home(path));
  return path_starts_with(p, d);
}

OfferAdmit offer_admits(OfferTable& table, std::string_view peer, const vq::msg::Req& request) {
  if (service_key(request) == "call") {
    return is_offered(table, peer, "camera") ? OfferAdmit::view_only : OfferAdmit::no;
  }
  if (std::holds_alternative<vq::msg::req::Desktop>(request) && service_key(request) == "desktop") {
    return is_offered(table, peer, "screen") ? OfferAdmit::view_only : OfferAdmit::no;
  }
  const std::string* path = nullptr;
  if (const auto* get = std::get_if<vq::msg::req::Get>(&request)) path = &get->path;
  if (const auto* list = std::get_if<vq::msg::req::List>(&request)) path = &list->path;
  if (path == nullptr) return OfferAdmit::no;
  for (const std::string& dir : offered_dirs(table, peer)) {
    if (offered_path_covers(dir, *path)) return OfferAdmit::yes;
  }
  return OfferAdmit::no;
}

asio::awaitable<Result<void>> serve_present(OfferTable& table, PeerOpener opener, CtlStream& stream,
                                            ipc::Present request) {
  vq::msg::Resp resp;
  if (!valid_offer_item(request.what)) {
    resp.why = unknown_item(request.what);
    co_return co_await vq::msg::write_msg(stream, resp);
  }
  // The offer stands before the peer hears of it, so its first request already finds it.
  OfferGuard guard = register_offer(table, request.peer, request.what);
  Result<void> told = co_await tell_peer(opener, request.peer, request.what, true);
  resp.ok = told.has_value();
  if (!told) resp.why = full_text(told.error());
  Result<void> written = co_await vq::msg::write_msg(stream, resp);
  if (!written) co_return written;
  if (!resp.ok) co_return Result<void>{};

  offers_log()->info("给 {} 看 {}", request.peer, request.what);
  std::array<std::uint8_t, 64> sink;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
  }
  guard.release();
  co_await tell_peer(opener, request.peer, request.what, false);
  offers_log()->info("不再给 {} 看 {}", request.peer, request.what);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_present_request(const AuthState* auth, Stream& stream,
                                                    std::string from, std::string name,
                                                    vq::msg::req::Present request,
                                                    std::string own_name) {
  vq::msg::Resp resp;
  if (!valid_offer_item(request.what)) {
    resp.why = unknown_item(request.what);
  } else if (request.on && !has_event_subscribers(auth)) {
    resp.why = fmt::format("{} 没开界面，看不到", own_name);
  } else {
    offers_log()->info("[{}] {}给本机看 {}", from, request.on ? "开始" : "不再", request.what);
    emit_event(auth, nlohmann::json{{"ev", "present"},
                                    {"from", from},
                                    {"name", name},
                                    {"on", request.on},
                                    {"what", request.what}});
    resp.ok = true;
  }
  Result<void> written = co_await vq::msg::write_msg(stream, resp);
  stream.finish();
  co_return written;
}

}  // namespace tolva
