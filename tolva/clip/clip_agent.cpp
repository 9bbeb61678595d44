// The agent request server and the service's clipboard relay to the clipboard agent.
#include "tolva/clip/clip_agent.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "tolva/clip/clip_parse.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/session_id.hpp"
#include "tolva/desktop/desktop.hpp"
#include "vq-asio/async_mutex.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Error;
using vq::Result;
using vq::msg::ClipContent;

namespace {

constexpr std::size_t kAgentMessageMax = 65536;

std::shared_ptr<spdlog::logger> clip_agent_log() { return target_logger("tolva::svcagent"); }

asio::awaitable<Result<void>> answer(CtlStream& conn, bool ok, std::optional<std::string> why) {
  const vq::msg::Resp resp{ok, std::move(why)};
  co_return co_await vq::msg::write_msg(conn, resp);
}

asio::awaitable<Result<void>> answer_error(CtlStream& conn, const Error& e) {
  co_return co_await answer(conn, false, full_text(e));
}

void exit_soon() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::_Exit(3);
  }).detach();
}

// The outcome of a GUI operation on the blocking pool, told to whoever still waits.
struct GuiRun {
  explicit GuiRun(const asio::any_io_executor& ex) : done(ex) {}
  std::optional<Result<GuiResult>> outcome;
  std::optional<Error> crashed;  // the job threw: the connection ends without a reply
  vq::aio::Notify done;
};

asio::awaitable<void> run_gui_job(std::shared_ptr<GuiRun> run, asio::any_io_executor pool,
                                  std::function<Result<GuiResult>()> job) {
  try {
    Result<GuiResult> got = co_await run_blocking(pool, std::move(job));
    run->outcome.emplace(std::move(got));
  } catch (const std::exception& e) {
    run->crashed.emplace(Error::msg(e.what()));
    run->outcome.emplace(Error::msg(e.what()));
  }
  run->done.notify();
}

asio::awaitable<Result<void>> serve_gui(CtlStream& conn, AgentServer& server,
                                        const agent_req::Gui& gui) {
  auto ex = co_await asio::this_coro::executor;
  std::function<Result<GuiResult>()> job;
  if (server.run_gui) {
    job = [run = server.run_gui, gui] { return run(gui); };
  } else {
    job = [input = server.gui_input, paste = server.paste, gui, ex] {
      return run_gui_op(*input, gui.display, gui.op, ex, paste);
    };
  }
  auto run = std::make_shared<GuiRun>(ex);
  asio::co_spawn(ex, run_gui_job(run, server.blocking, std::move(job)),
                 vq::aio::LogFailure("屏幕操作", clip_agent_log()));
  asio::steady_timer limit(ex, server.gui_limit);
  while (!run->outcome) {
    auto which =
        co_await (limit.async_wait(asio::as_tuple(asio::use_awaitable)) || run->done.wait());
    if (which.index() == 0 && !run->outcome) {
      const std::string why = fmt::format("屏幕操作 {} 秒没做完，卡在系统里了：采集进程重启",
                                          server.gui_limit.count() / 1000);
      clip_agent_log()->error("{}", why);
      static_cast<void>(co_await answer(conn, false, why));
      if (server.exit_after_stuck) {
        server.exit_after_stuck();
      } else {
        exit_soon();
      }
      co_return Result<void>{};
    }
  }
  if (run->crashed) co_return *run->crashed;
  co_return co_await write_gui_outcome(conn, *run->outcome);
}

asio::awaitable<Result<void>> serve_desktop(CtlStream& conn, AgentServer& server,
                                            const agent_req::Desktop& desk) {
  clip_agent_log()->info("[{}] 远程桌面（采集进程）", desk.peer);
  DesktopInputs inputs;
  inputs.viewer_id = desk.peer;
  inputs.viewer_name = desk.name;
  inputs.request = vq::msg::req::Desktop{desk.display,   desk.view_only, desk.fps,
                                         desk.max_width, desk.layers,    desk.codecs};
  inputs.blocking = server.blocking;
  inputs.paste = server.paste;
  ViewerIo io;
  io.write = [&conn](std::span<const std::uint8_t> bytes) {
    return vq::msg::write_all(conn, bytes);
  };
  io.read_frame = [&conn] { return vq::msg::read_tagged_frame(conn); };
  io.finish = [&conn] { conn.shutdown_send(); };
  co_return co_await desktop_session(std::move(inputs), std::move(io), std::nullopt,
                                     local_desktop_platform());
}

asio::awaitable<Result<void>> serve_clip_request(CtlStream& conn, AgentServer& server,
                                                 DeskClipboard& clip, const AgentReq& req) {
  if (const auto* get = std::get_if<agent_req::ClipGet>(&req)) {
    const std::uint32_t s = server.clip_seq ? server.clip_seq().value_or(0) : 0;
    if (s != 0 && s == get->seq) co_return co_await answer(conn, true, "same");
    Result<ClipContent> content = co_await clip.clip_get();
    if (!content) co_return co_await answer_error(conn, content.error());
    if (Result<void> w = co_await answer(conn, true, std::to_string(s)); !w) co_return w;
    const ClipContent& current = *content;
    co_return co_await vq::msg::write_clip(conn, current, server.blocking);
  }
  if (std::holds_alternative<agent_req::ClipSet>(req)) {
    Result<vq::msg::ClipReceived> got = co_await vq::msg::read_clip(conn, server.blocking);
    if (!got) co_return got.error();
    Result<void> put = co_await clip.clip_set(std::move(got->content));
    if (!put) co_return co_await answer_error(conn, put.error());
    co_return co_await answer(conn, true, std::nullopt);
  }
  if (std::holds_alternative<agent_req::ClipFiles>(req)) {
    Result<std::vector<std::string>> paths = co_await clip.clip_files();
    if (!paths) co_return co_await answer_error(conn, paths.error());
    co_return co_await answer(conn, true, vq::json_text(nlohmann::json(*paths)));
  }
  const auto& set_files = std::get<agent_req::ClipSetFiles>(req);
  Result<void> put = co_await clip.clip_set_files(set_files.paths);
  if (!put) co_return co_await answer_error(conn, put.error());
  co_return co_await answer(conn, true, std::nullopt);
}

}  // namespace

nlohmann::json agent_info() {
  nlohmann::json info = {{"desktop", nullptr}, {"pid", ::getpid()}, {"session", nullptr}};
  if (const char* id = std::getenv("XDG_SESSION_ID")) {
    if (std::optional<std::uint32_t> n = session_number(id)) info["session"] = *n;
  }
  return info;
}

asio::awaitable<Result<void>> clip_agent_serve(CtlStream& conn, AgentServer& server) {
  Result<std::optional<AgentReq>> read =
      co_await vq::msg::read_msg_max<AgentReq>(conn, kAgentMessageMax);
  if (!read) co_return read.error();
  if (!*read) co_return Result<void>{};
  const AgentReq& req = **read;
  const bool screen = std::holds_alternative<agent_req::Desktop>(req) ||
                      std::holds_alternative<agent_req::Gui>(req);
  if (server.clip_only && screen) {
    co_return co_await answer(conn, false, "剪贴板子进程只管剪贴板");
  }
  if (const auto* desk = std::get_if<agent_req::Desktop>(&req)) {
    co_return co_await serve_desktop(conn, server, *desk);
  }
  if (const auto* gui = std::get_if<agent_req::Gui>(&req)) {
    co_return co_await serve_gui(conn, server, *gui);
  }
  if (std::holds_alternative<agent_req::Info>(req)) {
    co_return co_await answer(conn, true, vq::json_text(agent_info()));
  }
  Result<std::shared_ptr<DeskClipboard>> clip =
      server.clip_worker ? server.clip_worker()
                         : Result<std::shared_ptr<DeskClipboard>>(Error::msg("没有剪贴板"));
  if (!clip) {
    co_return co_await answer(conn, false,
                              fmt::format("这个会话里用不了剪贴板：{}", full_text(clip.error())));
  }
  co_return co_await serve_clip_request(conn, server, **clip, req);
}

// ---- the relay ------------------------------------------------------------------------------

namespace {

// The agent's reply: its "why" when it said yes.
asio::awaitable<Result<std::optional<std::string>>> clip_agent_request(CtlStream& conn) {
  Result<std::optional<vq::msg::Resp>> reply =
      co_await vq::msg::read_msg_max<vq::msg::Resp>(conn, kAgentMessageMax);
  if (!reply) co_return reply.error();
  if (!*reply) co_return Error::io(vq::IoKind::unexpected_eof, "采集进程没回话就关了");
  if (!(*reply)->ok) co_return Error::msg((*reply)->why.value_or(""));
  co_return std::move((*reply)->why);
}

asio::awaitable<Result<std::optional<std::string>>> ask_agent(AgentConnector& connect,
                                                              const AgentReq& req,
                                                              AgentConnection& conn) {
  Result<AgentConnection> opened = co_await connect();
  if (!opened) co_return opened.error();
  conn = std::move(*opened);
  if (Result<void> w = co_await vq::msg::write_msg(conn.stream, req); !w) co_return w.error();
  co_return co_await clip_agent_request(conn.stream);
}

}  // namespace

asio::awaitable<Result<ClipContent>> relay_clip_get(AgentConnector& connect, ClipRelayCache& cache,
                                                    asio::any_io_executor blocking) {
  Result<AgentConnection> opened = co_await connect();
  if (!opened) co_return opened.error();
  AgentConnection conn = std::move(*opened);
  const std::uint32_t s = cache.content && cache.pid == conn.pid ? cache.seq : 0;
  const AgentReq req = agent_req::ClipGet{s};
  if (Result<void> w = co_await vq::msg::write_msg(conn.stream, req); !w) co_return w.error();
  Result<std::optional<std::string>> why = co_await clip_agent_request(conn.stream);
  if (!why) co_return why.error();
  if (*why == std::optional<std::string>("same") && cache.content) co_return *cache.content;
  const std::uint32_t counter = parse_relay_seq(*why);
  Result<vq::msg::ClipReceived> got = co_await vq::msg::read_clip(conn.stream, blocking);
  if (!got) co_return got.error();
  cache = ClipRelayCache{conn.pid, counter, got->content};
  co_return std::move(got->content);
}

asio::awaitable<Result<void>> relay_clip_set(AgentConnector& connect, ClipContent content,
                                             asio::any_io_executor blocking) {
  Result<AgentConnection> opened = co_await connect();
  if (!opened) co_return opened.error();
  AgentConnection conn = std::move(*opened);
  const AgentReq req = agent_req::ClipSet{};
  if (Result<void> w = co_await vq::msg::write_msg(conn.stream, req); !w) co_return w;
  if (Result<void> w = co_await vq::msg::write_clip(conn.stream, content, blocking); !w) {
    co_return w;
  }
  Result<std::optional<std::string>> why = co_await clip_agent_request(conn.stream);
  if (!why) co_return why.error();
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::string>>> relay_clip_files(AgentConnector& connect) {
  AgentConnection conn;
  const AgentReq req = agent_req::ClipFiles{};
  Result<std::optional<std::string>> why = co_await ask_agent(connect, req, conn);
  if (!why) co_return why.error();
  co_return agent_file_list(*why);
}

asio::awaitable<Result<void>> relay_clip_set_files(AgentConnector& connect,
                                                   std::vector<std::string> paths) {
  AgentConnection conn;
  const AgentReq req = agent_req::ClipSetFiles{std::move(paths)};
  Result<std::optional<std::string>> why = co_await ask_agent(connect, req, conn);
  if (!why) co_return why.error();
  co_return Result<void>{};
}

namespace {

// The relay thread: requests run one at a time on its own executor, in arrival order.
class AgentRelayClipboard final : public DeskClipboard {
 public:
  explicit AgentRelayClipboard(AgentConnector connect) : connect_(std::move(connect)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tolva-clip-agen");  // "tolva-clip-agent", cut
      io_.run();
    });
  }
  ~AgentRelayClipboard() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::awaitable<Result<ClipContent>> clip_get() override {
    co_return co_await on_relay(do_get());
  }
  asio::awaitable<Result<void>> clip_set(ClipContent content) override {
    co_return co_await on_relay(do_set(std::move(content)));
  }
  asio::awaitable<Result<std::vector<std::string>>> clip_files() override {
    co_return co_await on_relay(do_files());
  }
  asio::awaitable<Result<void>> clip_set_files(std::vector<std::string> paths) override {
    co_return co_await on_relay(do_set_files(std::move(paths)));
  }

 private:
  // The relay outlives daemon runs; a request still waiting on the agent when its run ends must
  // not keep the ended run's executor. The answer comes back through a channel that lives in the
  // caller's frame, reached only while that frame exists.
  using AnswerChannel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
  struct AnswerLink {
    std::mutex mutex;
    AnswerChannel* channel = nullptr;
  };
  struct Unlink {
    std::shared_ptr<AnswerLink> link;
    ~Unlink() {
      std::lock_guard lock(link->mutex);
      link->channel = nullptr;
    }
  };
  template <typename T>
  static asio::awaitable<void> run_into(asio::awaitable<T> op,
                                        std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(op));
  }
  template <typename T>
  asio::awaitable<T> on_relay(asio::awaitable<T> op) {
    auto link = std::make_shared<AnswerLink>();
    auto out = std::make_shared<std::optional<T>>();
    AnswerChannel answer(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(link->mutex);
      link->channel = &answer;
    }
    Unlink unlink{link};
    auto deliver = [link](std::exception_ptr failure) {
      std::lock_guard lock(link->mutex);
      if (link->channel != nullptr) link->channel->try_send(boost::system::error_code{}, failure);
    };
    asio::co_spawn(io_.get_executor(), run_into(std::move(op), out), std::move(deliver));
    auto [ec, failure] = co_await answer.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(**out);
  }

  asio::awaitable<Result<ClipContent>> do_get() {
    vq::aio::AsyncMutex::Guard turn = co_await turn_.lock();
    co_return co_await relay_clip_get(connect_, cache_, pool_.get_executor());
  }
  asio::awaitable<Result<void>> do_set(ClipContent content) {
    vq::aio::AsyncMutex::Guard turn = co_await turn_.lock();
    co_return co_await relay_clip_set(connect_, std::move(content), pool_.get_executor());
  }
  asio::awaitable<Result<std::vector<std::string>>> do_files() {
    vq::aio::AsyncMutex::Guard turn = co_await turn_.lock();
    co_return co_await relay_clip_files(connect_);
  }
  asio::awaitable<Result<void>> do_set_files(std::vector<std::string> paths) {
    vq::aio::AsyncMutex::Guard turn = co_await turn_.lock();
    co_return co_await relay_clip_set_files(connect_, std::move(paths));
  }

  AgentConnector connect_;
  ClipRelayCache cache_;  // only touched by the request holding the turn
  vq::aio::AsyncMutex turn_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{1};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<DeskClipboard> start_clip_agent_relay(AgentConnector connect) {
  return std::make_shared<AgentRelayClipboard>(std::move(connect));
}

}  // namespace tolva
