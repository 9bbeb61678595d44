// Serving peer requests over loopback QUIC: the request record, admission and refusals, the
// standing offers, and the services served by this daemon.
#include "tolva/peer/dispatch.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/clip/clip_serve.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "tolva/desktop/desk_clipboard.hpp"
#include "tolva/files/files_list.hpp"
#include "tolva/files/files_recv.hpp"
#include "tolva/files/files_send.hpp"
#include "tolva/peer/services.hpp"
#include "tolva/run/connlog.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-asio/race.hpp"
#include "vq-desktop/clipboard.hpp"
#include "vq-fs/sealed.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_clip.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using namespace tolva;
using namespace tolva::test;
using namespace vq::aio::race_operators;
namespace fs = std::filesystem;
namespace req = vq::msg::req;
using asio::ip::tcp;
using vq::Result;
using vq::msg::Req;
using vq::msg::Resp;
using vq::net::PeerConn;
using vq::net::Stream;

void dispatch_write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string dispatch_read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DispatchTest : public LoopbackPair {
 protected:
  struct Host {
    vq::net::Connection out;         // the requester's end
    std::shared_ptr<PeerConn> peer;  // the host's handle of the requester
  };

  void SetUp() override {
    config_->name = "书房";
    ::setenv("HOME", home_.path().c_str(), 1);
    gate_.admit = [this](std::shared_ptr<PeerConn>, const Req& request,
                         vq::net::UnadmittedConns*) -> asio::awaitable<AdmissionOutcome> {
      asked_.emplace_back(vq::msg::Req::variant_names[request.index()]);
      co_return outcome_;
    };
  }

  void TearDown() override { LoopbackPair::TearDown(); }

  // A connection whose incoming streams the dispatch serves; `id` keeps the connection-log
  // entries of one case apart from the others.
  asio::awaitable<Host> host(std::string id) {
    Conns c = co_await connect();
    auto peer = std::make_shared<PeerConn>(vq::msg::PeerInfo{id, "笔记本", "", {}}, std::nullopt,
                                           c.in, 0, false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [this, peer]() -> asio::awaitable<void> {
          for (;;) {
            Result<Stream> s = co_await peer->main().accept_bi();
            if (!s) co_return;
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(
                ex,
                [this, peer, st = std::move(*s)]() mutable -> asio::awaitable<void> {
                  Result<void> r = co_await serve_peer_request(ctx_, std::move(st), peer, config_,
                                                               nullptr, gate_);
                  results_.push_back(r ? std::string("ok") : r.error().text());
                },
                asio::detached);
          }
        },
        asio::detached);
    co_return Host{c.out, peer};
  }

  // Opens a stream and writes the request.
  asio::awaitable<Stream> request(const Host& h, const Req& r) {
    Stream s = must(co_await h.out.open_bi());
    must(co_await vq::msg::write_msg(s, r));
    co_return s;
  }

  // The first reply as raw JSON.
  asio::awaitable<nlohmann::json> reply(Stream& s) {
    auto j = must(co_await vq::msg::read_msg<nlohmann::json>(s));
    if (!j) throw std::runtime_error("no reply");
    co_return *j;
  }

  asio::awaitable<nlohmann::json> ask(const Host& h, const Req& r) {
    Stream s = co_await request(h, r);
    co_return co_await reply(s);
  }

  // Waits until the host side has ended `n` requests.
  asio::awaitable<void> settle(std::size_t n) {
    for (int i = 0; i < 500 && results_.size() < n; ++i)
      co_await sleep_for(std::chrono::milliseconds(10));
  }

  vq::test::TempDir home_;
  std::shared_ptr<Config> config_ = std::make_shared<Config>();
  DaemonContext ctx_;
  PeerGate gate_;
  AdmissionOutcome outcome_ = Admitted{};
  std::vector<std::string> asked_;
  std::vector<std::string> results_;
};

nlohmann::json refusal(std::string why) { return {{"ok", false}, {"why", std::move(why)}}; }

TEST_F(DispatchTest, PingAnswersWithoutAdmissionAndCarriesTheSystemName) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"windows", R"({"kind":"","os":"windows"})"},
      {"", R"({"kind":"","os":"linux"})"},
      {nullptr, R"({"kind":"","os":"linux"})"}};
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000001");
    for (const auto& c : cases) {
      if (c.first != nullptr) {
        ::setenv("TOLVA_TEST_OS", c.first, 1);
      } else {
        ::unsetenv("TOLVA_TEST_OS");
      }
      nlohmann::json want = {{"ok", true}, {"why", c.second}};
      const Req r1 = Req{req::Ping{}};
      EXPECT_EQ(co_await ask(h, r1), want);
    }
    // A web client's ping is let in the same way.
    const Req r2 = Req{req::Web{"浏览器"}};
    const nlohmann::json e1 = nlohmann::json{{"ok", true}};
    EXPECT_EQ(co_await ask(h, r2), e1);
    const Req r3 = Req{req::Ping{}};
    EXPECT_EQ((co_await ask(h, r3))["ok"], true);
    co_await settle(5);
    EXPECT_TRUE(asked_.empty());
    EXPECT_TRUE(live_denied_services(*ctx_.peers.conn_log, "300000001").empty());
  });
  ::unsetenv("TOLVA_TEST_OS");
  // Neither ping nor web leaves a trace in the connection log.
  EXPECT_EQ(query_conn_log(*ctx_.peers.conn_log, 0).dump().find("300000001"), std::string::npos);
}

TEST_F(DispatchTest, RequestRecordLimits) {
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000002");
    // Ends at once: no reply.
    Stream empty = must(co_await h.out.open_bi());
    empty.finish();
    std::uint8_t b;
    auto [ec, n] =
        co_await empty.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    // One byte more than the limit: refused before the body.
    Stream big = must(co_await h.out.open_bi());
    const std::uint8_t header[4] = {0, 1, 0, 1};
    co_await asio::async_write(big, asio::buffer(header), asio::use_awaitable);
    // Exactly the limit is read.
    std::string body = R"({"svc":"ping"})";
    body.resize(kPeerRequestMax, ' ');
    Stream exact = must(co_await h.out.open_bi());
    must(co_await vq::msg::write_msg_body(exact, body));
    EXPECT_EQ((co_await reply(exact))["ok"], true);
    co_await settle(3);
    std::sort(results_.begin(), results_.end());
    EXPECT_EQ(results_, (std::vector<std::string>{"ok", "流上什么都没发", "消息太大：65537 字节"}));
  });
}

TEST_F(DispatchTest, RefusalsAreRepliesAndDeniedEntries) {
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000003");
    outcome_ = AdmitRefused{"书房 要密码", std::string("password")};
    const Req r4 = Req{req::Shell{"true"}};
    const nlohmann::json e2 =
        nlohmann::json{{"ok", false}, {"why", "书房 要密码"}, {"auth", "password"}};
    EXPECT_EQ(co_await ask(h, r4), e2);
    outcome_ = AdmitNotReady{};
    const Req r5 = Req{req::Fwd{"127.0.0.1", 7}};
    const nlohmann::json e3 = nlohmann::json{
        {"ok", false}, {"why", "书房 没允许 300000003（笔记本）用 fwd 到 127.0.0.1:7"}};
    EXPECT_EQ(co_await ask(h, r5), e3);
    EXPECT_EQ(live_denied_services(*ctx_.peers.conn_log, "300000003"),
              (std::vector<std::string>{"fwd", "shell"}));
    // auth requests are put to admission like the rest, and never logged.
    outcome_ = AdmitRefused{"不行", std::nullopt};
    const Req r6 = Req{req::Auth{}};
    const nlohmann::json e4 = nlohmann::json{{"ok", false}, {"why", "不行"}};
    EXPECT_EQ(co_await ask(h, r6), e4);
    EXPECT_EQ(live_denied_services(*ctx_.peers.conn_log, "300000003"),
              (std::vector<std::string>{"fwd", "shell"}));
    EXPECT_EQ(asked_, (std::vector<std::string>{"shell", "fwd", "auth"}));
  });
}

TEST_F(DispatchTest, StandingOffersLetReadsInWithoutAsking) {
  const fs::path shared = home_.path() / "shared";
  fs::create_directories(shared / "sub");
  dispatch_write_text(shared / "sub" / "a.txt", "abc");
  gate_.list_offers = [](std::string_view) { return std::vector<std::string>{"dir:~/shared"}; };
  outcome_ = AdmitRefused{"问过了，不行", std::nullopt};
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000004");
    const Req r7 = Req{req::List{"~/shared/sub"}};
    EXPECT_EQ((co_await ask(h, r7))["ok"], true);
    const Req r8 = Req{req::List{(shared / "sub" / "..").string()}};
    EXPECT_EQ((co_await ask(h, r8))["ok"], true);
    EXPECT_TRUE(asked_.empty());
    // Outside the directory, writes, and a web client's reads go through admission.
    const Req r9 = Req{req::List{"~/sharedx"}};
    EXPECT_EQ((co_await ask(h, r9))["ok"], false);
    const Req r10 = Req{req::Put{"~/shared/sub"}};
    EXPECT_EQ((co_await ask(h, r10))["ok"], false);
    const Req r11 = Req{req::Rm{"~/shared/sub/a.txt"}};
    EXPECT_EQ((co_await ask(h, r11))["ok"], false);
    const Req r12 = Req{req::Web{"页面"}};
    EXPECT_EQ((co_await ask(h, r12))["ok"], true);
    const Req r13 = Req{req::List{"~/shared"}};
    EXPECT_EQ((co_await ask(h, r13))["ok"], false);
    EXPECT_EQ(asked_, (std::vector<std::string>{"list", "put", "rm", "list"}));
    EXPECT_TRUE(fs::exists(shared / "sub" / "a.txt"));
  });
}

// An offered directory is walked as the kernel walks it: a link inside it that leads out, or
// ".." taken through such a link, is no part of the offer and goes to admission (refused here),
// while links that stay inside still serve.
TEST_F(DispatchTest, OfferedDirectoryCannotBeLeftThroughLinks) {
  const fs::path shared = home_.path() / "shared";
  const fs::path outside = home_.path() / "private";
  fs::create_directories(shared / "sub");
  fs::create_directories(outside / "deep");
  dispatch_write_text(outside / "secret.txt", "secret");
  dispatch_write_text(outside / "deep" / "x.txt", "x");
  dispatch_write_text(shared / "sub" / "a.txt", "abc");
  fs::create_symlink("../private/deep", shared / "rel_out");
  fs::create_symlink(outside, shared / "abs_out");
  fs::create_symlink(outside / "secret.txt", shared / "abs_file");
  fs::create_symlink("sub", shared / "inside");
  gate_.list_offers = [](std::string_view) { return std::vector<std::string>{"dir:~/shared"}; };
  outcome_ = AdmitRefused{"问过了，不行", std::nullopt};
  struct Case {
    Req request;
    bool by_offer;
  };
  const std::vector<Case> cases{
      {Req{req::Get{"~/shared/rel_out/../secret.txt"}}, false},
      {Req{req::Get{"~/shared/abs_out/secret.txt"}}, false},
      {Req{req::Get{"~/shared/rel_out/x.txt"}}, false},
      {Req{req::List{"~/shared/abs_out"}}, false},
      {Req{req::List{"~/shared/rel_out"}}, false},
      {Req{req::Get{"~/shared/inside/a.txt"}}, true},
      {Req{req::Get{"~/shared/inside/../sub/a.txt"}}, true},
      {Req{req::List{"~/shared/inside"}}, true},
      // A final link goes out as a link record (its target text), not as what it points to.
      {Req{req::Get{"~/shared/abs_file"}}, true},
  };
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000009");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(testing::Message() << "case " << i);
      asked_.clear();
      const nlohmann::json got = co_await ask(h, c.request);
      EXPECT_EQ(got["ok"], c.by_offer);
      EXPECT_EQ(asked_.empty(), c.by_offer);
    }
  });
}

// A listing let in by an offer follows a link only as far as it stays inside the offered
// directory: one that leads out is listed as a link whose target cannot be read, so that nothing
// of what lies outside (its kind, size or time) reaches the peer. A peer admitted to files in
// general sees where every link leads.
TEST_F(DispatchTest, AnOfferedListingDescribesNothingOutsideTheOffer) {
  const fs::path shared = home_.path() / "shared";
  const fs::path outside = home_.path() / "private";
  fs::create_directories(shared / "sub");
  fs::create_directories(outside / "deep");
  dispatch_write_text(outside / "secret.txt", "secret, twenty bytes");
  dispatch_write_text(shared / "sub" / "a.txt", "abc");
  fs::create_symlink(outside / "secret.txt", shared / "sub" / "abs_file");
  fs::create_symlink("../../private/deep", shared / "sub" / "rel_dir");
  fs::create_symlink("a.txt", shared / "sub" / "same_dir");
  fs::create_symlink("..", shared / "sub" / "up");
  struct Case {
    bool offered;
    std::map<std::string, std::pair<std::string, std::uint64_t>> kinds;  // name: kind, size
  };
  const std::vector<Case> cases{
      {true,
       {{"a.txt", {"file", 3}},
        {"abs_file", {"link", 0}},
        {"rel_dir", {"link", 0}},
        {"same_dir", {"file", 3}},
        {"up", {"dir", 0}}}},
      {false,
       {{"a.txt", {"file", 3}},
        {"abs_file", {"file", 20}},
        {"rel_dir", {"dir", 0}},
        {"same_dir", {"file", 3}},
        {"up", {"dir", 0}}}},
  };
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000010");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "offered " << c.offered);
      gate_.list_offers = [&c](std::string_view) {
        return c.offered ? std::vector<std::string>{"dir:~/shared"} : std::vector<std::string>{};
      };
      asked_.clear();
      const Req list = Req{req::List{"~/shared/sub"}};
      Stream s = co_await request(h, list);
      EXPECT_EQ((co_await reply(s))["ok"], true);
      EXPECT_EQ(asked_.empty(), c.offered);
      std::map<std::string, std::pair<std::string, std::uint64_t>> got;
      for (;;) {
        auto msg = must(co_await vq::msg::read_msg<vq::msg::ListMsg>(s));
        CO_ASSERT(msg);
        const auto* batch = std::get_if<vq::msg::list_msg::Entries>(&*msg);
        if (batch == nullptr) {
          EXPECT_TRUE(std::holds_alternative<vq::msg::list_msg::End>(*msg));
          break;
        }
        for (const vq::msg::ListEntry& e : batch->entries) got[e.name] = {e.kind, e.size};
      }
      EXPECT_EQ(got, c.kinds);
    }
  });
}

TEST_F(DispatchTest, ForwardRelaysToATcpEchoServer) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(
        ex,
        [&acceptor]() -> asio::awaitable<void> {
          tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            auto [ec, n] =
                co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (n > 0)
              co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                         asio::as_tuple(asio::use_awaitable));
            if (ec) break;
          }
          boost::system::error_code ignored;
          s.shutdown(tcp::socket::shutdown_send, ignored);
        },
        asio::detached);
    Host h = co_await host("300000005");
    const Req r14 = Req{req::Fwd{"127.0.0.1", port}};
    Stream s = co_await request(h, r14);
    const nlohmann::json e5 = nlohmann::json{{"ok", true}};
    EXPECT_EQ(co_await reply(s), e5);
    const std::vector<std::uint8_t> sent = pattern(3 * 1024 * 1024 + 17, 5);
    auto writer = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(s, asio::buffer(sent), asio::use_awaitable);
      s.finish();
    };
    auto reader = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> got;
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) break;
      }
      co_return got;
    };
    std::vector<std::uint8_t> got = co_await (writer() && reader());
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();

    // Nothing listens on a closed port.
    acceptor.close();
    const Req r15 = Req{req::Fwd{"127.0.0.1", port}};
    nlohmann::json refused = co_await ask(h, r15);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["why"].get<std::string>().starts_with("127.0.0.1:" + std::to_string(port) +
                                                              " 连不上："))
        << refused;
    EXPECT_EQ(live_denied_services(*ctx_.peers.conn_log, "300000005"), std::vector<std::string>{});
  });
}

TEST_F(DispatchTest, FilesThroughTheDispatch) {
  const fs::path src = home_.path() / "src";
  fs::create_directories(src / "d");
  dispatch_write_text(src / "d" / "x.bin", std::string(200000, 'x'));
  dispatch_write_text(src / "f.txt", "hello");
  const fs::path dest = home_.path() / "dest";
  fs::create_directories(dest);
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000006");
    // get: the peer receives the tree.
    {
      const Req r16 = Req{req::Get{"~/src"}};
      Stream s = co_await request(h, r16);
      const nlohmann::json e6 = nlohmann::json{{"ok", true}};
      EXPECT_EQ(co_await reply(s), e6);
      Result<ReceiveTotals> got = co_await receive_files(s, dest, blocking());
      CO_ASSERT(got.has_value());
      EXPECT_EQ(got->files, 2u);
      EXPECT_EQ(dispatch_read_text(dest / "src" / "f.txt"), "hello");
      EXPECT_EQ(fs::file_size(dest / "src" / "d" / "x.bin"), 200000u);
    }
    // put: the peer sends a file and reads the closing record.
    {
      const Req r17 = Req{req::Put{"~/dest"}};
      Stream s = co_await request(h, r17);
      const nlohmann::json e7 = nlohmann::json{{"ok", true}};
      EXPECT_EQ(co_await reply(s), e7);
      Result<SendTotals> sent = co_await send_files(s, src / "f.txt", blocking());
      CO_ASSERT(sent.has_value());
      auto end = must(co_await vq::msg::read_msg<vq::msg::FileMsg>(s));
      CO_ASSERT(end.has_value());
      EXPECT_EQ(*end, (vq::msg::FileMsg{vq::msg::file_msg::End{1, 5}}));
      EXPECT_EQ(dispatch_read_text(dest / "f.txt"), "hello");
    }
    // list: the records end with `end`; a file is not a directory.
    {
      const Req r18 = Req{req::List{"~/src/d/.."}};
      Stream s = co_await request(h, r18);
      const nlohmann::json e8 = nlohmann::json{{"ok", true}};
      EXPECT_EQ(co_await reply(s), e8);
      std::vector<std::string> names;
      for (;;) {
        auto m = must(co_await vq::msg::read_msg<vq::msg::ListMsg>(s));
        CO_ASSERT(m.has_value());
        if (auto* e = std::get_if<vq::msg::list_msg::Entries>(&*m)) {
          for (const auto& entry : e->entries) names.push_back(entry.name);
          continue;
        }
        EXPECT_TRUE(std::holds_alternative<vq::msg::list_msg::End>(*m));
        break;
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"d", "f.txt"}));
    }
    const std::string file = (src / "f.txt").string();
    const Req r19 = Req{req::List{"~/src/f.txt"}};
    EXPECT_EQ(co_await ask(h, r19), refusal(file + " 不是目录"));
    // rm: a missing path is refused with the error, an existing one goes.
    const Req r20 = Req{req::Rm{"~/nothing"}};
    nlohmann::json missing = co_await ask(h, r20);
    EXPECT_EQ(missing["ok"], false);
    EXPECT_NE(missing["why"].get<std::string>().find("nothing"), std::string::npos);
    const Req r21 = Req{req::Rm{"~/src/d"}};
    const nlohmann::json e9 = nlohmann::json{{"ok", true}};
    EXPECT_EQ(co_await ask(h, r21), e9);
    EXPECT_FALSE(fs::exists(src / "d"));
    nlohmann::json log = query_conn_log(*ctx_.peers.conn_log, 0);
    bool seen = false;
    for (const auto& e : log["entries"]) {
      if (e["id"] == "300000006") {
        seen = true;
        EXPECT_EQ(e["svcs"], (nlohmann::json{"file"}));
        EXPECT_EQ(e["live"], true);
      }
    }
    EXPECT_TRUE(seen);
  });
}

// The daemon's data directory in the home: reading, listing, writing and removing it, or what is
// in it, is refused with its own text, also through a link; a removal of the folder that holds it
// too. The rest of that folder stays served.
TEST_F(DispatchTest, TheDataDirectoryIsOutOfReach) {
  const fs::path data = home_.path() / ".config" / "tolva";
  fs::create_directories(data);
  fs::create_directories(home_.path() / ".config" / "other");
  dispatch_write_text(data / "key.der", "secret");
  fs::create_directory_symlink(".config/tolva", home_.path() / "to_data");
  ctx_.storage.data_dir = vq::fs::SealedDir::open(data.string());
  const std::string d = data.string();
  const std::string config = (home_.path() / ".config").string();
  const std::string link = (home_.path() / "to_data").string();
  struct Case {
    Req request;
    std::string why;
  };
  const std::vector<Case> cases = {
      {Req{req::List{"~/.config/tolva"}}, d + " 是本机 tolva 的数据目录，对方碰不到"},
      {Req{req::List{"~/to_data"}}, link + " 是本机 tolva 的数据目录，对方碰不到"},
      {Req{req::Get{"~/.config/tolva/key.der"}},
       d + "/key.der 在本机 tolva 的数据目录里，对方碰不到"},
      {Req{req::Get{"~/to_data/key.der"}}, link + "/key.der 在本机 tolva 的数据目录里，对方碰不到"},
      {Req{req::Put{"~/.config/tolva/authorized_keys"}},
       d + "/authorized_keys 在本机 tolva 的数据目录里，对方碰不到"},
      {Req{req::Rm{"~/.config/tolva/key.der"}},
       d + "/key.der 在本机 tolva 的数据目录里，对方碰不到"},
      {Req{req::Rm{"~/.config/tolva"}}, d + " 是本机 tolva 的数据目录，对方碰不到"},
      {Req{req::Rm{"~/.config"}}, config + " 里有本机 tolva 的数据目录，对方删不了"},
  };
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000040");
    for (const Case& c : cases) {
      const nlohmann::json got = co_await ask(h, c.request);
      EXPECT_EQ(got, refusal(c.why)) << c.why;
    }
    const nlohmann::json ok = nlohmann::json{{"ok", true}};
    const Req rm_other = Req{req::Rm{"~/.config/other"}};
    const nlohmann::json other = co_await ask(h, rm_other);
    EXPECT_EQ(other, ok);
    const Req rm_link = Req{req::Rm{"~/to_data"}};
    const nlohmann::json linked = co_await ask(h, rm_link);
    EXPECT_EQ(linked, ok);
  });
  EXPECT_EQ(dispatch_read_text(data / "key.der"), "secret");
  EXPECT_FALSE(fs::exists(home_.path() / ".config" / "other"));
  EXPECT_FALSE(fs::exists(data / "authorized_keys"));
}

TEST_F(DispatchTest, SmallServicesAndRefusals) {
  std::vector<std::vector<vq::msg::MacAddress>> woken;
  bool fail = false;
  ctx_.serving.wake_sender =
      ([&](std::span<const vq::msg::MacAddress> macs) -> Result<std::vector<std::string>> {
        woken.emplace_back(macs.begin(), macs.end());
        if (fail)
          return vq::Error::io(vq::IoKind::other, "一个魔术包都没发出去（没有能发广播的网卡？）");
        return std::vector<std::string>{"10.0.0.255:9"};
      });
  const std::string host_name = device_name();
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000007");
    const std::vector<std::pair<Req, nlohmann::json>> cases = {
        {Req{req::Power{"press"}}, refusal("书房 是电脑，没接电源键（按电源键是 ESP32 版的功能）")},
        {Req{req::Wake{" AA-bb:CC-dd:ee:FF "}},
         {{"ok", true}, {"why", "书房 往局域网发了唤醒包（aa:bb:cc:dd:ee:ff）"}}},
        {Req{req::Wake{"aabbccddeeff"}},
         refusal(
             "不知道 aabbccddeeff 的网卡 MAC：写 MAC（像 aa:bb:cc:dd:ee:ff），或者那台得先跟 书房 "
             "在同一个局域网里开着过")},
        {Req{req::Term{"list", 0, 0, 0}},
         {{"ok", true}, {"why", R"({"keep":1800,"sessions":[]})"}}},
        {Req{req::Vpn{"10.1.0.2", "10.1.0.1", false}}, refusal("这个版本的 tolva 还没有vpn")},
        {Req{req::Link{}}, refusal(host_name + " 不是车云链路网关")},
        {Req{req::Meet{"r"}}, refusal(host_name + " 不是会议中继（tolva.json 的 meet_relay）")},
        {Req{req::Desktop{.display = "relay:r:m", .codecs = {}}},
         refusal(host_name + " 不是会议中继（tolva.json 的 meet_relay）")},
        {Req{req::Joy{}}, refusal(host_name + " 没配遥控（tolva.json 的 joy）")},
        {Req{req::Fs{"/"}}, refusal("这个版本的 tolva 还没有fs")},
        {Req{req::Serial{"LIST", "", 0}}, refusal("串口不认识 LIST（只有 list、open）")},
        {Req{req::Serial{"close", "COM3", 0}}, refusal("串口不认识 close（只有 list、open）")},
        {Req{req::Serial{"list", "", 0}},
         refusal("这个 Linux 版的 tolva 不转串口（没有串口服务）")},
        {Req{req::Serial{"open", "/dev/ttyUSB0", 115200}},
         refusal("这个 Linux 版的 tolva 不转串口（没有串口服务）")},
    };
    for (const auto& c : cases) {
      nlohmann::json got = co_await ask(h, c.first);
      EXPECT_EQ(got, c.second);
    }
    fail = true;
    const Req r22 = Req{req::Wake{"aa:bb:cc:dd:ee:ff"}};
    EXPECT_EQ(co_await ask(h, r22),
              refusal("发不了唤醒包：一个魔术包都没发出去（没有能发广播的网卡？）"));
    EXPECT_EQ(woken.size(), 2u);

    // spawn: a detached shell whose output lands in the log file named in the answer.
    const Req r23 = Req{req::Spawn{"echo spawned; echo oops >&2"}};
    nlohmann::json spawned = co_await ask(h, r23);
    CO_ASSERT(spawned["ok"] == true);
    auto answer = nlohmann::json::parse(spawned["why"].get<std::string>());
    EXPECT_GT(answer["pid"].get<std::uint32_t>(), 0u);
    const fs::path log = answer["log"].get<std::string>();
    EXPECT_TRUE(log.filename().string().starts_with("vqs-spawn-")) << log;
    std::string text;
    for (int i = 0; i < 200 && text != "spawned\noops\n"; ++i) {
      co_await sleep_for(std::chrono::milliseconds(10));
      text = dispatch_read_text(log);
    }
    EXPECT_EQ(text, "spawned\noops\n");
    struct stat st {};
    EXPECT_EQ(::lstat(log.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove(log);
  });
}

// The peer service clip on an in-memory clipboard: a file list with a missing path, with no
// paths, with a file of the data directory, with a number among them; an unknown op after the
// handle was taken; one "get".
TEST_F(DispatchTest, ClipboardFilesAndOps) {
  auto clip = vq::desktop::make_memory_clipboard();
  install_desk_clipboard(clip);
  ctx_.serving.services->clip = serve_clip;
  const fs::path real = home_.path() / "real.txt";
  std::ofstream(real) << "x";
  const fs::path data = home_.path() / ".config" / "tolva";
  fs::create_directories(data);
  std::ofstream(data / "key.der") << "secret";
  ctx_.storage.data_dir = vq::fs::SealedDir::open(data.string());
  run([&]() -> asio::awaitable<void> {
    Host h = co_await host("300000009");
    const std::string key = (data / "key.der").string();
    const std::string missing = (home_.path() / "gone.txt").string();
    const std::vector<std::pair<std::string, nlohmann::json>> cases = {
        {R"({"paths":[")" + real.string() + R"(",")" + missing + R"("]})",
         refusal("本机没有 " + missing)},
        {R"({"paths":[]})", refusal("没给文件")},
        {R"({"paths":[")" + real.string() + R"(","~/.config/tolva/key.der"]})",
         refusal(key + " 在本机 tolva 的数据目录里，对方碰不到")},
        {R"({"other":1})", refusal("没给文件")},
        {R"({"paths":[7,")" + real.string() + R"("]})", {{"ok", true}}},
    };
    const std::string set_files_op = "set_files";
    const nlohmann::json acked = {{"ok", true}};
    for (const auto& c : cases) {
      const Req r = Req{req::Clip{set_files_op, std::nullopt}};
      Stream s = co_await request(h, r);
      EXPECT_EQ(co_await reply(s), acked);
      must(co_await vq::msg::write_msg_body(s, c.first));
      EXPECT_EQ(co_await reply(s), c.second) << c.first;
    }
    EXPECT_EQ(clip->files, std::vector<std::string>{real.string()});
    const std::string paste_op = "paste";
    const Req unknown = Req{req::Clip{paste_op, std::nullopt}};
    const nlohmann::json not_known = refusal("剪贴板不认识 paste");
    EXPECT_EQ(co_await ask(h, unknown), not_known);
    const std::string given = "给你";
    clip->copy(vq::msg::ClipText{given});
    const std::string get_op = "get";
    const Req get = Req{req::Clip{get_op, std::nullopt}};
    Stream s = co_await request(h, get);
    EXPECT_EQ(co_await reply(s), acked);
    Result<vq::msg::ClipReceived> got = co_await vq::msg::read_clip(s, blocking());
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->content, vq::msg::ClipContent(vq::msg::ClipText{given}));

    // "sync" with `since`: the current content first only when the requester holds another.
    const std::string same_hash =
        vq::net::hex_string(vq::msg::clip_content_hash(vq::msg::ClipText{given}));
    const std::string other_hash(64, '0');
    const std::string sync_op = "sync";
    for (const std::string& since : {same_hash, other_hash}) {
      const Req sync = Req{req::Clip{sync_op, since}};
      Stream st = co_await request(h, sync);
      EXPECT_EQ(co_await reply(st), acked);
      Result<std::optional<vq::msg::ClipMsg>> first =
          co_await vq::msg::read_msg<vq::msg::ClipMsg>(st);
      CO_ASSERT(first && *first);
      if (since == same_hash) {
        const auto* opening = std::get_if<vq::msg::clip_msg::Empty>(&**first);
        EXPECT_TRUE(opening && opening->v);
      } else {
        const auto* text = std::get_if<vq::msg::clip_msg::Text>(&**first);
        EXPECT_TRUE(text && text->text == given && text->v);
      }
    }
  });
  install_desk_clipboard(nullptr);
}

TEST(PeerServiceRules, TunnelTargets) {
  struct Case {
    std::string_view entry, host;
    std::uint16_t port;
    bool match;
  };
  const Case cases[] = {
      {"127.0.0.1:5900", "127.0.0.1", 5900, true},
      {"127.0.0.1:5900", "127.0.0.1", 5901, false},
      {" [::1]:22 ", "::1", 22, true},
      {"[::1]:22", "[::1]", 22, true},
      {"LOCALHOST:22", "localhost", 22, true},
      {"host", "host", 0, false},
      {"host:", "host", 0, false},
      {"host:+", "host", 0, false},
      {"host:-", "host", 0, false},
      {"host:65536", "host", 0, false},
      {"host:2a", "host", 2, false},
      {"host:+22", "host", 22, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunnel_target_matches(c.entry, c.host, c.port), c.match) << c.entry << " " << c.host;
  }
  Config config;
  EXPECT_FALSE(link_tunnel_allowed(config, "123456789", "127.0.0.1", 5900));
  config.link = LinkConfig{};
  config.link->gateway = "123456789";
  config.link->tunnels = {"127.0.0.1:5900"};
  EXPECT_TRUE(link_tunnel_allowed(config, "123456789", "127.0.0.1", 5900));
  EXPECT_FALSE(link_tunnel_allowed(config, "123456789", "127.0.0.1", 5901));
  EXPECT_FALSE(link_tunnel_allowed(config, "987654321", "127.0.0.1", 5900));
}

TEST(PeerServiceRules, OfferedDirectories) {
  const std::vector<std::string> offers = {"screen", "dir:/srv/share/", "dir:/data"};
  struct Case {
    Req request;
    bool covered;
  };
  const Case cases[] = {
      {Req{req::Get{"/srv/share"}}, true},    {Req{req::List{"/srv/share/a/../b"}}, true},
      {Req{req::Get{"/data/x"}}, true},       {Req{req::Get{"/database"}}, false},
      {Req{req::Get{"/data/../etc"}}, false}, {Req{req::Put{"/data/x"}}, false},
      {Req{req::Rm{"/data/x"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(offered_dir_covers(c.request, offers), c.covered);
}

TEST(PeerServiceRules, WakeTargets) {
  const std::vector<std::string> remembered = {"11:22:33:44:55:66", "zz:22:33:44:55:66"};
  EXPECT_EQ(wake_macs(" AA-bb:CC-dd:ee:FF ", remembered).size(), 1u);
  for (std::string_view id :
       {"aabbccddeeff", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00", "a:bb:cc:dd:ee:ff"}) {
    auto macs = wake_macs(id, remembered);
    ASSERT_EQ(macs.size(), 1u) << id;
    EXPECT_EQ(vq::msg::format_mac(macs[0]), "11:22:33:44:55:66");
  }
  EXPECT_TRUE(wake_macs("123", {}).empty());
}

// What the log shows at info of a command a peer runs: the program, never its arguments or the
// environment it is given.
TEST(PeerServiceRules, CommandPrograms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mysql -u root -psecret", "mysql"},
      {"  /usr/bin/curl\t-H 'token: x'", "/usr/bin/curl"},
      {"TOKEN=abc PASS=x_1 deploy --now", "deploy"},
      {"a=b", ""},
      {"make;rm -rf x", "make"},
      {"tar|gzip", "tar"},
      {"x==y z", "z"},
      {"=x y", "=x"},
      {";", ";"},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& [cmd, program] : cases) EXPECT_EQ(command_program(cmd), program) << cmd;
}

}  // namespace
