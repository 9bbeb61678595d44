// Local port forwards carried over a loopback QUIC connection to a TCP echo server, in the test
// process.
#include "tolva/peer/fwd.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/core/errctx.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using namespace tolva::test;
using namespace vq::aio::race_operators;
using asio::ip::tcp;
using boost::system::error_code;
using vq::Result;
using vq::net::Stream;

constexpr std::string_view kRefusedHost = "refused.invalid";
constexpr std::string_view kRefusal = "乙 没开「端口转发」功能";

asio::awaitable<void> echo_one(tcp::socket s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    if (ec) break;
  }
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> echo_server(std::shared_ptr<tcp::acceptor> a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(s.get_executor(), echo_one(std::move(s)), asio::detached);
  }
}

// Lets posted work (a listener being closed) run before the next step.
asio::awaitable<void> settle() {
  for (int i = 0; i < 4; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<Result<tcp::socket>> dial(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return vq::msg::io_error(ec);
  co_return std::move(s);
}

// Sends `data`, half-closes, and reads everything back until the far end closes.
asio::awaitable<std::vector<std::uint8_t>> round_trip(tcp::socket& s,
                                                      const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> got;
  auto send = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.insert(got.end(), buf.begin(), buf.begin() + n);
      if (ec) break;
    }
  };
  co_await (send() && receive());
  co_return got;
}

std::uint16_t port_of(const tcp::acceptor& a) { return a.local_endpoint().port(); }

// Takes every free descriptor of the process (under a soft limit of at most 1024, so that it
// stays quick) until dropped; the limit is restored then.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
    failure_ = errno;
  }
  ~AllDescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;
  int failure() const { return failure_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  int failure_ = 0;
};

class FwdTest : public LoopbackPair {
 protected:
  void TearDown() override {
    tolva::reset_forwards(forwards_);
    opener_.set({});
    LoopbackPair::TearDown();
  }

  // Peer B serves `fwd` and `ping` on every stream A opens, and refuses a forward to
  // kRefusedHost as a peer that does not grant forwards; A's opener is `opener_`.
  asio::awaitable<void> start_peers() {
    Conns c = co_await connect();
    conns_.push_back(c);
    auto serve = [](vq::net::Connection in) -> asio::awaitable<void> {
      for (;;) {
        Result<Stream> s = co_await in.accept_bi();
        if (!s) co_return;
        auto one = [](Stream s) -> asio::awaitable<void> {
          auto req = co_await vq::msg::read_msg<vq::msg::Req>(s);
          if (!req || !*req) co_return;
          if (auto* f = std::get_if<vq::msg::req::Fwd>(&**req); f && f->host == kRefusedHost) {
            vq::msg::Reply no{false, std::string(kRefusal), std::nullopt};
            co_await vq::msg::write_msg(s, no);
            s.finish();
            co_return;
          }
          if (auto* f = std::get_if<vq::msg::req::Fwd>(&**req)) {
            co_await tolva::serve_fwd(std::move(s), f->host, f->port);
            co_return;
          }
          vq::msg::Resp ok{true, std::nullopt};
          co_await vq::msg::write_msg(s, ok);
          s.finish();
        };
        asio::co_spawn(co_await asio::this_coro::executor, one(std::move(*s)), asio::detached);
      }
    };
    asio::co_spawn(io_, serve(c.in), asio::detached);
    opener_.set(
        [out = c.out](std::string peer, vq::msg::Req req) -> asio::awaitable<Result<Stream>> {
          if (peer != "B") co_return vq::Error::msg("找不到 " + peer);
          Result<Stream> s = co_await out.open_bi();
          if (!s) co_return s.error();
          if (Result<void> w = co_await vq::msg::write_msg(*s, req); !w) co_return w.error();
          auto reply = co_await vq::msg::read_msg<vq::msg::Reply>(*s);
          if (!reply) co_return reply.error();
          if (!*reply) co_return vq::Error::msg("对方没回");
          if (!(*reply)->ok) co_return vq::Error::msg((*reply)->why.value_or(""));
          co_return std::move(*s);
        });
  }

  // One control request on a fresh connection, served as the daemon serves it; the reply.
  template <class Op>
  asio::awaitable<vq::msg::Resp> ask(Op op, const std::filesystem::path& dir) {
    auto ex = io_.get_executor();
    auto [client, server] = tolva::make_duplex(ex, ex);
    Result<void> served;
    if constexpr (std::is_same_v<Op, tolva::ipc::Forward>) {
      served = co_await tolva::serve_forward(forwards_, opener_.get(), server, op, dir);
    } else {
      served = co_await tolva::serve_unforward(forwards_, server, op.listen, dir);
    }
    EXPECT_TRUE(served) << error_of(served);
    auto body = must(co_await vq::msg::read_msg_body(client, 65536));
    nlohmann::json reply = nlohmann::json::parse(body.value_or("{}"));
    vq::msg::Resp resp{reply.value("ok", false), std::nullopt};
    if (reply.contains("why")) resp.why = reply["why"].get<std::string>();
    last_listen_ = reply.value("listen", "");
    co_return resp;
  }
  std::string last_listen_;  // the address an accepted forward is known by

  std::shared_ptr<tcp::acceptor> start_echo(std::uint16_t port = 0) {
    auto a = std::make_shared<tcp::acceptor>(
        io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::co_spawn(io_, echo_server(a), asio::detached);
    echoes_.push_back(a);
    return a;
  }

  // A forward of `listen` (bound by the caller) to the echo server through B.
  tcp::acceptor bind(const std::string& listen) {
    return must(tolva::start_forward_listener(io_.get_executor(), listen));
  }

  tolva::PeerOpenerSlot opener_;
  tolva::ForwardTable forwards_;
  std::vector<Conns> conns_;
  std::vector<std::shared_ptr<tcp::acceptor>> echoes_;
};

TEST_F(FwdTest, CarriesSixteenMebibytesBothWaysBitExact) {
  run([&]() -> asio::awaitable<void> {
    co_await start_peers();
    auto echo = start_echo();
    tcp::acceptor listener = bind("127.0.0.1:0");
    std::uint16_t port = port_of(listener);
    tolva::start_saved_forwards(forwards_, opener_.get(), io_.get_executor(), "127.0.0.1:0",
                                std::move(listener), "B", "127.0.0.1", port_of(*echo), false);
    auto data = pattern(16 * 1024 * 1024, 7);
    tcp::socket s = must(co_await dial(port));
    auto got = co_await round_trip(s, data);
    CO_ASSERT(got.size() == data.size());
    EXPECT_TRUE(got == data);
    for (auto& e : echoes_) e->close();
  });
}

TEST_F(FwdTest, ReplacementStopAndListing) {
  run([&]() -> asio::awaitable<void> {
    co_await start_peers();
    auto echo = start_echo();
    auto ex = io_.get_executor();
    const std::string listen = "127.0.0.1:0";

    tcp::acceptor first = bind(listen);
    std::uint16_t first_port = port_of(first);
    tolva::start_saved_forwards(forwards_, opener_.get(), ex, listen, std::move(first), "B",
                                "127.0.0.1", 1, true);
    tcp::acceptor second = bind(listen);
    std::uint16_t second_port = port_of(second);
    tolva::start_saved_forwards(forwards_, opener_.get(), ex, listen, std::move(second), "B",
                                "127.0.0.1", port_of(*echo), false);
    co_await settle();

    auto listed = tolva::list_forwards(forwards_);
    CO_ASSERT(listed.size() == 1);
    EXPECT_EQ(listed[0].listen, listen);
    EXPECT_EQ(listed[0].peer, "B");
    EXPECT_EQ(listed[0].port, port_of(*echo));
    EXPECT_FALSE(listed[0].config);
    EXPECT_FALSE(co_await dial(first_port)) << "the replaced listener still accepts";

    // A connection accepted before the stop outlives its listener.
    tcp::socket early = must(co_await dial(second_port));
    std::vector<std::uint8_t> hello{'h', 'i'};
    co_await asio::async_write(early, asio::buffer(hello), asio::use_awaitable);
    std::vector<std::uint8_t> back(2);
    co_await asio::async_read(early, asio::buffer(back), asio::use_awaitable);
    EXPECT_EQ(back, hello);

    EXPECT_TRUE(tolva::stop_forward(forwards_, listen));
    EXPECT_FALSE(tolva::stop_forward(forwards_, listen));
    co_await settle();
    EXPECT_TRUE(tolva::list_forwards(forwards_).empty());
    EXPECT_FALSE(co_await dial(second_port)) << "the stopped listener still accepts";
    auto more = pattern(100000, 3);
    EXPECT_TRUE(co_await round_trip(early, more) == more);
    for (auto& e : echoes_) e->close();
  });
}

TEST_F(FwdTest, RefusedTargetClosesTheClientWithoutBytes) {
  run([&]() -> asio::awaitable<void> {
    co_await start_peers();
    // A port that was free a moment ago: nothing listens there.
    std::uint16_t dead = port_of(*start_echo());
    echoes_.back()->close();
    co_await settle();

    tcp::acceptor listener = bind("127.0.0.1:0");
    std::uint16_t port = port_of(listener);
    tolva::start_saved_forwards(forwards_, opener_.get(), io_.get_executor(), "x",
                                std::move(listener), "B", "127.0.0.1", dead, false);
    tcp::socket s = must(co_await dial(port));
    std::vector<std::uint8_t> buf(16);
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec);

    // What the peer's refusal says.
    vq::msg::req::Fwd fwd{"127.0.0.1", dead};
    vq::msg::Req req{fwd};
    Result<Stream> refused = co_await opener_.get()("B", req);
    CO_ASSERT(!refused);
    std::string prefix = "127.0.0.1:" + std::to_string(dead) + " 连不上：";
    EXPECT_EQ(refused.error().text().rfind(prefix, 0), 0u) << refused.error().text();
  });
}

TEST_F(FwdTest, BindFailuresNameTheListenText) {
  run([&]() -> asio::awaitable<void> {
    auto ex = io_.get_executor();
    tcp::acceptor held = bind("127.0.0.1:0");
    std::string busy = "127.0.0.1:" + std::to_string(port_of(held));
    tolva::start_saved_forwards(forwards_, opener_.get(), ex, busy, std::move(held), "B", "h", 1,
                                false);

    struct Case {
      std::string listen;
      std::string text_start;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "本机监听 127.0.0.1: invalid socket address"},
        {"127.0.0.1:", "本机监听 127.0.0.1:: invalid socket address"},
        {"127.0.0.1:65536", "本机监听 127.0.0.1:65536: invalid socket address"},
        {"::1:80", "本机监听 ::1:80: invalid socket address"},
        {busy, "本机监听 " + busy + ": Address already in use"},
    };
    for (const auto& c : cases) {
      auto r = tolva::start_forward_listener(ex, c.listen);
      std::string why = r ? "(bound)" : tolva::full_text(r.error());
      EXPECT_EQ(why.rfind(c.text_start, 0), 0u) << c.listen << " → " << why;
    }
    // The forward that held the port is untouched by the failed bind.
    EXPECT_EQ(tolva::list_forwards(forwards_).size(), 1u);
    co_return;
  });
}

TEST_F(FwdTest, SavedForwardsStartWithKeepAndSkipUnbindable) {
  run([&]() -> asio::awaitable<void> {
    auto ex = io_.get_executor();
    tcp::acceptor held = bind("127.0.0.1:0");
    std::string busy = "127.0.0.1:" + std::to_string(port_of(held));
    std::vector<tolva::FwdCfg> saved = {
        {"B", busy, "h1", 1},
        {"B", "127.0.0.1:0", "h2", 2},
    };
    tolva::start_config_forwards(forwards_, opener_.get(), ex, saved);
    auto listed = tolva::list_forwards(forwards_);
    CO_ASSERT(listed.size() == 1);
    EXPECT_EQ(listed[0].listen, "127.0.0.1:0");
    EXPECT_EQ(listed[0].host, "h2");
    EXPECT_TRUE(listed[0].config);
    tolva::reset_forwards(forwards_);
    EXPECT_TRUE(tolva::list_forwards(forwards_).empty());
    co_return;
  });
}

TEST_F(FwdTest, ControlRequestsProbeSaveAndUnsave) {
  vq::test::TempDir dir;
  std::ofstream(dir.path() / "tolva.json")
      << R"({"forwards":[{"peer":"B","listen":"saved:1","host":"h","port":1}]})";
  auto saved_listens = [&] {
    std::vector<std::string> out;
    nlohmann::json config = nlohmann::json::parse(std::ifstream(dir.path() / "tolva.json"));
    for (const auto& f : config.value("forwards", nlohmann::json::array())) {
      out.push_back(f.at("listen").get<std::string>());
    }
    return out;
  };
  run([&]() -> asio::awaitable<void> {
    co_await start_peers();
    auto ex = io_.get_executor();
    auto echo = start_echo();
    const std::uint16_t target = port_of(*echo);
    auto ask = [&](auto op) { return this->ask(op, dir.path()); };
    tolva::ipc::Forward unknown{"Z", "127.0.0.1:0", "127.0.0.1", target, true};
    vq::msg::Resp r = co_await ask(unknown);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.why.value_or(""), "找不到 Z");
    EXPECT_TRUE(tolva::list_forwards(forwards_).empty()) << "an unreachable peer opens no port";

    // Port 0: the forward is known, listed, saved and answered by the port that listens.
    tolva::ipc::Forward kept{"B", "127.0.0.1:0", "127.0.0.1", target, true};
    r = co_await ask(kept);
    EXPECT_TRUE(r.ok) << r.why.value_or("");
    const std::string bound = last_listen_;
    EXPECT_TRUE(bound.starts_with("127.0.0.1:") && bound != "127.0.0.1:0") << bound;
    auto listed = tolva::list_forwards(forwards_);
    CO_ASSERT(listed.size() == 1);
    EXPECT_TRUE(listed[0].config);
    EXPECT_EQ(listed[0].listen, bound);
    EXPECT_TRUE(co_await dial(static_cast<std::uint16_t>(std::stoi(bound.substr(10)))));
    EXPECT_EQ(saved_listens(), (std::vector<std::string>{"saved:1", bound}));

    struct Case {
      std::string listen;
      bool ok;
      std::string why;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:0", false, "本机 127.0.0.1:0 上没有转发"},
        {bound, true, ""},  // running and saved
        {bound, false, "本机 " + bound + " 上没有转发"},
        {"saved:1", true, ""},  // saved only
        {"saved:1", false, "本机 saved:1 上没有转发"},
    };
    for (const auto& c : cases) {
      tolva::ipc::Unforward un{c.listen};
      r = co_await ask(un);
      EXPECT_EQ(r.ok, c.ok) << c.listen;
      EXPECT_EQ(r.why.value_or(""), c.why);
    }
    EXPECT_TRUE(tolva::list_forwards(forwards_).empty());
    EXPECT_TRUE(saved_listens().empty());

    tolva::ipc::Forward running{"B", "127.0.0.1:0", "127.0.0.1", target, false};
    r = co_await ask(running);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(saved_listens().empty()) << "keep false leaves tolva.json alone";
    tolva::ipc::Unforward un{last_listen_};
    EXPECT_TRUE((co_await ask(un)).ok);
    for (auto& e : echoes_) e->close();
  });
}

// The peer's answer to the forward itself decides the request, and a connection that the peer
// refuses later is named in the listing until one is carried again.
TEST_F(FwdTest, PeerRefusalsReachTheUser) {
  vq::test::TempDir dir;
  run([&]() -> asio::awaitable<void> {
    co_await start_peers();
    auto echo = start_echo();
    const std::uint16_t target = port_of(*echo);

    struct Case {
      std::string host;
      std::uint16_t port;
      std::string why_start;
    };
    std::uint16_t dead = port_of(*start_echo());
    echoes_.back()->close();
    co_await settle();
    const std::vector<Case> refused = {
        {std::string(kRefusedHost), target, std::string(kRefusal)},
        {"127.0.0.1", dead, "127.0.0.1:" + std::to_string(dead) + " 连不上："},
    };
    for (const Case& c : refused) {
      tolva::ipc::Forward asked{"B", "127.0.0.1:0", c.host, c.port, true};
      vq::msg::Resp r = co_await ask(asked, dir.path());
      EXPECT_FALSE(r.ok) << c.host;
      EXPECT_EQ(r.why.value_or("").rfind(c.why_start, 0), 0u) << r.why.value_or("");
      EXPECT_TRUE(tolva::list_forwards(forwards_).empty()) << "a refused forward listens";
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "tolva.json")) << "a refused one is saved";
    }

    tcp::acceptor listener = bind("127.0.0.1:0");
    const std::uint16_t port = port_of(listener);
    tolva::start_saved_forwards(forwards_, opener_.get(), io_.get_executor(), "127.0.0.1:0",
                                std::move(listener), "B", "127.0.0.1", target, false);
    const auto data = pattern(1000, 9);
    tcp::socket first = must(co_await dial(port));
    EXPECT_TRUE(co_await round_trip(first, data) == data);
    EXPECT_FALSE(tolva::list_forwards(forwards_).at(0).error);

    // The target goes away: the next client is closed at once, and the listing says why.
    echo->close();
    co_await settle();
    tcp::socket second = must(co_await dial(port));
    EXPECT_TRUE((co_await round_trip(second, data)).empty());
    tolva::ForwardInfo listed = tolva::list_forwards(forwards_).at(0);
    CO_ASSERT(listed.error.has_value());
    EXPECT_EQ(listed.error->rfind("127.0.0.1:" + std::to_string(target) + " 连不上：", 0), 0u)
        << *listed.error;
    EXPECT_GT(listed.error_at, 1600000000);
    const nlohmann::json answer = tolva::forwards_answer({listed});
    EXPECT_EQ(answer.at(0).at("error"), *listed.error);

    // Back again: the next carried connection clears it.
    start_echo(target);
    tcp::socket third = must(co_await dial(port));
    EXPECT_TRUE(co_await round_trip(third, data) == data);
    EXPECT_FALSE(tolva::list_forwards(forwards_).at(0).error);
    EXPECT_FALSE(tolva::forwards_answer(tolva::list_forwards(forwards_)).at(0).contains("error"));
    for (auto& e : echoes_) e->close();
  });
}

// Without a free descriptor the listener cannot take its client, but it waits instead of ending:
// the client that waited in the backlog is carried once descriptors are free again.
TEST_F(FwdTest, ListenerWaitsOutDescriptorExhaustion) {
  run([&]() -> asio::awaitable<void> {
    co_await start_peers();
    auto echo = start_echo();
    tcp::acceptor listener = bind("127.0.0.1:0");
    std::uint16_t port = port_of(listener);
    tolva::start_saved_forwards(forwards_, opener_.get(), io_.get_executor(), "127.0.0.1:0",
                                std::move(listener), "B", "127.0.0.1", port_of(*echo), false);
    tcp::socket s(io_);
    s.open(tcp::v4());
    {
      AllDescriptorsTaken taken;
      CO_ASSERT(taken.failure() == EMFILE);
      auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           asio::as_tuple(asio::use_awaitable));
      CO_ASSERT(!ec);
      // Several failed accepts.
      co_await sleep_for(std::chrono::milliseconds(400));
    }
    auto data = pattern(100000, 5);
    auto carried = co_await (round_trip(s, data) || sleep_for(std::chrono::seconds(20)));
    CO_ASSERT(carried.index() == 0);
    EXPECT_TRUE(std::get<0>(carried) == data);
    for (auto& e : echoes_) e->close();
  });
}

}  // namespace
