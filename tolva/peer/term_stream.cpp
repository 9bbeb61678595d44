// The peer requests `pty` and `term` and the terminal stream of an attached client.
#include "tolva/peer/term_stream.hpp"

#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/exports.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Result;
using vq::net::Stream;

namespace {

std::shared_ptr<spdlog::logger> term_stream_log() { return target_logger("tolva::serve"); }

constexpr std::size_t kReplayFrame = 65536;

std::span<const std::uint8_t> term_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string json_text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<void>> write_exit(Stream& stream, std::int32_t code) {
  const auto u = static_cast<std::uint32_t>(code);
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(u >> 24),
                              static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
                              static_cast<std::uint8_t>(u)};
  co_return co_await vq::msg::write_tagged_frame(stream, kTermExit, be);
}

// Until the client ends its side or `limit` passes: the frame reader sees the end first.
asio::awaitable<void> wait_flag(const std::shared_ptr<std::atomic<bool>>& flag,
                                vq::aio::Notify& notify,
                                std::optional<std::chrono::steady_clock::duration> limit) {
  std::optional<asio::steady_timer> timer;
  if (limit) timer.emplace(co_await asio::this_coro::executor, *limit);
  while (!flag->load()) {
    if (!timer) {
      co_await notify.wait();
      continue;
    }
    auto r = co_await (notify.wait() || timer->async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return;
  }
}

// The client's frames, handled where they are read: keys reach the terminal without a hop
// through the session loop. Once `taking` is off (the attachment is over) or another client has
// taken the session, whatever comes is read and dropped.
asio::awaitable<void> read_frames(Stream& stream, std::shared_ptr<TermSession> s,
                                  std::shared_ptr<TermWake> wake,
                                  std::shared_ptr<std::atomic<bool>> taking,
                                  vq::aio::Sender<PtyChunk> input_tx,
                                  std::shared_ptr<std::atomic<std::size_t>> queued) {
  vq::msg::TaggedFrameReader reader;
  // Across co_await: one name each at this level (GCC 12 mixes up same-named sibling locals).
  PtyChunk typed;
  for (;;) {
    auto frame = co_await reader.next(stream);
    if (!frame || !*frame) co_return;
    vq::msg::TaggedFrame& f = **frame;
    if (!taking->load() || wake->fired()) continue;
    if (f.kind == kTermInput) {
      typed = std::move(f.payload);
      // Keys go to the terminal at once; only what it cannot take now, or what would overtake
      // queued input, waits for the writer on the blocking pool.
      if (queued->load() == 0) {
        Result<std::size_t> now = s->control->write_now(typed);
        const std::size_t taken = now ? *now : typed.size();  // closed: the pump ends it
        typed.erase(typed.begin(), typed.begin() + static_cast<std::ptrdiff_t>(taken));
      }
      if (!typed.empty()) {
        queued->fetch_add(1);
        co_await input_tx.send(std::move(typed));
      }
      typed.clear();
    } else if (f.kind == kTermResize && f.payload.size() == 4) {
      const std::vector<std::uint8_t>& p = f.payload;
      const auto c = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
      const auto r = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
      {
        std::lock_guard lock(s->mu);
        s->state.cols = c;
        s->state.rows = r;
      }
      s->control->resize(c, r);
    }
  }
}

// `queued`: chunks handed to this writer and not written yet.
asio::awaitable<void> write_input(std::shared_ptr<PtyControl> control,
                                  vq::aio::Receiver<PtyChunk> rx, asio::any_io_executor pool,
                                  std::shared_ptr<std::atomic<std::size_t>> queued) {
  while (std::optional<PtyChunk> chunk = co_await rx.receive()) {
    auto job = [&control, &chunk] { return control->write_all(*chunk); };
    Result<void> written = co_await run_blocking(pool, std::move(job));
    static_cast<void>(written);  // the terminal is gone; the session ends through its pump
    queued->fetch_sub(1);
  }
}

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1U) != 0;
}

}  // namespace

Result<PtySpawn> spawn_terminal(std::uint16_t cols, std::uint16_t rows, const std::string& term,
                                const asio::any_io_executor& io) {
  PtyStart start;
  start.io = io;
  start.cols = cols;
  start.rows = rows;
  start.term = pty_term(term);
  std::error_code ec;
  const std::filesystem::path home = home_dir();
  if (std::filesystem::is_directory(home, ec)) start.dir = home;
  start.candidates = pty_shell_candidates();
  return forkpty_spawn(start);
}

asio::awaitable<Result<void>> attach_session(Stream& stream, const TermHost& host,
                                             std::shared_ptr<TermSession> s, std::uint16_t cols,
                                             std::uint16_t rows, bool replay_on) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto ready = std::make_shared<vq::aio::Notify>(ex);
  // No structured bindings in coroutines: GCC 12 destroys their parts twice.
  auto events_pair = vq::aio::make_channel<TermEvent>(64);
  vq::aio::Sender<TermEvent> events_tx = std::move(events_pair.first);
  vq::aio::Receiver<TermEvent> events = std::move(events_pair.second);
  events.notify_on(ready);
  auto wake = std::make_shared<TermWake>(ready);

  bool ended = false;
  bool resize = false;
  bool redraw = false;
  std::uint64_t generation = 0;
  std::vector<std::uint8_t> replay;
  {
    std::lock_guard lock(s->mu);
    TermState& st = s->state;
    if (st.ended) {
      ended = true;
    } else {
      if (st.attachment) st.attachment->wake->fire();
      generation = ++st.generation;
      st.attachment = TermAttachment{std::move(events_tx), wake, generation};
      st.detached_at.reset();
      if (replay_on) replay = replay_snapshot(st);
      if (cols != 0 && rows != 0) {
        resize = cols != st.cols || rows != st.rows;
        redraw = !resize && replay_on;
        st.cols = cols;
        st.rows = rows;
      }
    }
  }
  if (ended) {
    co_return co_await refuse_in_service(stream, fmt::format("终端会话 {} 已经结束了", s->id));
  }
  if (resize) s->control->resize(cols, rows);
  if (redraw) s->control->redraw(cols, rows);

  const nlohmann::json note = {{"id", s->id},
                               {"keep", host.registry->keep_secs.load()},
                               {"replay", replay.size()},
                               {"shell", s->shell}};
  enum class Way { gone, exited, displaced } way = Way::gone;
  std::int32_t code = -1;

  // The frame reader and input writer exist only once the reply is out.
  auto taking = std::make_shared<std::atomic<bool>>(true);
  auto input_pair = vq::aio::make_channel<PtyChunk>(64);
  vq::aio::Sender<PtyChunk> input_tx = std::move(input_pair.first);
  vq::aio::Receiver<PtyChunk> input_rx = std::move(input_pair.second);
  auto input_queued = std::make_shared<std::atomic<std::size_t>>(0);
  auto reader_done = std::make_shared<std::atomic<bool>>(false);
  auto reader_notify = std::make_shared<vq::aio::Notify>(ex);
  bool reader_started = false;

  const std::string note_text = json_text(note);
  Result<void> reply = co_await write_resp(stream, true, note_text);
  bool written = static_cast<bool>(reply);
  for (std::size_t at = 0; written && at < replay.size(); at += kReplayFrame) {
    const std::size_t n = std::min(kReplayFrame, replay.size() - at);
    const std::span<const std::uint8_t> part(replay.data() + at, n);
    Result<void> replayed = co_await vq::msg::write_tagged_frame(stream, kTermOutput, part);
    written = static_cast<bool>(replayed);
  }
  if (written) {
    asio::co_spawn(ex, write_input(s->control, std::move(input_rx), host.blocking, input_queued),
                   vq::aio::LogFailure("终端输入", term_stream_log()));
    asio::co_spawn(ex, read_frames(stream, s, wake, taking, std::move(input_tx), input_queued),
                   [reader_done, reader_notify, ready](std::exception_ptr) {
                     reader_done->store(true);
                     reader_notify->notify();
                     ready->notify();
                   });
    reader_started = true;
    // Locals that live across a co_await sit at this level, each with its own name: GCC 12
    // mixes up same-named ones of sibling scopes in a coroutine frame.
    std::optional<TermEvent> event;
    for (bool done = false; !done;) {
      if (wake->fired()) {
        way = Way::displaced;
        break;
      }
      bool progressed = false;
      const bool events_first = coin();
      for (int turn = 0; turn < 2 && !done; ++turn) {
        if ((turn == 0) == events_first) {
          auto taken_event = events.try_receive();
          event = std::move(taken_event.item);
          if (!event && taken_event.closed) {
            way = Way::displaced;
            done = true;
          }
        } else if (reader_done->load()) {
          way = Way::gone;
          done = true;
        }
        if (event) {
          progressed = true;
          if (event->kind == TermEvent::Kind::exit) {
            way = Way::exited;
            code = event->code;
            done = true;
          } else {
            Result<void> out =
                co_await vq::msg::write_tagged_frame(stream, kTermOutput, event->bytes);
            if (!out) {
              way = Way::gone;
              done = true;
            }
          }
          event.reset();
        }
      }
      if (!done && !progressed) co_await ready->wait();
    }
  }
  taking->store(false);
  input_tx.reset();  // the writer ends after what is queued

  switch (way) {
    case Way::gone:
      host.registry->detach_session(s, generation);
      break;
    case Way::exited: {
      Result<void> closing =
          co_await vq::msg::write_tagged_frame(stream, kTermOutput, term_bytes(kTermResetSequence));
      if (closing) closing = co_await write_exit(stream, code);
      if (closing) {
        stream.finish();
        co_await wait_flag(reader_done, *reader_notify, std::chrono::seconds(5));
      }
      break;
    }
    case Way::displaced: {
      bool session_ended = false;
      {
        std::lock_guard lock(s->mu);
        session_ended = s->state.ended;
      }
      Result<void> last;
      if (session_ended) {
        last = co_await write_exit(stream, -1);
      } else {
        term_stream_log()->info("[{}] 终端会话 {} 在别处接上了，这一条结束", s->owner, s->id);
        const std::string text = fmt::format("终端会话 {} 在别处接上了", s->id);
        last = co_await vq::msg::write_tagged_frame(stream, kTermError, term_bytes(text));
      }
      if (last) {
        stream.finish();
        co_await wait_flag(reader_done, *reader_notify, std::chrono::seconds(2));
      }
      break;
    }
  }
  // The reader borrows the stream: it must be done before the stream goes back.
  if (reader_started) {
    stream.stop_sending(0);
    co_await wait_flag(reader_done, *reader_notify, std::nullopt);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> term_sessions_control(Stream& stream, const TermHost& host,
                                                    std::string peer, vq::msg::req::Term request) {
  TermRegistry& reg = *host.registry;
  if (request.op == "list") {
    nlohmann::json sessions = nlohmann::json::array();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& s : reg.owner_sessions(peer)) sessions.push_back(session_listing(*s, now));
    const nlohmann::json note = {{"keep", reg.keep_secs.load()}, {"sessions", sessions}};
    Result<void> listed = co_await write_resp(stream, true, json_text(note));
    if (!listed) co_return listed;
    co_await finish_and_wait(stream, std::chrono::seconds(5));
    co_return Result<void>{};
  }
  if (request.op == "close") {
    std::shared_ptr<TermSession> s = reg.find_session(peer, request.id);
    if (!s)
      co_return co_await refuse_in_service(stream, fmt::format("没有终端会话 {}", request.id));
    term_stream_log()->info("[{}] 关掉终端会话 {}", peer, s->id);
    s->control->kill();
    Result<void> closed = co_await write_resp(stream, true, std::nullopt);
    if (closed) stream.finish();
    co_return closed;
  }
  if (request.op == "attach") {
    std::shared_ptr<TermSession> s = reg.find_session(peer, request.id);
    if (!s) {
      co_return co_await refuse_in_service(
          stream, fmt::format("没有终端会话 {}（超时关掉了，或者不是这台设备开的）", request.id));
    }
    term_stream_log()->info("[{}] 接回终端会话 {}", peer, s->id);
    co_return co_await attach_session(stream, host, s, request.cols, request.rows, true);
  }
  co_return co_await refuse_in_service(stream, fmt::format("终端会话不认识 {}", request.op));
}

asio::awaitable<Result<void>> serve_pty_spawned(Stream& stream, const TermHost& host,
                                                std::string peer, std::uint16_t cols,
                                                std::uint16_t rows, Result<PtySpawn> spawned) {
  if (!spawned) co_return co_await refuse_in_service(stream, spawned.error().text());
  // The executor first: GCC 12 frees a wrong pointer for a co_await among a call's arguments.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<TermSession> s = host.registry->create(ex, peer, cols, rows, std::move(*spawned));
  co_return co_await attach_session(stream, host, std::move(s), 0, 0, false);
}

asio::awaitable<Result<void>> serve_pty(PeerRequest& r, const vq::msg::req::Pty& pty) {
  const TermHost host{r.ctx.terms, peer_blocking_pool(r.ctx)};
  // The executor first: GCC 12 frees a wrong pointer for a co_await among a call's arguments.
  const asio::any_io_executor io = co_await asio::this_coro::executor;
  Result<PtySpawn> spawned = spawn_terminal(pty.cols, pty.rows, pty.term, io);
  co_return co_await serve_pty_spawned(r.stream, host, r.conn->peer().id, pty.cols, pty.rows,
                                       std::move(spawned));
}

asio::awaitable<Result<void>> serve_term(PeerRequest& r, const vq::msg::req::Term& term) {
  const TermHost host{r.ctx.terms, peer_blocking_pool(r.ctx)};
  co_return co_await term_sessions_control(r.stream, host, r.conn->peer().id, term);
}

}  // namespace tolva
