// Kept terminal sessions: the store of one daemon run, the output pump, detach and expiry.
#include "tolva/peer/term_sessions.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> term_sessions_log() { return target_logger("tolva::serve"); }

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1U) != 0;
}

// Until `ready` is poked, or `deadline` passes (true).
asio::awaitable<bool> wait_ready(vq::aio::Notify& ready,
                                 std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    co_await ready.wait();
    co_return false;
  }
  if (Clock::now() >= *deadline) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto r = co_await (ready.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 1;
}

// The exit code within `limit`: -1 when the source ended without one, none when time ran out.
asio::awaitable<std::optional<std::int32_t>> exit_within(vq::aio::Receiver<std::int32_t>& exit,
                                                         vq::aio::Notify& ready,
                                                         Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto taken = exit.try_receive();
    if (taken.item) co_return *taken.item;
    if (taken.closed) co_return -1;
    if (co_await wait_ready(ready, deadline)) co_return std::nullopt;
  }
}

asio::awaitable<void> forward_chunk(TermSession& s, PtyChunk chunk) {
  vq::aio::Sender<TermEvent> tx;
  {
    std::lock_guard lock(s.mu);
    s.state.scrollback.append(chunk);
    s.state.bytes += chunk.size();
    if (s.state.attachment) tx = s.state.attachment->events;
  }
  if (!tx) co_return;
  // A named event: GCC 12 destroys a temporary argument of a co_awaited call twice.
  TermEvent event{TermEvent::Kind::output, std::move(chunk), 0};
  co_await tx.send(std::move(event));
}

asio::awaitable<void> session_pump(std::shared_ptr<TermRegistry> registry,
                                   std::shared_ptr<TermSession> s, PtySpawn spawn) {
  auto ready = std::make_shared<vq::aio::Notify>(co_await asio::this_coro::executor);
  spawn.output.notify_on(ready);
  spawn.exit.notify_on(ready);
  std::optional<std::int32_t> code;
  std::optional<Clock::time_point> deadline;
  bool output_ended = false;
  // Across co_await: one name each at this level (GCC 12 mixes up same-named sibling locals).
  std::optional<PtyChunk> chunk;
  for (;;) {
    bool progressed = false;
    const bool output_first = coin();
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == output_first) {
        if (output_ended) continue;
        auto taken_chunk = spawn.output.try_receive();
        chunk = std::move(taken_chunk.item);
        if (!chunk && taken_chunk.closed) output_ended = true;
      } else if (!code) {
        auto taken_code = spawn.exit.try_receive();
        if (taken_code.item || taken_code.closed) {
          progressed = true;
          code = taken_code.item ? *taken_code.item : -1;
          s->control->close();
          deadline = Clock::now() + spawn.drain_after_exit;
        }
      }
      if (chunk) {
        progressed = true;
        PtyChunk bytes = std::move(*chunk);
        co_await forward_chunk(*s, std::move(bytes));
        chunk.reset();
      }
    }
    if (output_ended && !code) {
      code = co_await exit_within(spawn.exit, *ready, std::chrono::seconds(2));
      if (!code) {
        s->control->kill();
        code = co_await exit_within(spawn.exit, *ready, std::chrono::seconds(3));
      }
      if (!code) code = -1;
      break;
    }
    if (code && (output_ended || Clock::now() >= *deadline)) break;
    if (!progressed) {
      if (co_await wait_ready(*ready, deadline)) break;
    }
  }

  std::optional<TermAttachment> attachment;
  {
    std::lock_guard lock(s->mu);
    s->state.ended = true;
    attachment.swap(s->state.attachment);
  }
  registry->remove(s->id);
  term_sessions_log()->info("[{}] 终端会话 {} 结束（exit {}）", s->owner, s->id, *code);
  if (attachment) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
    TermEvent exit_event{TermEvent::Kind::exit, {}, *code};
    co_await (attachment->events.send(std::move(exit_event)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

asio::awaitable<void> expire_detached(std::weak_ptr<TermSession> weak, std::uint64_t keep,
                                      std::uint64_t generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(keep));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::shared_ptr<TermSession> s = weak.lock();
  if (!s) co_return;
  {
    std::lock_guard lock(s->mu);
    if (s->state.ended || s->state.attachment || s->state.generation != generation) co_return;
  }
  term_sessions_log()->info("[{}] 终端会话 {} 断开 {}没人接，挂断", s->owner, s->id,
                            keep_duration_text(keep));
  s->control->kill();
}

std::uint64_t unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

void ByteRing::append(std::span<const std::uint8_t> bytes) {
  const std::size_t cap = buf_.size();
  if (bytes.size() >= cap) {
    std::copy(bytes.end() - static_cast<std::ptrdiff_t>(cap), bytes.end(), buf_.begin());
    start_ = 0;
    len_ = cap;
    return;
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t end = (start_ + len_) % cap;
    const std::size_t step = std::min(bytes.size() - done, cap - end);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), step,
                buf_.begin() + static_cast<std::ptrdiff_t>(end));
    done += step;
    len_ += step;
    if (len_ > cap) {
      start_ = (start_ + (len_ - cap)) % cap;
      len_ = cap;
    }
  }
}

std::vector<std::uint8_t> ByteRing::tail(std::size_t n) const {
  n = std::min(n, len_);
  std::vector<std::uint8_t> out;
  out.reserve(n);
  const std::size_t cap = buf_.size();
  for (std::size_t i = len_ - n; i < len_; ++i) out.push_back(buf_[(start_ + i) % cap]);
  return out;
}

std::shared_ptr<TermSession> TermRegistry::create(const asio::any_io_executor& ex,
                                                  const std::string& owner, std::uint16_t cols,
                                                  std::uint16_t rows, PtySpawn spawn) {
  auto s = std::make_shared<TermSession>();
  s->owner = owner;
  s->shell = spawn.shell;
  s->control = spawn.control;
  s->created = unix_time_now();
  s->ex = ex;
  s->state.cols = cols;
  s->state.rows = rows;
  {
    std::lock_guard lock(mu_);
    s->id = next_id_++;
    sessions_[s->id] = s;
  }
  term_sessions_log()->info("[{}] 交互 shell {}×{}（终端会话 {}，{}）", owner, cols, rows, s->id,
                            s->shell);
  asio::co_spawn(ex, session_pump(shared_from_this(), s, std::move(spawn)),
                 vq::aio::LogFailure("终端会话", term_sessions_log()));
  return s;
}

std::shared_ptr<TermSession> TermRegistry::find_session(const std::string& owner,
                                                        std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->owner != owner) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<TermSession>> TermRegistry::owner_sessions(const std::string& owner) {
  std::vector<std::shared_ptr<TermSession>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) {
    if (s->owner == owner) out.push_back(s);
  }
  return out;
}

void TermRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

void TermRegistry::end_all() {
  std::map<std::uint64_t, std::shared_ptr<TermSession>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  for (const auto& [id, s] : all) s->control->kill();
}

void TermRegistry::detach_session(const std::shared_ptr<TermSession>& s, std::uint64_t generation) {
  const std::uint64_t keep = keep_secs.load();
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(s->mu);
    if (s->state.ended || !s->state.attachment || s->state.attachment->generation != generation) {
      return;
    }
    s->state.attachment.reset();
    const auto now = Clock::now();
    s->state.detached_at = now;
    s->state.expires_at = now + std::chrono::seconds(keep);
    bytes = s->state.bytes;
  }
  if (keep == 0) {
    term_sessions_log()->info("[{}] 终端会话 {} 断开（term_keep 是 0：挂断）", s->owner, s->id);
    s->control->kill();
    return;
  }
  term_sessions_log()->info("[{}] 终端会话 {} 断开，留 {}（{} 字节输出攒着）", s->owner, s->id,
                            keep_duration_text(keep), bytes);
  asio::co_spawn(s->ex, expire_detached(s, keep, generation),
                 vq::aio::LogFailure("终端会话到期", term_sessions_log()));

  std::vector<std::pair<Clock::time_point, std::shared_ptr<TermSession>>> detached;
  for (const std::shared_ptr<TermSession>& other : owner_sessions(s->owner)) {
    std::lock_guard lock(other->mu);
    if (!other->state.ended && !other->state.attachment && other->state.detached_at) {
      detached.emplace_back(*other->state.detached_at, other);
    }
  }
  if (detached.size() <= kTermDetachedLimit) return;
  std::stable_sort(detached.begin(), detached.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < detached.size() - kTermDetachedLimit; ++i) {
    term_sessions_log()->info("[{}] 断开的终端会话超过 {} 个：挂掉最早断开的 {}", s->owner,
                              kTermDetachedLimit, detached[i].second->id);
    detached[i].second->control->kill();
  }
}

std::vector<std::uint8_t> replay_snapshot(const TermState& state) {
  std::vector<std::uint8_t> out = state.scrollback.copy();
  if (state.bytes > out.size()) {
    const std::size_t look = std::min<std::size_t>(out.size(), 4096);
    auto nl = std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(look), '\n');
    if (nl != out.begin() + static_cast<std::ptrdiff_t>(look)) out.erase(out.begin(), nl + 1);
  }
  return out;
}

std::string last_line(std::span<const std::uint8_t> newest) {
  const std::string text =
      vq::lossy_utf8(std::string_view(reinterpret_cast<const char*>(newest.data()), newest.size()));
  std::u32string cps;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!vq::decode_utf8(text, i, cp, len)) {
      cp = 0xFFFD;
      len = 1;
    }
    cps.push_back(cp);
    i += len;
  }
  std::u32string clean;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x1B) {
      if (i + 1 >= cps.size()) break;
      const char32_t kind = cps[++i];
      if (kind == '[') {
        while (++i < cps.size() && !(cps[i] >= 0x40 && cps[i] <= 0x7E)) {
        }
      } else if (kind == ']' || kind == 'P' || kind == '^' || kind == '_') {
        while (++i < cps.size()) {
          if (cps[i] == 0x07) break;
          if (cps[i] == 0x1B) {
            ++i;  // the string terminator's second character goes with it
            break;
          }
        }
      }
      continue;
    }
    if ((c < 0x20 && c != '\r' && c != '\n') || (c >= 0x7F && c <= 0x9F)) continue;
    clean.push_back(c);
  }
  std::string last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= clean.size(); ++i) {
    if (i < clean.size() && clean[i] != '\r' && clean[i] != '\n') continue;
    std::string piece;
    for (std::size_t j = start; j < i; ++j) vq::append_utf8(piece, clean[j]);
    std::string_view trimmed = vq::trim_white(piece);
    if (!trimmed.empty()) last = std::string(trimmed);
    start = i + 1;
  }
  // The first 80 characters.
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < last.size() && chars < 80; ++chars) {
    char32_t cp = 0;
    std::size_t len = 1;
    vq::decode_utf8(last, i, cp, len);
    out.append(last, i, len);
    i += len;
  }
  return out;
}

nlohmann::json session_listing(TermSession& s, Clock::time_point now) {
  std::lock_guard lock(s.mu);
  const TermState& st = s.state;
  nlohmann::json j;
  j["attached"] = st.attachment.has_value();
  j["bytes"] = st.bytes;
  j["cols"] = st.cols;
  j["created"] = s.created;
  j["id"] = s.id;
  const std::vector<std::uint8_t> newest = st.scrollback.tail(4096);
  j["last"] = last_line(newest);
  j["rows"] = st.rows;
  j["shell"] = s.shell;
  if (st.detached_at) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    j["detached_secs"] = duration_cast<seconds>(now - *st.detached_at).count();
    j["left_secs"] = st.expires_at > now ? duration_cast<seconds>(st.expires_at - now).count() : 0;
  } else {
    j["detached_secs"] = nullptr;
    j["left_secs"] = nullptr;
  }
  return j;
}

std::string keep_duration_text(std::uint64_t secs) {
  if (secs < 60) return fmt::format("{} 秒", secs);
  if (secs % 60 == 0) return fmt::format("{} 分钟", secs / 60);
  return fmt::format("{:.1f} 分钟", static_cast<double>(secs) / 60.0);
}

}  // namespace tolva
