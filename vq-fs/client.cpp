#include "vq-fs/client.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-fs/log.hpp"
#include "vq-net/text.hpp"

namespace vq::fs {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;

Error errno_error(std::int32_t errno_value) {
  const char* what = "error";
  IoKind kind = IoKind::other;
  switch (errno_value) {
    case 1:
    case 13:
      what = "Permission denied";
      kind = IoKind::permission_denied;
      break;
    case 2:
      what = "No such file or directory";
      kind = IoKind::not_found;
      break;
    case 5:
      what = "I/O error";
      break;
    case 20:
      what = "Not a directory";
      break;
    case 28:
      what = "No space left on device";
      break;
    case 30:
      what = "Read-only file system";
      break;
    case 110:
      what = "Timed out";
      break;
    default:
      break;
  }
  return Error::io(kind, fmt::format("{} (os error {})", what, errno_value));
}

// ---- the order of changes --------------------------------------------------------------------

struct ChangeOrderState {
  std::mutex mutex;
  std::vector<std::shared_ptr<ChangeOrder::Entry>> entries;  // in the order they came
};

ChangeOrder::Ticket::~Ticket() {
  {
    std::lock_guard lk(state_->mutex);
    std::erase(state_->entries, entry_);
  }
  entry_->done.set();
}

ChangeOrder::ChangeOrder() : state_(std::make_shared<ChangeOrderState>()) {}

std::vector<ChangeOrder::Claim> ChangeOrder::claims_of(const FsReq& request,
                                                       const FsData& payload) {
  return std::visit(
      [&](const auto& r) -> std::vector<Claim> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, req::Write>) {
          const std::uint64_t n = payload ? payload->size() : 0;
          if (n == 0) return {};
          const std::uint64_t end = r.offset > UINT64_MAX - n ? UINT64_MAX : r.offset + n;
          return {Claim{r.path, r.offset, end}};
        } else if constexpr (std::is_same_v<R, req::Setattr>) {
          if (!r.size) return {};
          return {Claim{r.path}};
        } else if constexpr (std::is_same_v<R, req::Open>) {
          if (!r.truncate) return {};
          return {Claim{r.path}};
        } else if constexpr (std::is_same_v<R, req::Rename>) {
          return {Claim{r.from}, Claim{r.to}};
        } else if constexpr (std::is_same_v<R, req::WriteFile> || std::is_same_v<R, req::Create> ||
                             std::is_same_v<R, req::Mkdir> || std::is_same_v<R, req::Unlink> ||
                             std::is_same_v<R, req::Rmdir> || std::is_same_v<R, req::Symlink>) {
          return {Claim{r.path}};
        } else {
          return {};
        }
      },
      static_cast<const FsReq::variant&>(request));
}

namespace {

bool overlap(const ChangeOrder::Claim& a, const ChangeOrder::Claim& b) {
  return a.path == b.path && a.begin < b.end && b.begin < a.end;
}

}  // namespace

std::shared_ptr<ChangeOrder::Ticket> ChangeOrder::enter(
    std::vector<Claim> claims, std::vector<std::shared_ptr<Entry>>& before) {
  auto entry = std::make_shared<Entry>();
  entry->claims = std::move(claims);
  std::lock_guard lk(state_->mutex);
  for (const auto& earlier : state_->entries) {
    const bool conflicts =
        std::any_of(earlier->claims.begin(), earlier->claims.end(), [&](const Claim& a) {
          return std::any_of(entry->claims.begin(), entry->claims.end(),
                             [&](const Claim& b) { return overlap(a, b); });
        });
    if (conflicts) before.push_back(earlier);
  }
  state_->entries.push_back(entry);
  return std::make_shared<Ticket>(state_, std::move(entry));
}

std::size_t ChangeOrder::pending() const {
  std::lock_guard lk(state_->mutex);
  return state_->entries.size();
}

// ---- the engine ------------------------------------------------------------------------------

std::uint64_t request_size(const FsReq& request, const FsData& payload) {
  if (const auto* r = std::get_if<req::Read>(&request)) return r->len;
  if (const auto* f = std::get_if<req::ReadFile>(&request)) return f->max;
  if (std::holds_alternative<req::Write>(request) ||
      std::holds_alternative<req::WriteFile>(request)) {
    return payload ? payload->size() : 0;
  }
  return 0;
}

std::chrono::nanoseconds attempt_limit(const MountOpts& opts, std::uint64_t size) {
  const std::chrono::duration<double> extra(static_cast<double>(size) / 16384.0);
  return opts.attempt_timeout + std::chrono::duration_cast<std::chrono::nanoseconds>(extra);
}

std::string timeout_text(std::chrono::nanoseconds limit) {
  return fmt::format("{} 秒没回", std::chrono::duration<double>(limit).count());
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff) {
  return std::min(backoff * 2, std::chrono::milliseconds(1000));
}

namespace {

std::string request_path(const FsReq& request) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, req::Rename>) {
          return r.from;
        } else if constexpr (requires { r.path; }) {
          return r.path;
        } else {
          return {};
        }
      },
      static_cast<const FsReq::variant&>(request));
}

using AttemptOutcome = Result<FsCallReply>;

// One attempt, left running when the engine stops waiting for it; a change's ticket stays held
// until it ends.
asio::awaitable<void> run_attempt(FsTransport transport, FsReq request, FsData payload,
                                  aio::OneShotSender<AttemptOutcome> tx,
                                  std::shared_ptr<ChangeOrder::Ticket> held) {
  static_cast<void>(held);
  try {
    AttemptOutcome got = co_await transport(request, payload);
    tx.send(std::move(got));
  } catch (const std::exception& e) {
    AttemptOutcome failed = Error::io(IoKind::other, e.what());
    tx.send(std::move(failed));
  }
}

}  // namespace

asio::awaitable<Called<FsCallReply>> fs_request_engine(FsCtx& ctx, FsReq request, FsData payload) {
  if (!payload) payload = empty_data();
  auto ex = co_await asio::this_coro::executor;
  auto log = fs_log("vq_fs::client");
  Called<FsCallReply> out{std::int32_t{5}, false};
  std::shared_ptr<ChangeOrder::Ticket> ticket;
  if (std::vector<ChangeOrder::Claim> claims = ChangeOrder::claims_of(request, payload);
      !claims.empty()) {
    std::vector<std::shared_ptr<ChangeOrder::Entry>> before;
    ticket = ctx.changes.enter(std::move(claims), before);
    const auto waited_from = FsClock::now();
    for (const auto& earlier : before) {
      const auto left = ctx.opts.max_wait - (FsClock::now() - waited_from);
      auto ended = co_await (earlier->done.wait() || ctx.shutdown.wait() ||
                             aio::sleep_for(std::max(left, std::chrono::nanoseconds(0))));
      if (ended.index() == 1) co_return out;
      if (ended.index() == 2) {
        log->warn(
            "目录映射：{} 等了 {} 秒还是发不出去（{}），回错误", request_path(request),
            std::chrono::duration_cast<std::chrono::seconds>(FsClock::now() - waited_from).count(),
            "同一文件前面的改动还没有结果");
        out.value = std::int32_t{110};
        co_return out;
      }
    }
  }
  const std::uint64_t size = request_size(request, payload);
  aio::AsyncSemaphore::Guard permit;
  if (size > kPermitAbove) permit = co_await ctx.transfer_permits.lock();
  const std::chrono::nanoseconds limit = attempt_limit(ctx.opts, size);
  std::optional<FsClock::time_point> first_failure;
  std::chrono::milliseconds backoff(50);
  while (true) {
    if (ctx.closing) break;
    auto [tx, rx] = aio::make_oneshot<AttemptOutcome>(ex);
    FsReq copy = request;
    asio::co_spawn(ex, run_attempt(ctx.transport, std::move(copy), payload, std::move(tx), ticket),
                   vq::aio::LogFailure("远程文件请求"));
    // The operators flatten: the outcome's three cases, then the shutdown.
    auto outcome = co_await (rx.receive(limit) || ctx.shutdown.wait());
    if (std::holds_alternative<std::monostate>(outcome)) break;
    std::string failure;
    if (auto* got = std::get_if<AttemptOutcome>(&outcome)) {
      if (*got) {
        if (ctx.reconnecting.exchange(false)) {
          // A peer back from a restart no longer knows a one-time password that let this
          // device in: every request is then refused, and the log says what to do.
          const auto* refused = std::get_if<resp::Err>(&(*got)->reply);
          if (refused != nullptr && refused->errno_value == EACCES) {
            log->warn(
                "目录映射：对方又连上了，可是不让挂了（没有权限）：对方重启过的话，用过的一次性密码"
                "不算数了，要再给一次密码（vqs <ID> auth），或者用固定密码、密钥");
          } else {
            log->info("目录映射：对方又连上了，挂起的请求接着做");
          }
        }
        if (const auto* e = std::get_if<resp::Err>(&(*got)->reply)) {
          out.value = e->errno_value;
        } else {
          out.value = std::move(**got);
        }
        break;
      }
      failure = got->error().text();
    } else if (std::holds_alternative<aio::OneShotExpired>(outcome)) {
      failure = timeout_text(limit);
    } else {
      failure = "请求没有结果";
    }
    const auto now = FsClock::now();
    if (!first_failure) first_failure = now;
    if (now - *first_failure >= ctx.opts.max_wait) {
      log->warn("目录映射：{} 等了 {} 秒还是发不出去（{}），回错误", request_path(request),
                std::chrono::duration_cast<std::chrono::seconds>(now - *first_failure).count(),
                failure);
      out.value = std::int32_t{110};
      break;
    }
    if (!ctx.reconnecting.exchange(true)) {
      log->warn("目录映射：请求发不出去（{}），挂起重试，最多等 {} 秒", failure,
                std::chrono::duration_cast<std::chrono::seconds>(ctx.opts.max_wait).count());
    }
    asio::steady_timer timer(ex, backoff);
    std::variant<std::monostate, std::monostate> slept =
        co_await (timer.async_wait(asio::use_awaitable) || ctx.shutdown.wait());
    if (slept.index() == 1) break;
    backoff = next_backoff(backoff);
  }
  out.retried = first_failure.has_value();
  co_return out;
}

asio::awaitable<Called<Unit>> call_ok(FsCtx& ctx, FsReq request) {
  FsData none = empty_data();
  Called<FsCallReply> got = co_await fs_request_engine(ctx, std::move(request), none);
  Called<Unit> out{std::int32_t{5}, got.retried};
  if (!got.ok()) {
    out.value = got.err();
  } else if (std::holds_alternative<resp::Ok>(std::get<0>(got.value).reply)) {
    out.value = Unit{};
  }
  co_return out;
}

asio::awaitable<Called<Attr>> call_attr(FsCtx& ctx, FsReq request) {
  FsData none = empty_data();
  Called<FsCallReply> got = co_await fs_request_engine(ctx, std::move(request), none);
  Called<Attr> out{std::int32_t{5}, got.retried};
  if (!got.ok()) {
    out.value = got.err();
  } else if (const auto* a = std::get_if<resp::AttrReply>(&std::get<0>(got.value).reply)) {
    out.value = a->attr;
  }
  co_return out;
}

std::vector<ChunkSpan> plan_batch(std::uint64_t planned, std::uint64_t total) {
  std::vector<ChunkSpan> out;
  while (planned < total && out.size() < kChunksPerBatch) {
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - planned));
    out.push_back(ChunkSpan{planned, len});
    planned += len;
  }
  return out;
}

namespace {

// Runs every call at once; results in the order of the calls.
asio::awaitable<std::vector<Called<FsCallReply>>> run_chunks(
    FsCtx& ctx, std::vector<std::pair<FsReq, FsData>> calls) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<Called<FsCallReply>> results(calls.size(), Called<FsCallReply>{std::int32_t{5}});
  std::vector<aio::OneShotReceiver<Called<FsCallReply>>> waits;
  for (auto& call : calls) {
    auto [tx, rx] = aio::make_oneshot<Called<FsCallReply>>(ex);
    waits.push_back(std::move(rx));
    auto one = [](FsCtx& c, FsReq r, FsData d,
                  aio::OneShotSender<Called<FsCallReply>> done) -> asio::awaitable<void> {
      Called<FsCallReply> got = co_await fs_request_engine(c, std::move(r), std::move(d));
      done.send(std::move(got));
    };
    asio::co_spawn(ex, one(ctx, std::move(call.first), std::move(call.second), std::move(tx)),
                   vq::aio::LogFailure("远程文件请求"));
  }
  for (std::size_t i = 0; i < waits.size(); ++i) {
    auto got = co_await waits[i].receive(std::chrono::hours(24 * 365));
    if (auto* v = std::get_if<Called<FsCallReply>>(&got)) results[i] = std::move(*v);
  }
  co_return results;
}

}  // namespace

asio::awaitable<std::vector<Called<FsCallReply>>> run_read_chunks(
    FsCtx& ctx, const std::string& path, std::uint64_t base, const std::vector<ChunkSpan>& chunks) {
  std::vector<std::pair<FsReq, FsData>> calls;
  for (const ChunkSpan& c : chunks) {
    calls.emplace_back(FsReq{req::Read{path, base + c.offset, static_cast<std::uint32_t>(c.len)}},
                       empty_data());
  }
  co_return co_await run_chunks(ctx, std::move(calls));
}

asio::awaitable<std::vector<Called<FsCallReply>>> run_write_chunks(
    FsCtx& ctx, const std::string& path, std::uint64_t base, const FsData& data,
    const std::vector<ChunkSpan>& chunks) {
  std::vector<std::pair<FsReq, FsData>> calls;
  for (const ChunkSpan& c : chunks) {
    // One chunk or the whole buffer: shared; a slice of a larger one is its own buffer.
    FsData slice = (c.offset == 0 && c.len == data->size())
                       ? data
                       : std::make_shared<const std::vector<std::uint8_t>>(
                             data->begin() + static_cast<std::ptrdiff_t>(c.offset),
                             data->begin() + static_cast<std::ptrdiff_t>(c.offset + c.len));
    calls.emplace_back(FsReq{req::Write{path, base + c.offset}}, std::move(slice));
  }
  co_return co_await run_chunks(ctx, std::move(calls));
}

// ---- lookups ---------------------------------------------------------------------------------

asio::awaitable<std::variant<Attr, std::int32_t>> stat_path(FsCtx& ctx, std::string path) {
  FsReq request{req::Stat{path}};
  Called<Attr> got = co_await call_attr(ctx, std::move(request));
  if (!got.ok()) co_return got.err();
  ctx.attrs.put(path, std::get<0>(got.value));
  co_return std::get<0>(got.value);
}

asio::awaitable<std::variant<Attr, std::int32_t>> getattr(FsCtx& ctx, std::string path) {
  if (std::optional<Attr> hit = ctx.attrs.get(path)) co_return *hit;
  co_return co_await stat_path(ctx, std::move(path));
}

asio::awaitable<std::variant<Followed, std::int32_t>> stat_follow(FsCtx& ctx, std::string path) {
  std::string current = std::move(path);
  for (int lookups = 0;; ++lookups) {
    if (lookups == 8) co_return 40;
    std::variant<Attr, std::int32_t> got = co_await getattr(ctx, current);
    if (got.index() == 1) co_return std::get<1>(got);
    const Attr attr = std::get<0>(got);
    if (attr.kind != Kind::symlink) co_return Followed{current, attr};
    std::optional<std::optional<std::string>> known = ctx.links.lookup(current);
    std::optional<std::string> target;
    if (known) {
      target = *known;
    } else {
      FsReq ask{req::Readlink{current}};
      FsData none = empty_data();
      Called<FsCallReply> read = co_await fs_request_engine(ctx, std::move(ask), none);
      if (read.ok() && std::holds_alternative<resp::Data>(std::get<0>(read.value).reply)) {
        const FsData& bytes = std::get<0>(read.value).data;
        const std::string text(bytes->begin(), bytes->end());
        if (valid_utf8(text)) target = join_relative(parent_dir(current), text);
      }
      ctx.links.store(current, target);
    }
    if (!target) co_return Followed{current, attr};
    current = *target;
  }
}

asio::awaitable<std::int32_t> check_delete(FsCtx& ctx, std::string path, bool is_dir) {
  if (ctx.readonly) co_return 30;
  if (path.empty()) co_return 13;
  if (!is_dir) co_return 0;
  FsReq list{req::Readdir{path, std::nullopt}};
  FsData none = empty_data();
  Called<FsCallReply> got = co_await fs_request_engine(ctx, std::move(list), none);
  if (!got.ok()) co_return got.err();
  const FsCallReply& reply = std::get<0>(got.value);
  const auto* entries = std::get_if<resp::Entries>(&reply.reply);
  if (entries == nullptr) co_return 5;
  if (reply.data->size() <= 2 && !entries->more) co_return 0;
  co_return 39;
}

// ---- operations ------------------------------------------------------------------------------

namespace {

asio::awaitable<FsResult<Opened>> open_existing(FsCtx& ctx, const OpenArgs& args, std::string p,
                                                Attr a) {
  if (a.kind == Kind::symlink) co_return 13;
  if (args.disposition == 2) co_return 17;
  if (a.kind != Kind::dir) {
    if (args.dir) co_return 20;
    if (ctx.readonly && (args.truncate || args.write || args.delete_on_close)) co_return 30;
    if (args.truncate) {
      req::Setattr cut{p, std::uint64_t{0}, std::nullopt, std::nullopt, std::nullopt, true};
      FsReq request{cut};
      Called<Attr> got = co_await call_attr(ctx, std::move(request));
      if (!got.ok()) co_return got.err();
      ctx.attrs.forget_path(p);
      ctx.attrs.put(p, std::get<0>(got.value));
      co_return Opened{p, std::get<0>(got.value), true};
    }
    if (args.read || args.write) {
      FsReq request{req::Open{p, args.read, args.write, false}};
      Called<Attr> got = co_await call_attr(ctx, std::move(request));
      if (!got.ok()) co_return got.err();
      ctx.attrs.put(p, std::get<0>(got.value));
      co_return Opened{p, std::get<0>(got.value), true};
    }
    co_return Opened{p, a, true};
  }
  if (args.non_dir || args.truncate) co_return 21;
  if (args.delete_on_close) {
    const std::int32_t refused = co_await check_delete(ctx, p, true);
    if (refused != 0) co_return refused;
  }
  co_return Opened{p, a, true};
}

}  // namespace

asio::awaitable<FsResult<Opened>> open_or_create(FsCtx& ctx, std::string path, OpenArgs args) {
  if (!args.known_missing) {
    std::variant<Followed, std::int32_t> found = co_await stat_follow(ctx, path);
    if (auto* f = std::get_if<Followed>(&found)) {
      co_return co_await open_existing(ctx, args, f->path, f->attr);
    }
    const std::int32_t missing = std::get<1>(found);
    if (missing != 2) co_return missing;
  }
  if (!args.may_create || path.empty()) co_return 2;
  if (ctx.readonly) co_return 30;
  FsReq make = args.dir ? FsReq{req::Mkdir{path, args.mode}}
                        : FsReq{req::Create{path, args.mode, true, false, true}};
  Called<Attr> got = co_await call_attr(ctx, std::move(make));
  if (got.ok()) {
    ctx.attrs.forget_path(path);
    ctx.attrs.put(path, std::get<0>(got.value));
    co_return Opened{path, std::get<0>(got.value), false};
  }
  if (got.err() != 17) co_return got.err();
  if (got.retried) {
    // Our own first attempt may have made it before the connection broke.
    std::variant<Attr, std::int32_t> now = co_await stat_path(ctx, path);
    if (const Attr* a = std::get_if<Attr>(&now); a && (a->kind == Kind::dir) == args.dir) {
      ctx.attrs.forget_path(path);
      ctx.attrs.put(path, *a);
      co_return Opened{path, *a, false};
    }
    co_return 17;
  }
  if (args.disposition == 2) co_return 17;
  std::variant<Attr, std::int32_t> now = co_await stat_path(ctx, path);
  if (const Attr* a = std::get_if<Attr>(&now))
    co_return co_await open_existing(ctx, args, path, *a);
  co_return 17;
}

asio::awaitable<std::int32_t> delete_on_cleanup(FsCtx& ctx, std::string path, bool is_dir) {
  FsReq request = is_dir ? FsReq{req::Rmdir{path}} : FsReq{req::Unlink{path}};
  Called<Unit> got = co_await call_ok(ctx, std::move(request));
  if (got.err() == 2 && got.retried) co_return 0;
  co_return got.err();
}

asio::awaitable<FsResult<std::vector<std::uint8_t>>> read_range(FsCtx& ctx, std::string path,
                                                                std::uint64_t offset,
                                                                std::uint64_t length) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(length), 0);
  std::uint64_t valid = length;
  std::uint64_t planned = 0;
  while (planned < length) {
    const std::vector<ChunkSpan> batch = plan_batch(planned, length);
    planned = batch.back().offset + batch.back().len;
    std::vector<Called<FsCallReply>> got = co_await run_read_chunks(ctx, path, offset, batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!got[i].ok()) co_return got[i].err();
      const FsCallReply& r = std::get<0>(got[i].value);
      if (!std::holds_alternative<resp::Data>(r.reply)) co_return 5;
      const std::size_t d = r.data->size();
      std::copy_n(r.data->begin(), std::min(d, batch[i].len),
                  buf.begin() + static_cast<std::ptrdiff_t>(batch[i].offset));
      if (d < batch[i].len) {
        valid = std::min<std::uint64_t>(valid, batch[i].offset + d);
        buf.resize(static_cast<std::size_t>(valid));
        co_return buf;
      }
    }
  }
  buf.resize(static_cast<std::size_t>(valid));
  co_return buf;
}

asio::awaitable<FsResult<std::uint64_t>> write_range(FsCtx& ctx, std::string path,
                                                     std::int64_t offset, FsData data,
                                                     bool write_to_eof, bool paging_io) {
  std::uint64_t at = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
  if (!data) data = empty_data();
  std::uint64_t total = data->size();
  if (write_to_eof || paging_io) {
    std::variant<Attr, std::int32_t> st = co_await stat_path(ctx, path);
    if (st.index() == 1) co_return std::get<1>(st);
    const std::uint64_t size = std::get<0>(st).size;
    if (write_to_eof) at = size;
    if (paging_io) {
      if (at >= size) co_return std::uint64_t{0};
      total = std::min(total, size - at);
    }
  }
  std::optional<Attr> kept;
  std::uint64_t kept_end = 0;
  std::uint64_t done = total;
  std::uint64_t planned = 0;
  bool stop = false;
  while (planned < total && !stop) {
    const std::vector<ChunkSpan> batch = plan_batch(planned, total);
    planned = batch.back().offset + batch.back().len;
    std::vector<Called<FsCallReply>> got = co_await run_write_chunks(ctx, path, at, data, batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto* w =
          got[i].ok() ? std::get_if<resp::Written>(&std::get<0>(got[i].value).reply) : nullptr;
      if (w != nullptr) {
        const std::uint64_t end = batch[i].offset + w->n;
        if (!kept || end >= kept_end) {
          kept = w->attr;
          kept_end = end;
        }
        if (w->n >= batch[i].len) continue;
        done = batch[i].offset + w->n;
        stop = true;
        break;
      }
      if (batch[i].offset == 0) co_return got[i].ok() ? 5 : got[i].err();
      done = batch[i].offset;
      stop = true;
      break;
    }
  }
  if (kept) {
    ctx.attrs.put(path, *kept);
  } else {
    ctx.attrs.forget_path(path);
  }
  co_return done;
}

asio::awaitable<std::int32_t> flush_file(FsCtx& ctx, std::string path) {
  FsReq request{req::Fsync{path, false}};
  Called<Unit> got = co_await call_ok(ctx, std::move(request));
  co_return got.err();
}

asio::awaitable<FsResult<Followed>> file_info(FsCtx& ctx, std::string path) {
  std::variant<Attr, std::int32_t> got = co_await getattr(ctx, path);
  if (got.index() == 1) co_return std::get<1>(got);
  co_return Followed{path, std::get<0>(got)};
}

asio::awaitable<FsResult<std::vector<DirEntry>>> list_directory(FsCtx& ctx, std::string path,
                                                                bool follow_links) {
  std::vector<DirEntry> all;
  std::optional<std::string> after;
  while (true) {
    FsReq request{req::Readdir{path, after}};
    FsData none = empty_data();
    Called<FsCallReply> got = co_await fs_request_engine(ctx, std::move(request), none);
    if (!got.ok()) co_return got.err();
    const FsCallReply& reply = std::get<0>(got.value);
    const auto* entries = std::get_if<resp::Entries>(&reply.reply);
    if (entries == nullptr) co_return 5;
    const std::string_view text(reinterpret_cast<const char*>(reply.data->data()),
                                reply.data->size());
    Result<std::vector<DirEntry>> page = read_listing(text);
    if (!page) co_return 5;
    const bool go_on = entries->more && !page->empty();
    if (go_on) after = page->back().name;
    for (DirEntry& e : *page) all.push_back(std::move(e));
    if (!go_on) break;
  }
  for (const DirEntry& e : all) ctx.attrs.put(path.empty() ? e.name : path + "/" + e.name, e.attr);
  if (!follow_links) co_return all;
  for (DirEntry& e : all) {
    if (e.attr.kind != Kind::symlink) continue;
    std::string entry_path = path.empty() ? e.name : path + "/" + e.name;
    std::variant<Followed, std::int32_t> to = co_await stat_follow(ctx, std::move(entry_path));
    if (const auto* f = std::get_if<Followed>(&to)) e.attr = f->attr;
  }
  co_return all;
}

asio::awaitable<std::int32_t> set_attributes(FsCtx& ctx, std::string path,
                                             std::uint32_t win_attributes) {
  std::variant<Attr, std::int32_t> st = co_await stat_path(ctx, path);
  if (st.index() == 1) co_return std::get<1>(st);
  const Attr& a = std::get<0>(st);
  if (a.kind == Kind::dir) co_return 0;
  const std::uint32_t mode = (win_attributes & 1) != 0 ? (a.mode & ~0222u) : (a.mode | 0200u);
  if (mode == a.mode) co_return 0;
  FsReq request{req::Setattr{path, std::nullopt, mode, std::nullopt, std::nullopt, false}};
  Called<Attr> got = co_await call_attr(ctx, std::move(request));
  if (!got.ok()) co_return got.err();
  ctx.attrs.put(path, std::get<0>(got.value));
  co_return 0;
}

asio::awaitable<std::int32_t> set_times(FsCtx& ctx, std::string path, std::optional<SetTime> atime,
                                        std::optional<SetTime> mtime) {
  FsReq request{req::Setattr{path, std::nullopt, std::nullopt, atime, mtime, false}};
  Called<Attr> got = co_await call_attr(ctx, std::move(request));
  if (!got.ok()) co_return got.err();
  ctx.attrs.put(path, std::get<0>(got.value));
  co_return 0;
}

asio::awaitable<std::int32_t> may_delete(FsCtx& ctx, std::string path, bool is_dir) {
  co_return co_await check_delete(ctx, std::move(path), is_dir);
}

asio::awaitable<std::int32_t> rename_path(FsCtx& ctx, std::string path, std::string to,
                                          bool replace) {
  FsReq request{req::Rename{path, to, !replace}};
  Called<Unit> got = co_await call_ok(ctx, std::move(request));
  if (got.err() == 2 && got.retried) {
    // Our first attempt may have moved it before the connection broke.
    std::variant<Attr, std::int32_t> there = co_await stat_path(ctx, to);
    co_return there.index() == 0 ? 0 : std::get<1>(there);
  }
  co_return got.err();
}

asio::awaitable<std::int32_t> set_size(FsCtx& ctx, std::string path, std::uint64_t size,
                                       bool allocation) {
  std::variant<Attr, std::int32_t> st = co_await stat_path(ctx, path);
  if (st.index() == 1) co_return std::get<1>(st);
  const std::uint64_t now = std::get<0>(st).size;
  if (allocation && size >= now) co_return 0;
  if (!allocation && size == now) co_return 0;
  FsReq request{req::Setattr{path, size, std::nullopt, std::nullopt, std::nullopt, true}};
  Called<Attr> got = co_await call_attr(ctx, std::move(request));
  if (!got.ok()) co_return got.err();
  ctx.attrs.put(path, std::get<0>(got.value));
  co_return 0;
}

asio::awaitable<FsResult<StatFs>> free_space(FsCtx& ctx) {
  FsReq request{req::Statfs{""}};
  FsData none = empty_data();
  Called<FsCallReply> got = co_await fs_request_engine(ctx, std::move(request), none);
  if (!got.ok()) co_return got.err();
  if (const auto* s = std::get_if<resp::Statfs>(&std::get<0>(got.value).reply)) co_return s->st;
  co_return 5;
}

asio::awaitable<std::int32_t> set_mode(FsCtx& ctx, std::string path, std::uint32_t mode) {
  FsReq request{req::Setattr{path, std::nullopt, mode, std::nullopt, std::nullopt, false}};
  Called<Attr> got = co_await call_attr(ctx, std::move(request));
  if (!got.ok()) co_return got.err();
  ctx.attrs.put(path, std::get<0>(got.value));
  co_return 0;
}

asio::awaitable<FsResult<Attr>> make_symlink(FsCtx& ctx, std::string path, std::string target) {
  FsReq request{req::Symlink{path}};
  FsData text = std::make_shared<const std::vector<std::uint8_t>>(target.begin(), target.end());
  Called<FsCallReply> got = co_await fs_request_engine(ctx, std::move(request), std::move(text));
  ctx.attrs.forget_path(path);
  if (got.err() == 17 && got.retried) {
    // Our own first attempt may have made it before the connection broke.
    std::variant<Attr, std::int32_t> now = co_await stat_path(ctx, path);
    if (const Attr* a = std::get_if<Attr>(&now); a && a->kind == Kind::symlink) co_return *a;
    co_return 17;
  }
  if (!got.ok()) co_return got.err();
  const auto* made = std::get_if<resp::AttrReply>(&std::get<0>(got.value).reply);
  if (made == nullptr) co_return 5;
  ctx.attrs.put(path, made->attr);
  co_return made->attr;
}

asio::awaitable<FsResult<std::vector<std::uint8_t>>> read_link(FsCtx& ctx, std::string path) {
  FsReq request{req::Readlink{path}};
  FsData none = empty_data();
  Called<FsCallReply> got = co_await fs_request_engine(ctx, std::move(request), none);
  if (!got.ok()) co_return got.err();
  const FsCallReply& reply = std::get<0>(got.value);
  if (!std::holds_alternative<resp::Data>(reply.reply)) co_return 5;
  co_return std::vector<std::uint8_t>(reply.data->begin(), reply.data->end());
}

}  // namespace vq::fs
