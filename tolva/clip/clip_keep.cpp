// Always-sync with chosen peers: the registry, the per-peer task and the control acts.
#include "tolva/clip/clip_keep.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/clip/clip_keep_store.hpp"
#include "tolva/clip/clip_report.hpp"
#include "tolva/clip/clip_sync.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/run/daemon_context.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::seconds;
using vq::Result;

namespace {

constexpr std::size_t kBroadcastCapacity = 256;
constexpr seconds kFirstBackoff{5};
constexpr seconds kMaxBackoff{300};
constexpr seconds kAfterSession{3};

std::shared_ptr<spdlog::logger> clip_keep_log() { return target_logger("tolva::clip"); }

json state_record(const char* state) { return json{{"ev", "state"}, {"state", state}}; }

json wait_record(const std::string& why, seconds retry) {
  return json{{"ev", "state"}, {"retry", retry.count()}, {"state", "wait"}, {"why", why}};
}

KeepParts new_parts() {
  KeepParts parts;
  parts.sender = std::make_shared<KeepSender>(EventBus::make(kBroadcastCapacity));
  parts.status = std::make_shared<KeepStatus>();
  parts.status->value = state_record("connecting");
  parts.kick = std::make_shared<KeepKick>();
  return parts;
}

// The stored status first, then the broadcast, so that a follower that subscribes in between
// sees the value at least once.
void clip_keep_publish_status(const KeepParts& parts, const json& value) {
  {
    std::lock_guard lock(parts.status->mutex);
    parts.status->value = value;
  }
  parts.sender->bus->send(value);
}

asio::awaitable<void> clip_keep_relay_events(ClipRecordReceiver events,
                                             std::shared_ptr<KeepSender> sender) {
  while (std::optional<json> event = co_await events.receive()) sender->bus->send(*event);
}

// The sync loop's reports: each content that crossed becomes the peer's last-synced digest
// before the history and the records hear of it.
struct ClipKeepSink {
  std::shared_ptr<SyncedHashes> hashes;
  std::string peer;
  std::shared_ptr<ClipHistory> history;
  asio::any_io_executor blocking;
  ClipTransferReporter* reporter;

  void operator()(const ClipSyncEvent& event) const {
    if (event.kind == ClipSyncEvent::Kind::transfer) {
      if (std::optional<vq::msg::ClipDigest> digest = vq::msg::clip_content_hash(event.content)) {
        hashes->record(peer, *digest);
      }
    }
    clip_sync_notify(*reporter, history, blocking, peer, event);
  }
};

ClipSyncCallback clip_keep_sink(std::shared_ptr<SyncedHashes> hashes, std::string peer,
                                std::shared_ptr<ClipHistory> history,
                                asio::any_io_executor blocking, ClipTransferReporter& reporter) {
  return ClipKeepSink{std::move(hashes), std::move(peer), std::move(history), std::move(blocking),
                      &reporter};
}

struct KeepTaskArgs {
  std::filesystem::path dir;
  std::shared_ptr<SyncedHashes> hashes;
  std::shared_ptr<vq::net::Node> node;
  std::weak_ptr<DaemonContext> ctx;
  std::string peer;
  KeepParts parts;
  std::optional<KeepFirstSender> first;
  bool auto_mode = false;
};

void answer_first(std::optional<KeepFirstSender>& first, KeepFirst answer) {
  if (!first) return;
  first->try_send(std::move(answer));
  first.reset();
}

asio::awaitable<void> park_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  for (;;) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

// One attempt's stream or refusal.
asio::awaitable<PeerStreamResult> open_keep_stream(const KeepTaskArgs& args, PeerParts& peers,
                                                   vq::msg::Req request) {
  if (args.auto_mode) {
    Result<std::shared_ptr<vq::net::PeerConn>> conn =
        co_await connect_authenticated(args.node, args.peer, peers.auth, peers.conn_notes());
    if (!conn) co_return PeerRefusal{full_text(conn.error()), std::nullopt, false};
    // Without a proof of our own on this connection the peer would only ask for one.
    if (!peers.auth || !is_watched_conn(*peers.auth, (*conn)->main())) {
      co_return PeerRefusal{"还没认证过这台，不自动发请求", "unauthenticated", true};
    }
  }
  co_return co_await open_peer_stream(args.node, args.peer, std::move(request), peers.auth,
                                      peers.conn_notes());
}

// Refused by the peer: a task of the daemon forgets the peer and stays parked.
asio::awaitable<void> keep_refused(KeepTaskArgs& args, const PeerRefusal& refusal) {
  clip_keep_log()->warn("剪贴板一直同步：{} 不让连了，停掉、不再记着：{}", args.peer, refusal.why);
  if (std::optional<vq::Error> e = set_config_keep(args.dir, args.peer, false)) {
    clip_keep_log()->warn("剪贴板一直同步：改不了 tolva.json：{}", full_text(*e));
  }
  args.hashes->forget(args.peer);
  clip_keep_publish_status(args.parts,
                           json{{"ev", "state"}, {"state", "auth"}, {"why", refusal.why}});
  co_await park_forever();
}

// One connected session until it breaks: the reason.
asio::awaitable<std::string> keep_session(KeepTaskArgs& args, DaemonContext& ctx,
                                          vq::net::Stream& stream, ClipAccess access,
                                          std::optional<vq::msg::ClipDigest> last) {
  auto ex = co_await asio::this_coro::executor;
  auto [events, drained] = vq::aio::make_channel<json>(vq::aio::unbounded);
  vq::aio::Task<> relay =
      vq::aio::Task<>::spawn(ex, clip_keep_relay_events(std::move(drained), args.parts.sender));
  ClipTransferReporter reporter;
  reporter.records = std::move(events);
  ClipSyncCallback sink = clip_keep_sink(args.hashes, args.peer, ctx.clip.history,
                                         ctx.blocking.get_executor(), reporter);
  const ClipStartPoint start{last.has_value(), last.value_or(vq::msg::ClipDigest{})};
  Result<void> ended = co_await clip_apply_incoming(stream, std::move(access), start, sink);
  std::string why = ended ? std::string("对方关了") : full_text(ended.error());
  report_connection_lost(reporter, why);
  sink = nullptr;
  reporter.records.reset();
  co_await relay.join();
  co_return why;
}

asio::awaitable<void> clip_keep_run_peer(KeepTaskArgs args) {
  seconds backoff = kFirstBackoff;
  for (;;) {
    clip_keep_publish_status(args.parts, state_record("connecting"));
    std::shared_ptr<DaemonContext> ctx = args.ctx.lock();
    if (!ctx) co_return;  // the run is over
    Result<ClipAccess> access = process_clip_access(ctx->blocking.get_executor(), ctx->desk.paste);
    if (!access) {
      const std::string no_clip = fmt::format("本机剪贴板打不开：{}", full_text(access.error()));
      if (args.first) {
        answer_first(args.first, KeepFirst{false, PeerRefusal{no_clip, std::nullopt, false}});
        co_return;
      }
      clip_keep_publish_status(args.parts, wait_record(no_clip, backoff));
      ctx.reset();
      co_await clip_keep_wait(backoff, args.parts.kick);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    access->decodes = {ctx->clip.decodes, args.peer};
    std::optional<vq::msg::ClipDigest> last = args.hashes->get(args.peer);
    if (!last) {
      // What this device already holds need not come back from the peer.
      Result<vq::msg::ClipContent> current = co_await access->clip->clip_get();
      if (current) {
        last = vq::msg::clip_content_hash(*current);
        if (last) args.hashes->record(args.peer, *last);
      }
    }
    std::optional<std::string> since;
    if (last) since = clip_digest_hex(*last);
    vq::msg::Req request{vq::msg::req::Clip{"sync", since}};
    PeerStreamResult opened = co_await open_keep_stream(args, ctx->peers, std::move(request));
    if (auto* refusal = std::get_if<PeerRefusal>(&opened)) {
      if (refusal->auth || refusal->answered) {
        if (args.first) {
          answer_first(args.first, KeepFirst{false, *refusal});
          co_return;
        }
        ctx.reset();
        co_await keep_refused(args, *refusal);
        co_return;
      }
      answer_first(args.first, KeepFirst{false, std::nullopt});
      clip_keep_publish_status(args.parts, wait_record(refusal->why, backoff));
      ctx.reset();
      co_await clip_keep_wait(backoff, args.parts.kick);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    vq::net::Stream& stream = std::get<PeerStream>(opened).stream;
    if (args.first) {
      answer_first(args.first, KeepFirst{true, std::nullopt});
    } else if (std::optional<vq::Error> e = set_config_keep(args.dir, args.peer, true)) {
      clip_keep_log()->warn("剪贴板一直同步：记不进 tolva.json：{}", full_text(*e));
    }
    stream.set_priority(-1);
    backoff = kFirstBackoff;
    clip_keep_log()->info("剪贴板一直同步：跟 {} 连上了", args.peer);
    clip_keep_publish_status(args.parts, state_record("on"));
    const std::string why = co_await keep_session(args, *ctx, stream, std::move(*access), last);
    clip_keep_log()->warn("剪贴板一直同步：跟 {} 断了：{}", args.peer, why);
    clip_keep_publish_status(args.parts, wait_record(why, kAfterSession));
    ctx.reset();
    co_await clip_keep_wait(kAfterSession, args.parts.kick);
  }
}

std::vector<std::string> listed_keeps(const json& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto it = config.find("clip_keep");
  if (it == config.end() || !it->is_array()) return out;
  for (const json& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

asio::awaitable<Result<void>> write_keep_json(CtlStream& client, const json& value) {
  const std::string body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  co_return co_await vq::msg::write_msg_body(client, body);
}

asio::awaitable<Result<void>> write_reply(CtlStream& client, const PeerRefusal& refusal) {
  const vq::msg::Reply reply{false, refusal.why, refusal.auth};
  co_return co_await vq::msg::write_msg(client, reply);
}

asio::awaitable<Result<void>> write_refusal(CtlStream& client, std::string why) {
  const vq::msg::Reply reply{false, std::move(why), std::nullopt};
  co_return co_await vq::msg::write_msg(client, reply);
}

// Whatever the client sends is read and dropped, until it hangs up.
asio::awaitable<void> drain_client(CtlStream& client) {
  std::array<std::uint8_t, 64> scratch{};
  for (;;) {
    auto [ec, n] =
        co_await client.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Removes the request's own entry (not one a later request put in its place).
void drop_own_entry(KeepRegistry& registry, const std::string& peer, std::uint64_t serial) {
  std::lock_guard lock(registry.mutex);
  if (!registry.contents) return;
  auto it = registry.contents->entries.find(peer);
  if (it == registry.contents->entries.end() || it->second.serial != serial) return;
  it->second.task.cancel();
  registry.contents->entries.erase(it);
}

asio::awaitable<Result<void>> start_keep(DaemonContext& ctx, CtlStream& client,
                                         const std::string& peer, bool auto_mode) {
  KeepRegistry& registry = *ctx.clip.keep;
  if (auto_mode && !(ctx.peers.auth && can_authenticate_to(*ctx.peers.auth, peer))) {
    co_return co_await write_refusal(client, "还没认证过这台，剪贴板同步不自动开");
  }
  auto [first_tx, first_rx] = vq::aio::make_channel<KeepFirst>(1);
  std::uint64_t serial = 0;
  std::filesystem::path dir;
  std::shared_ptr<SyncedHashes> hashes;
  bool running = false;
  bool absent = false;
  {
    std::lock_guard lock(registry.mutex);
    if (!registry.contents) {
      absent = true;
    } else {
      KeepContents& contents = *registry.contents;
      std::optional<KeepParts> parts;
      auto it = contents.entries.find(peer);
      if (it != contents.entries.end()) {
        std::lock_guard status_lock(it->second.parts.status->mutex);
        running = it->second.parts.status->value.value("state", "") == "on";
      }
      if (!running) {
        if (it != contents.entries.end()) {
          it->second.task.cancel();
          parts = it->second.parts;
        }
        KeepEntry entry =
            spawn_keep_task(contents, peer, std::move(parts), std::move(first_tx), auto_mode);
        serial = entry.serial;
        contents.entries.insert_or_assign(peer, std::move(entry));
        dir = contents.dir;
        hashes = contents.hashes;
      }
    }
  }
  if (absent) co_return co_await write_refusal(client, "后台还没起来");
  if (!running) {
    first_tx.reset();
    std::optional<KeepFirst> answer = co_await first_rx.receive();
    if (!answer) co_return co_await write_refusal(client, "同步停了");
    if (answer->error) {
      // The task ends after an error: its entry goes with it.
      drop_own_entry(registry, peer, serial);
      if (answer->error->auth || answer->error->answered) {
        if (std::optional<vq::Error> e = set_config_keep(dir, peer, false)) {
          clip_keep_log()->warn("剪贴板一直同步：改不了 tolva.json：{}", full_text(*e));
        }
        hashes->forget(peer);
      }
      co_return co_await write_reply(client, *answer->error);
    }
    if (answer->connected) {
      if (std::optional<vq::Error> e = set_config_keep(dir, peer, true)) {
        clip_keep_log()->warn("剪贴板一直同步：记不进 tolva.json：{}", full_text(*e));
      }
    } else if (auto_mode) {
      drop_own_entry(registry, peer, serial);
      co_return co_await write_refusal(client, "对方现在连不上，剪贴板同步没开");
    }
  }
  co_return co_await watch_keep(registry, client, peer);
}

}  // namespace

void KeepKick::wake_all() {
  std::vector<std::shared_ptr<vq::net::WakeTimer>> now;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : waiters_) {
      if (auto waiter = weak.lock()) now.push_back(std::move(waiter));
    }
  }
  for (const auto& waiter : now) waiter->wake();
}

void KeepKick::add(const std::shared_ptr<vq::net::WakeTimer>& waiter) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
  waiters_.push_back(waiter);
}

void KeepKick::remove(const vq::net::WakeTimer* waiter) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [waiter](const auto& weak) {
    auto held = weak.lock();
    return !held || held.get() == waiter;
  });
}

asio::awaitable<void> clip_keep_wait(std::chrono::steady_clock::duration delay,
                                     std::shared_ptr<KeepKick> kick) {
  auto waiter = std::make_shared<vq::net::WakeTimer>(co_await asio::this_coro::executor,
                                                     std::chrono::steady_clock::now() + delay);
  kick->add(waiter);
  struct Leave {
    KeepKick& kick;
    const vq::net::WakeTimer* waiter;
    ~Leave() { kick.remove(waiter); }
  } leave{*kick, waiter.get()};
  co_await vq::net::WakeTimer::wait(waiter);
  // An abort of the task ends it here, not in its next attempt.
  if (waiter->cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
}

std::shared_ptr<KeepRegistry> make_keep_registry() { return std::make_shared<KeepRegistry>(); }

KeepEntry spawn_keep_task(KeepContents& contents, const std::string& peer,
                          std::optional<KeepParts> parts, std::optional<KeepFirstSender> first,
                          bool auto_mode) {
  KeepEntry entry;
  entry.parts = parts ? std::move(*parts) : new_parts();
  entry.serial = contents.next_serial++;
  KeepTaskArgs args{contents.dir, contents.hashes, contents.node,    contents.ctx,
                    peer,         entry.parts,     std::move(first), auto_mode};
  entry.task =
      vq::aio::Task<>::spawn(contents.ex, clip_keep_run_peer(std::move(args)),
                             vq::aio::TaskOptions{"剪贴板一直同步", clip_keep_log(), nullptr});
  return entry;
}

void start_clip_keep(KeepRegistry& registry, const std::shared_ptr<DaemonContext>& ctx,
                     const asio::any_io_executor& ex, const std::filesystem::path& dir,
                     std::shared_ptr<vq::net::Node> node, const std::vector<std::string>& peers) {
  std::lock_guard lock(registry.mutex);
  if (registry.contents) {
    for (auto& [peer, entry] : registry.contents->entries) entry.task.cancel();
    registry.contents.reset();
  }
  KeepContents contents{dir, std::make_shared<SyncedHashes>(dir), std::move(node), ctx, ex, {}, 1};
  for (const std::string& peer : peers) {
    if (peer.empty() || contents.entries.contains(peer)) continue;
    if (ctx->peers.auth && can_authenticate_to(*ctx->peers.auth, peer)) {
      contents.entries.emplace(peer,
                               spawn_keep_task(contents, peer, std::nullopt, std::nullopt, true));
      continue;
    }
    clip_keep_log()->info("剪贴板一直同步：{} 本机没有它的密码、也没有密钥，不自动连，从名单去掉",
                          peer);
    if (std::optional<vq::Error> e = set_config_keep(dir, peer, false)) {
      clip_keep_log()->warn("剪贴板一直同步：改不了 tolva.json：{}", full_text(*e));
    }
    contents.hashes->forget(peer);
  }
  if (!contents.entries.empty()) {
    std::string names;
    for (const auto& [peer, entry] : contents.entries) {
      if (!names.empty()) names += "、";
      names += peer;
    }
    clip_keep_log()->info("剪贴板一直同步：{}", names);
  }
  registry.contents = std::move(contents);
}

void kick_keeps(KeepRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  if (!registry.contents) return;
  for (auto& [peer, entry] : registry.contents->entries) entry.parts.kick->wake_all();
}

std::vector<json> list_keeps(KeepRegistry& registry) {
  std::vector<json> out;
  std::lock_guard lock(registry.mutex);
  if (!registry.contents) return out;
  for (auto& [peer, entry] : registry.contents->entries) {
    json element;
    {
      std::lock_guard status_lock(entry.parts.status->mutex);
      element = entry.parts.status->value;
    }
    element["peer"] = peer;
    element.erase("ev");
    out.push_back(std::move(element));
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return a["peer"].get_ref<const std::string&>() < b["peer"].get_ref<const std::string&>();
  });
  return out;
}

bool unkeep_peer(KeepRegistry& registry, const std::string& peer) {
  std::filesystem::path dir;
  std::shared_ptr<SyncedHashes> hashes;
  bool found = false;
  {
    std::optional<KeepEntry> removed;
    std::lock_guard lock(registry.mutex);
    if (!registry.contents) return false;
    auto it = registry.contents->entries.find(peer);
    if (it != registry.contents->entries.end()) {
      found = true;
      it->second.task.cancel();
      removed = std::move(it->second);
      registry.contents->entries.erase(it);
    }
    dir = registry.contents->dir;
    hashes = registry.contents->hashes;
  }
  if (std::optional<vq::Error> e = set_config_keep(dir, peer, false)) {
    clip_keep_log()->warn("剪贴板一直同步：改不了 tolva.json：{}", full_text(*e));
  }
  hashes->forget(peer);
  return found;
}

std::optional<KeepSubscription> subscribe_keep(KeepRegistry& registry, const std::string& peer,
                                               const asio::any_io_executor& ex) {
  std::lock_guard lock(registry.mutex);
  if (!registry.contents) return std::nullopt;
  auto it = registry.contents->entries.find(peer);
  if (it == registry.contents->entries.end()) return std::nullopt;
  const KeepParts& parts = it->second.parts;
  // Under the status mutex: a value stored meanwhile may come twice, never not at all.
  std::lock_guard status_lock(parts.status->mutex);
  return KeepSubscription{parts.status->value, parts.sender->bus->subscribe(ex)};
}

asio::awaitable<Result<void>> watch_keep(KeepRegistry& registry, CtlStream& client,
                                         const std::string& peer) {
  using namespace vq::aio::race_operators;
  auto ex = co_await asio::this_coro::executor;
  std::optional<KeepSubscription> sub = subscribe_keep(registry, peer, ex);
  if (!sub) {
    const json not_kept = {{"ok", false}, {"why", fmt::format("没在跟 {} 一直同步", peer)}};
    co_return co_await write_keep_json(client, not_kept);
  }
  const json accepted = {{"ok", true}};
  if (Result<void> w = co_await write_keep_json(client, accepted); !w) co_return w;
  if (Result<void> w = co_await write_keep_json(client, sub->status); !w) co_return w;
  // Only the wait for the next event races the hang-up: a record is never cut half-way, and an
  // event taken in the turn of the hang-up is not lost to a client that is still there.
  vq::aio::Task<> hangup = vq::aio::Task<>::spawn(ex, drain_client(client));
  Result<void> written;
  for (;;) {
    auto event = sub->receiver->next();
    auto gone = hangup.join();
    std::variant<std::optional<json>, std::monostate> first =
        co_await (std::move(event) || std::move(gone));
    if (first.index() == 1) break;
    std::optional<json>& value = std::get<0>(first);
    if (!value) {
      const json end = {{"ev", "end"}, {"ok", true}, {"why", "同步关了"}};
      written = co_await write_keep_json(client, end);
      break;
    }
    if (written = co_await write_keep_json(client, *value); !written) break;
  }
  // The drain reads the client's stream: it must be gone before the stream is.
  hangup.cancel();
  co_await hangup.join();
  co_return written;
}

std::optional<vq::Error> set_config_keep(const std::filesystem::path& dir, const std::string& peer,
                                         bool add) {
  std::vector<std::string> list = listed_keeps(read_config_json(dir));
  const bool listed = std::find(list.begin(), list.end(), peer) != list.end();
  if (listed == add) return std::nullopt;
  std::erase(list, peer);
  if (add) list.push_back(peer);
  Result<json> saved = save_clip_keep(dir, list);
  if (!saved) return saved.error();
  return std::nullopt;
}

bool is_keep_act(const std::string& act) {
  for (const char* keep : {"keep", "auto", "kick", "watch", "keeps", "unkeep"}) {
    if (act == keep) return true;
  }
  return false;
}

asio::awaitable<Result<void>> clip_keep_control(DaemonContext& ctx, CtlStream& client,
                                                const ipc::Clip& request) {
  KeepRegistry& registry = *ctx.clip.keep;
  const std::string& act = request.act;
  if (act == "keep" || act == "auto") {
    co_return co_await start_keep(ctx, client, request.peer, act == "auto");
  }
  if (act == "kick") {
    kick_keeps(registry);
    const json ok = {{"ok", true}};
    co_return co_await write_keep_json(client, ok);
  }
  if (act == "watch") co_return co_await watch_keep(registry, client, request.peer);
  if (act == "keeps") {
    const json listing = {{"ok", true}, {"peers", list_keeps(registry)}};
    co_return co_await write_keep_json(client, listing);
  }
  if (act == "unkeep") {
    const bool found = unkeep_peer(registry, request.peer);
    const json removed = {{"found", found}, {"ok", true}};
    co_return co_await write_keep_json(client, removed);
  }
  const json unknown = {{"ok", false}, {"why", fmt::format("剪贴板不认识 {}", act)}};
  co_return co_await write_keep_json(client, unknown);
}

}  // namespace tolva
