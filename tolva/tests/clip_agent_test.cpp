// The agent request server on a Unix socket (the clipboard cases under Xvfb), its stuck GUI
// operation, and the relay's counter cache against a scripted agent.
#include "tolva/clip/clip_agent.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/linux/control_socket.hpp"
#include "vq-desktop/clipboard.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using tolva::AgentReq;
using tolva::CtlStream;
using vq::Result;
using vq::msg::ClipContent;
using vq::msg::ClipText;
using vq::msg::Resp;
namespace areq = tolva::agent_req;

// The server on a socket of its own; each request on a new connection, as the service sends them.
class AgentServeTest : public ::testing::Test {
 protected:
  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr failure;
    auto ex = io_.get_executor();
    server_.blocking = pool_.get_executor();
    acceptor_.emplace(ex, local::endpoint(path_));
    asio::co_spawn(ex, accept_loop(), asio::detached);
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      acceptor_->close();
      io_.stop();
    });
    io_.run_for(std::chrono::seconds(40));
    ASSERT_TRUE(done);
    if (failure) std::rethrow_exception(failure);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = std::make_shared<CtlStream>(tolva::socket_stream(std::move(socket)));
      asio::co_spawn(
          io_,
          [this, conn]() -> asio::awaitable<void> {
            Result<void> r = co_await tolva::clip_agent_serve(*conn, server_);
            served_.push_back(r ? std::string("ok") : r.error().text());
          },
          asio::detached);
    }
  }

  asio::awaitable<CtlStream> ask(const AgentReq& req) {
    local::socket s(io_);
    co_await s.async_connect(local::endpoint(path_), asio::use_awaitable);
    CtlStream conn = tolva::socket_stream(std::move(s));
    Result<void> w = co_await vq::msg::write_msg(conn, req);
    if (!w) throw std::runtime_error(w.error().text());
    co_return conn;
  }

  static asio::awaitable<Resp> resp(CtlStream& conn) {
    Result<std::optional<Resp>> r = co_await vq::msg::read_msg<Resp>(conn);
    if (!r || !*r) throw std::runtime_error("no reply");
    co_return **r;
  }

  vq::test::TempDir dir_;
  std::string path_ = (dir_.path() / "agent.sock").string();
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::optional<local::acceptor> acceptor_;
  tolva::AgentServer server_;
  std::vector<std::string> served_;
};

TEST_F(AgentServeTest, ClipboardAgentUnderXvfb) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no DISPLAY (run under Xvfb)";
  server_.clip_only = true;
  std::shared_ptr<tolva::DeskClipboard> worker;
  server_.clip_worker = [&worker]() -> Result<std::shared_ptr<tolva::DeskClipboard>> {
    if (!worker) {
      Result<std::shared_ptr<tolva::DeskClipboard>> started = vq::desktop::start_clip_thread();
      if (!started) return started;
      worker = *started;
    }
    return worker;
  };
  server_.clip_seq = [] { return std::optional<std::uint32_t>(vq::desktop::x11_clip_changes()); };
  run([&]() -> asio::awaitable<void> {
    const AgentReq info = areq::Info{};
    CtlStream c1 = co_await ask(info);
    Resp r1 = co_await resp(c1);
    EXPECT_TRUE(r1.ok);
    EXPECT_EQ(nlohmann::json::parse(r1.why.value_or("{}"))["pid"], ::getpid());
    const AgentReq gui = areq::Gui{"", vq::msg::GuiOp(vq::msg::gui_op::Screenshot{})};
    CtlStream c2 = co_await ask(gui);
    Resp r2 = co_await resp(c2);
    EXPECT_EQ(r2, (Resp{false, "剪贴板子进程只管剪贴板"}));

    const AgentReq set = areq::ClipSet{};
    CtlStream c3 = co_await ask(set);
    const ClipContent crlf = ClipText{"one\r\ntwo\r\n"};
    co_await vq::msg::write_clip(c3, crlf, pool_.get_executor());
    Resp r3 = co_await resp(c3);
    EXPECT_EQ(r3, (Resp{true, std::nullopt}));
    // The owner change reaches the counter through the X server.
    for (int i = 0; i < 100 && vq::desktop::x11_clip_changes() == 0; ++i) {
      asio::steady_timer pause(io_, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }

    const AgentReq first = areq::ClipGet{0};
    CtlStream c4 = co_await ask(first);
    Resp r4 = co_await resp(c4);
    CO_ASSERT_TRUE(r4.ok && r4.why);
    const std::uint32_t counter = tolva::parse_relay_seq(r4.why);
    EXPECT_NE(counter, 0u);
    Result<vq::msg::ClipReceived> got = co_await vq::msg::read_clip(c4, pool_.get_executor());
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->content, ClipContent(ClipText{"one\ntwo\n"}));

    const AgentReq again = areq::ClipGet{counter};
    CtlStream c5 = co_await ask(again);
    Resp r5 = co_await resp(c5);
    EXPECT_EQ(r5, (Resp{true, "same"}));
    Result<std::optional<std::string>> more = co_await vq::msg::read_msg_body(c5, 65536);
    EXPECT_TRUE(more && !*more) << "nothing follows \"same\"";
  });
}

// A GUI operation stuck beyond the limit: the reply names the limit, and the process ends with
// status 3 about 0.3 s after it.
TEST(AgentStuckGui, AnswersThenEndsTheProcessWithStatusThree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    asio::io_context io;
    asio::thread_pool pool(1);
    tolva::AgentServer server;
    server.blocking = pool.get_executor();
    server.run_gui = [](const areq::Gui&) -> Result<tolva::GuiResult> {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return tolva::GuiResult{};
    };
    tolva::DuplexPair pair = tolva::make_duplex(io.get_executor(), io.get_executor());
    auto served = [&]() -> asio::awaitable<void> {
      co_await tolva::clip_agent_serve(pair.server, server);
    };
    asio::co_spawn(io, served(), asio::detached);
    std::optional<Resp> reply;
    std::chrono::steady_clock::time_point replied;
    auto client = [&]() -> asio::awaitable<void> {
      const AgentReq gui = areq::Gui{"", vq::msg::GuiOp(vq::msg::gui_op::Info{})};
      co_await vq::msg::write_msg(pair.client, gui);
      Result<std::optional<Resp>> r = co_await vq::msg::read_msg<Resp>(pair.client);
      if (r && *r) reply = **r;
      replied = std::chrono::steady_clock::now();
    };
    asio::co_spawn(io, client(), asio::detached);
    io.run_for(std::chrono::seconds(17));
    if (!reply || reply->ok || reply->why != "屏幕操作 15 秒没做完，卡在系统里了：采集进程重启") {
      std::_Exit(10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (std::chrono::steady_clock::now() - replied > std::chrono::milliseconds(280)) std::_Exit(11);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::_Exit(12);  // still alive: the exit never came
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(3), "");
}

// A scripted clipboard agent behind an in-memory connector: what each relayed get sent, and
// what came back.
class RelayTest : public ::testing::Test {
 protected:
  struct Agent {
    std::uint32_t pid = 100;
    std::string why;  // the get reply's "why"
    ClipContent content = ClipText{"x"};
  };

  tolva::AgentConnector connector() {
    return [this]() -> asio::awaitable<Result<tolva::AgentConnection>> {
      auto ex = co_await asio::this_coro::executor;
      tolva::DuplexPair pair = tolva::make_duplex(ex, ex);
      auto end = std::make_shared<CtlStream>(std::move(pair.server));
      asio::co_spawn(ex, serve(end), asio::detached);
      co_return tolva::AgentConnection{std::move(pair.client), agent_.pid};
    };
  }

  asio::awaitable<void> serve(std::shared_ptr<CtlStream> end) {
    Result<std::optional<AgentReq>> req = co_await vq::msg::read_msg<AgentReq>(*end);
    if (!req || !*req) co_return;
    const auto* get = std::get_if<areq::ClipGet>(&**req);
    if (!get) co_return;
    seqs_.push_back(get->seq);
    const Resp r{true, agent_.why};
    co_await vq::msg::write_msg(*end, r);
    if (agent_.why != "same") {
      const ClipContent c = agent_.content;
      co_await vq::msg::write_clip(*end, c, pool_.get_executor());
      ++sent_;
    }
  }

  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    io_.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(done);
    if (failure) std::rethrow_exception(failure);
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  Agent agent_;
  std::vector<std::uint32_t> seqs_;
  int sent_ = 0;
};

TEST_F(RelayTest, CounterCachePerAgentProcess) {
  run([&]() -> asio::awaitable<void> {
    tolva::AgentConnector connect = connector();
    tolva::ClipRelayCache cache;
    agent_.why = "+17";
    agent_.content = ClipText{"first"};
    Result<ClipContent> a = co_await tolva::relay_clip_get(connect, cache, pool_.get_executor());
    EXPECT_EQ(a.value(), ClipContent(ClipText{"first"}));
    EXPECT_EQ(cache.seq, 17u);
    // Unchanged: the agent says "same" and the cached content comes back without a message.
    agent_.why = "same";
    Result<ClipContent> b = co_await tolva::relay_clip_get(connect, cache, pool_.get_executor());
    EXPECT_EQ(b.value(), ClipContent(ClipText{"first"}));
    // A restarted agent is asked from 0, whatever the cache holds.
    agent_.pid = 101;
    agent_.why = "x9";
    agent_.content = ClipText{"second"};
    Result<ClipContent> c = co_await tolva::relay_clip_get(connect, cache, pool_.get_executor());
    EXPECT_EQ(c.value(), ClipContent(ClipText{"second"}));
    EXPECT_EQ(cache.seq, 0u);  // letters read as 0
  });
  EXPECT_EQ(seqs_, (std::vector<std::uint32_t>{0, 17, 0}));
  EXPECT_EQ(sent_, 2);
}

// Through the relay thread: requests leave for the agent one at a time and come back to the
// caller's own executor.
TEST_F(RelayTest, ThreadRelaysEachRequest) {
  agent_.why = "5";
  agent_.content = ClipText{"over the pipe"};
  std::shared_ptr<tolva::DeskClipboard> relay = tolva::start_clip_agent_relay(connector());
  run([&]() -> asio::awaitable<void> {
    const std::thread::id own = std::this_thread::get_id();
    Result<ClipContent> a = co_await relay->clip_get();
    EXPECT_EQ(std::this_thread::get_id(), own);
    EXPECT_EQ(a.value(), ClipContent(ClipText{"over the pipe"}));
    Result<std::vector<std::string>> files = co_await relay->clip_files();
    EXPECT_FALSE(files.has_value());  // the script answers only gets: the agent closed
    EXPECT_EQ(files.error().text(), "采集进程没回话就关了");
  });
  relay.reset();
  EXPECT_EQ(seqs_, std::vector<std::uint32_t>{0});
}

TEST(RelaySeq, Table) {
  EXPECT_EQ(tolva::parse_relay_seq(std::string("+17")), 17u);
  EXPECT_EQ(tolva::parse_relay_seq(std::string("42")), 42u);
  EXPECT_EQ(tolva::parse_relay_seq(std::string("ab")), 0u);
  EXPECT_EQ(tolva::parse_relay_seq(std::string("")), 0u);
  EXPECT_EQ(tolva::parse_relay_seq(std::nullopt), 0u);
  EXPECT_EQ(tolva::parse_relay_seq(std::string("4294967296")), 0u);
}

}  // namespace
