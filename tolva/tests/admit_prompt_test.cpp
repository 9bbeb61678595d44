// Admission with approval prompts and policy changes on real connections over loopback QUIC:
// the host's handle of each connection is admitted against the host's own state.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_accept.hpp"
#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_exchange.hpp"
#include "tolva/auth/auth_prove.hpp"
#include "tolva/auth/event_bus.hpp"
#include "tolva/auth/service_key.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolva;
using namespace tolva::test;
using vq::net::PeerConn;

constexpr std::string_view kPromptPassword = "correct horse";

PwHash password_hash() {
  const Bytes salt(16, 0x5a);
  const Key32 key = derive_password_key(kPromptPassword, salt, kPasswordIters);
  return PwHash{HexBytes{salt}, kPasswordIters, HexBytes{Bytes(key.begin(), key.end())}};
}

AuthPolicy prompt_policy_of(bool password, bool otp, bool click) {
  AuthPolicy p;
  p.name = "书房";
  if (password) p.password = password_hash();
  p.accept_otp = otp;
  p.accept_click = click;
  return p;
}

std::string why_of(const AdmissionOutcome& o) {
  if (std::holds_alternative<Admitted>(o)) return "admitted";
  if (const auto* r = std::get_if<AdmitRefused>(&o)) return r->why + " / " + r->auth.value_or("-");
  return "not ready";
}

class AdmitPromptTest : public LoopbackPair {
 protected:
  struct Link {
    std::shared_ptr<PeerConn> at_client;
    std::shared_ptr<PeerConn> at_host;
  };

  void SetUp() override {
    host_ = make_peer();
    client_ = make_peer();
    state_ = make_auth_state(dir_.path(), tolva::Config{});
    state_->now = [this] { return now_; };
    client_state_ = make_auth_state(client_dir_.path(), tolva::Config{});
  }

  // A new connection; the host serves `auth` streams on it.
  asio::awaitable<Link> link() { co_return co_await link_from(client_); }

  asio::awaitable<Link> link_from(Peer& from) {
    Conns c = co_await connect(from, host_);
    Link l;
    l.at_client = std::make_shared<PeerConn>(vq::msg::PeerInfo{"100000001", "书房", host_.fp, {}},
                                             std::nullopt, c.out, 0, true);
    l.at_host = std::make_shared<PeerConn>(vq::msg::PeerInfo{"200000002", "笔记本", from.fp, {}},
                                           std::string("200000002"), c.in, 0, false);
    asio::co_spawn(co_await asio::this_coro::executor, serve_auth(state_, l.at_host),
                   asio::detached);
    co_return l;
  }

  static asio::awaitable<void> serve_auth(std::shared_ptr<AuthState> state,
                                          std::shared_ptr<PeerConn> peer) {
    for (;;) {
      vq::Result<vq::net::Stream> s = co_await peer->main().accept_bi();
      if (!s) co_return;
      auto req = co_await vq::msg::read_msg<vq::msg::Req>(*s);
      if (!req || !*req) continue;
      static_cast<void>(co_await authenticate_incoming(state, *s, peer));
    }
  }

  // The events the subscriber holds now.
  static asio::awaitable<std::vector<nlohmann::json>> drain(EventSubscriber& sub) {
    using namespace vq::aio::race_operators;
    std::vector<nlohmann::json> out;
    for (;;) {
      auto got = co_await (sub.next() || sleep_for(std::chrono::milliseconds(100)));
      if (got.index() == 1 || !std::get<0>(got)) co_return out;
      out.push_back(*std::get<0>(got));
    }
  }

  asio::awaitable<AdmissionOutcome> admit(const Link& l, vq::msg::Req req) {
    co_return co_await admit_peer(state_, l.at_host, req);
  }

  Peer host_;
  Peer client_;
  vq::test::TempDir dir_;
  vq::test::TempDir client_dir_;
  std::shared_ptr<AuthState> state_;
  std::shared_ptr<AuthState> client_state_;
  AuthClock::time_point now_ = AuthClock::now();
  const vq::msg::Req list_ = vq::msg::Req{vq::msg::req::List{"~"}};
};

TEST_F(AdmitPromptTest, ApprovalOnlyAsksOncePerConnectionAndAnswersSettleIt) {
  set_auth_policy(*state_, prompt_policy_of(false, false, true));
  run([&]() -> asio::awaitable<void> {
    Link l = co_await link();
    EXPECT_EQ(why_of(co_await admit(l, list_)),
              "书房 设成了每次问我，但没开界面，没人能答应 / denied");
    EXPECT_TRUE(pending_asks(*state_).empty());

    auto sub = state_->events->subscribe(co_await asio::this_coro::executor);
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::optional<AdmissionOutcome>> results(2);
    for (auto& slot : results) {
      asio::co_spawn(
          ex, [&, l]() -> asio::awaitable<void> { slot = co_await admit(l, list_); },
          asio::detached);
    }
    std::vector<nlohmann::json> events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    const nlohmann::json& ask = events[0];
    EXPECT_EQ(ask["ev"], "ask");
    EXPECT_EQ(ask["svc"], "file");
    EXPECT_EQ(ask["label"], "文件");
    EXPECT_EQ(ask["secs"], 30);
    EXPECT_EQ(ask["claimed"], "200000002");
    EXPECT_EQ(ask["peer"], "200000002");
    const std::uint64_t id = ask["id"];

    now_ += std::chrono::milliseconds(12500);
    std::vector<nlohmann::json> pending = pending_asks(*state_);
    CO_ASSERT(pending.size() == 1u);
    EXPECT_EQ(pending[0]["secs"], 17);
    EXPECT_EQ(pending[0]["id"], id);

    EXPECT_TRUE(answer_ask(state_, id, true, "answer"));
    EXPECT_FALSE(answer_ask(state_, id, true, "answer"));
    events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    EXPECT_EQ(events[0],
              (nlohmann::json{{"ev", "ask_done"}, {"id", id}, {"allow", true}, {"how", "answer"}}));
    for (auto& r : results) {
      CO_ASSERT(r.has_value());
      EXPECT_EQ(why_of(*r), "admitted");
    }
    EXPECT_EQ(conn_admit_bits(*state_, l.at_host->main()), kAdmitClick);
    EXPECT_TRUE(pending_asks(*state_).empty());
    // Admitted by the click now: no second prompt.
    EXPECT_EQ(why_of(co_await admit(l, list_)), "admitted");
    EXPECT_TRUE((co_await drain(*sub)).empty());

    // The same peer on another connection gets its own prompt.
    Link other = co_await link();
    std::optional<AdmissionOutcome> refused;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { refused = co_await admit(other, list_); },
        asio::detached);
    events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    const std::uint64_t second = events[0]["id"];
    EXPECT_NE(second, id);
    EXPECT_TRUE(answer_ask(state_, second, false, "answer"));
    co_await drain(*sub);
    CO_ASSERT(refused.has_value());
    EXPECT_EQ(why_of(*refused), "书房 没答应 / denied");
    // Refused within 10 s: no new prompt.
    now_ += std::chrono::milliseconds(9900);
    EXPECT_EQ(why_of(co_await admit(other, list_)), "书房 刚拒绝过，稍后再试 / denied");
    EXPECT_TRUE((co_await drain(*sub)).empty());
    now_ += std::chrono::milliseconds(100);
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { refused = co_await admit(other, list_); },
        asio::detached);
    events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    EXPECT_EQ(events[0]["ev"], "ask");

    // The connection closes: the prompt ends as a time-out.
    other.at_client->main().close(0, "bye");
    events = co_await drain(*sub);
    for (int i = 0; i < 20 && events.empty(); ++i) events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    EXPECT_EQ(events[0]["ev"], "ask_done");
    EXPECT_EQ(events[0]["allow"], false);
    EXPECT_EQ(events[0]["how"], "timeout");
    EXPECT_EQ(why_of(*refused), "书房 没答应 / denied");
  });
}

// One Allow admits what its prompt named: another service on the same connection asks again,
// whether it comes after the answer or waits on the first prompt.
TEST_F(AdmitPromptTest, AnAllowAdmitsOnlyTheServiceItsPromptNamed) {
  const vq::msg::Req desktop{vq::msg::req::Desktop{}};
  const vq::msg::Req get{vq::msg::req::Get{"~/a"}};
  run([&]() -> asio::awaitable<void> {
    for (const bool otp : {false, true}) {
      SCOPED_TRACE(otp ? "password or ask" : "approval only");
      set_auth_policy(*state_, prompt_policy_of(false, otp, true));
      auto sub = state_->events->subscribe(co_await asio::this_coro::executor);
      auto ex = co_await asio::this_coro::executor;
      // Asks, and answers the one prompt it raises; the request's outcome, once it has one.
      auto ask_and_answer = [&](const Link& l, const vq::msg::Req& req, std::string_view svc,
                                bool allow) -> asio::awaitable<std::string> {
        auto out = std::make_shared<std::optional<AdmissionOutcome>>();
        asio::co_spawn(
            ex, [&, l, req, out]() -> asio::awaitable<void> { *out = co_await admit(l, req); },
            asio::detached);
        std::vector<nlohmann::json> events = co_await drain(*sub);
        EXPECT_EQ(events.size(), 1u);
        if (events.size() != 1u) co_return "no single prompt";
        EXPECT_EQ(events[0]["svc"], svc);
        EXPECT_TRUE(answer_ask(state_, events[0]["id"], allow, "answer"));
        co_await drain(*sub);
        co_return out->has_value() ? why_of(**out) : "waiting";
      };
      // Named first: GCC 12 destroys a temporary of a co_await's full expression twice.
      const std::string refused_or_waited =
          otp ? "书房 要密码，或者等那边点「允许」 / password_or_ask" : "admitted";
      const std::string desktop_refused = otp ? refused_or_waited : "书房 没答应 / denied";
      Link l = co_await link();
      std::string got = co_await ask_and_answer(l, list_, "file", true);
      EXPECT_EQ(got, refused_or_waited);
      got = why_of(co_await admit(l, get));
      EXPECT_EQ(got, "admitted");
      // The desktop was not named: it asks, and its refusal takes nothing that was allowed.
      got = co_await ask_and_answer(l, desktop, "desktop", false);
      EXPECT_EQ(got, desktop_refused);
      got = why_of(co_await admit(l, list_));
      EXPECT_EQ(got, "admitted");
      EXPECT_TRUE((co_await drain(*sub)).empty());
      now_ += kRefusalMemory;
      got = co_await ask_and_answer(l, desktop, "desktop", true);
      EXPECT_EQ(got, refused_or_waited);
      got = why_of(co_await admit(l, desktop));
      EXPECT_EQ(got, "admitted");
      EXPECT_EQ(conn_admit_bits(*state_, l.at_host->main()), kAdmitClick);
      EXPECT_EQ(conn_admit_bits_for(*state_, l.at_host->main(), click_grant("shell", "")), 0);

      if (otp) continue;
      // Two services at once on a new connection: one prompt at a time, each naming its own.
      Link both = co_await link();
      std::optional<AdmissionOutcome> files;
      std::optional<AdmissionOutcome> screen;
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { files = co_await admit(both, list_); },
          asio::detached);
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { screen = co_await admit(both, desktop); },
          asio::detached);
      std::vector<nlohmann::json> events = co_await drain(*sub);
      CO_ASSERT(events.size() == 1u);
      EXPECT_EQ(events[0]["svc"], "file");
      EXPECT_TRUE(answer_ask(state_, events[0]["id"], true, "answer"));
      events = co_await drain(*sub);
      CO_ASSERT(events.size() == 2u);
      EXPECT_EQ(events[0]["ev"], "ask_done");
      EXPECT_EQ(events[1]["ev"], "ask");
      EXPECT_EQ(events[1]["svc"], "desktop");
      EXPECT_EQ(events[1]["label"], "远程桌面");
      CO_ASSERT(files.has_value());
      EXPECT_EQ(why_of(*files), "admitted");
      EXPECT_FALSE(screen.has_value());
      EXPECT_TRUE(answer_ask(state_, events[1]["id"], false, "answer"));
      co_await drain(*sub);
      CO_ASSERT(screen.has_value());
      EXPECT_EQ(why_of(*screen), "书房 没答应 / denied");
      now_ += kRefusalMemory;
    }
  });
}

// Of the connections of one certificate that wait on its prompt, only the one that raised it
// holds room as this device's work: newcomers that finish their handshakes push out the others.
TEST_F(AdmitPromptTest, OnlyTheConnectionThatRaisedThePromptHoldsRoom) {
  set_auth_policy(*state_, prompt_policy_of(false, false, true));
  vq::net::UnadmittedConns table(vq::net::AdmissionCaps{4, 8, 3});
  run([&]() -> asio::awaitable<void> {
    auto sub = state_->events->subscribe(co_await asio::this_coro::executor);
    auto ex = co_await asio::this_coro::executor;
    std::vector<Link> links;
    for (int i = 0; i < 3; ++i) {
      links.push_back(co_await link());
      const vq::net::Connection& c = links.back().at_host->main();
      table.enter(c.id(), c.remote_address(), true);
      table.note_cert(c.id(), client_.fp, c);
    }
    std::vector<std::optional<AdmissionOutcome>> results(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            results[i] = co_await admit_peer(state_, links[i].at_host, list_, &table);
          },
          asio::detached);
      // The first raises the prompt; the others find it and wait on it.
      std::vector<nlohmann::json> events = co_await drain(*sub);
      CO_ASSERT(events.size() == (i == 0 ? 1u : 0u));
    }
    std::vector<std::uint64_t> evicted;
    for (std::uint64_t n = 1; n <= 3; ++n) {
      const vq::net::udp::endpoint from(asio::ip::make_address("10.0.0." + std::to_string(n)),
                                        1000);
      EXPECT_EQ(table.enter(1000 + n, from, true).check, vq::net::AdmissionCheck::ok);
      const vq::net::AdmissionEntry done =
          table.note_cert(1000 + n, "newcomer" + std::to_string(n), vq::net::Connection{});
      if (done.evicted) evicted.push_back(done.evicted_id);
    }
    const std::vector<std::uint64_t> waiters = {links[1].at_host->main().id(),
                                                links[2].at_host->main().id(), 1001};
    EXPECT_EQ(evicted, waiters);
    const std::vector<nlohmann::json> pending = pending_asks(*state_);
    CO_ASSERT(pending.size() == 1u);
    EXPECT_TRUE(answer_ask(state_, pending[0]["id"], true, "answer"));
    co_await drain(*sub);
    for (const auto& r : results) {
      CO_ASSERT(r.has_value());
      EXPECT_EQ(why_of(*r), "admitted");
    }
  });
}

TEST_F(AdmitPromptTest, OneCertificateHoldsOnePromptAndItsRefusalOutlivesItsConnections) {
  set_auth_policy(*state_, prompt_policy_of(false, false, true));
  std::vector<Peer> strangers;
  for (std::size_t i = 0; i < kMaxPendingPrompts + 2; ++i) strangers.push_back(make_peer());
  run([&]() -> asio::awaitable<void> {
    auto sub = state_->events->subscribe(co_await asio::this_coro::executor);
    auto ex = co_await asio::this_coro::executor;
    // Twenty connections of one certificate, each asking at once.
    std::vector<Link> links;
    for (int i = 0; i < 20; ++i) links.push_back(co_await link());
    std::vector<std::optional<AdmissionOutcome>> results(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      asio::co_spawn(
          ex, [&, i]() -> asio::awaitable<void> { results[i] = co_await admit(links[i], list_); },
          asio::detached);
    }
    std::vector<nlohmann::json> events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    const std::uint64_t id = events[0]["id"];
    EXPECT_TRUE(answer_ask(state_, id, false, "answer"));
    co_await drain(*sub);
    for (const auto& r : results) {
      CO_ASSERT(r.has_value());
      EXPECT_EQ(why_of(*r), "书房 没答应 / denied");
    }

    // A new connection of the refused certificate is still refused, without a prompt.
    Link again = co_await link();
    EXPECT_EQ(why_of(co_await admit(again, list_)), "书房 刚拒绝过，稍后再试 / denied");
    EXPECT_TRUE((co_await drain(*sub)).empty());
    now_ += kRefusalMemory;

    // Fresh certificates: no more than the cap wait at once; the rest are refused at once.
    std::vector<std::optional<AdmissionOutcome>> waiting(strangers.size());
    for (std::size_t i = 0; i < strangers.size(); ++i) {
      Link l = co_await link_from(strangers[i]);
      asio::co_spawn(
          ex, [&, i, l]() -> asio::awaitable<void> { waiting[i] = co_await admit(l, list_); },
          asio::detached);
    }
    events = co_await drain(*sub);
    EXPECT_EQ(events.size(), kMaxPendingPrompts);
    EXPECT_EQ(pending_asks(*state_).size(), kMaxPendingPrompts);
    std::size_t refused_at_once = 0;
    for (const auto& w : waiting) {
      if (w) {
        EXPECT_EQ(why_of(*w), "书房 没答应 / denied");
        ++refused_at_once;
      }
    }
    EXPECT_EQ(refused_at_once, strangers.size() - kMaxPendingPrompts);
    // An answer makes room again.
    EXPECT_TRUE(answer_ask(state_, events[0]["id"], true, "answer"));
    co_await drain(*sub);
    Link later = co_await link();
    std::optional<AdmissionOutcome> last;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { last = co_await admit(later, list_); },
        asio::detached);
    events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    EXPECT_EQ(events[0]["ev"], "ask");
    for (const nlohmann::json& ask : pending_asks(*state_)) {
      answer_ask(state_, ask["id"], false, "answer");
    }
    co_await drain(*sub);
  });
}

TEST_F(AdmitPromptTest, PasswordOrAskPromptsInBackgroundAndAProofSettlesIt) {
  set_auth_policy(*state_, prompt_policy_of(true, false, true));
  run([&]() -> asio::awaitable<void> {
    auto sub = state_->events->subscribe(co_await asio::this_coro::executor);
    Link l = co_await link();
    EXPECT_EQ(why_of(co_await admit(l, list_)),
              "书房 要密码，或者等那边点「允许」 / password_or_ask");
    std::vector<nlohmann::json> events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    const std::uint64_t id = events[0]["id"];
    // A second refused request while the prompt waits makes no second prompt.
    EXPECT_EQ(why_of(co_await admit(l, list_)),
              "书房 要密码，或者等那边点「允许」 / password_or_ask");
    EXPECT_TRUE((co_await drain(*sub)).empty());

    vq::Result<void> proved = co_await prove_password(client_state_, client_.fp, l.at_client,
                                                      std::string(kPromptPassword));
    CO_ASSERT(proved.has_value());
    events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    EXPECT_EQ(
        events[0],
        (nlohmann::json{{"ev", "ask_done"}, {"id", id}, {"allow", true}, {"how", "password"}}));
    EXPECT_EQ(conn_admit_bits(*state_, l.at_host->main()), kAdmitPassword);
    const vq::msg::Req spawn{vq::msg::req::Spawn{"true"}};
    EXPECT_EQ(why_of(co_await admit(l, spawn)), "admitted");

    // Without approval the password is the only way.
    set_auth_policy(*state_, prompt_policy_of(true, false, false));
    Link other = co_await link();
    EXPECT_EQ(why_of(co_await admit(other, list_)), "书房 要密码 / password");
    const vq::msg::Req auth{vq::msg::req::Auth{}};
    EXPECT_EQ(why_of(co_await admit(other, auth)), "admitted");
    set_auth_policy(*state_, prompt_policy_of(false, false, false));
    EXPECT_EQ(why_of(co_await admit(other, list_)),
              "书房 只让拿着它的密钥的设备连（固定密码、临时密码、连接时允许都没开） / -");
  });
}

TEST_F(AdmitPromptTest, PolicyChangeClosesConnectionsThatLostTheirWayIn) {
  set_auth_policy(*state_, prompt_policy_of(true, false, true));
  run([&]() -> asio::awaitable<void> {
    Link clicked = co_await link();
    Link both = co_await link();
    Link by_password = co_await link();
    record_admission(state_, clicked.at_host->main(), kAdmitClick, "200000002");
    record_admission(state_, both.at_host->main(), kAdmitClick | kAdmitPassword, "200000002");
    record_admission(state_, by_password.at_host->main(), kAdmitPassword, "200000002");

    // Saving the same policy again changes nothing.
    apply_policy_change(state_, prompt_policy_of(true, false, true));
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(clicked.at_client->main().close_reason());

    apply_policy_change(state_, prompt_policy_of(true, false, false));
    vq::net::CloseInfo info = co_await clicked.at_client->main().closed();
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, kReasonWaysChanged);
    EXPECT_FALSE(both.at_client->main().close_reason());
    EXPECT_EQ(conn_admit_bits(*state_, both.at_host->main()), kAdmitPassword);

    // A feature switched off: connections without password or key go; the others stay.
    Link clicked_again = co_await link();
    record_admission(state_, clicked_again.at_host->main(), kAdmitClick, "200000002");
    AuthPolicy file_off = prompt_policy_of(true, false, false);
    file_off.features["file"] = false;
    apply_policy_change(state_, file_off);
    info = co_await clicked_again.at_client->main().closed();
    EXPECT_EQ(info.reason, kReasonFeatureOff);
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(by_password.at_client->main().close_reason());
    EXPECT_FALSE(auth_policy(*state_).features.empty());
  });
}

TEST_F(AdmitPromptTest, AKeysOnlyRefusalIsPublishedOnlyToFollowers) {
  set_auth_policy(*state_, prompt_policy_of(false, false, false));
  run([&]() -> asio::awaitable<void> {
    Link l = co_await link();
    const std::string refused =
        "书房 只让拿着它的密钥的设备连（固定密码、临时密码、连接时允许都没开） / -";
    EXPECT_EQ(why_of(co_await admit(l, list_)), refused);
    auto sub = state_->events->subscribe(co_await asio::this_coro::executor);
    EXPECT_TRUE((co_await drain(*sub)).empty()) << "nothing held for a later follower";
    const vq::msg::Req desktop{vq::msg::req::Desktop{}};
    EXPECT_EQ(why_of(co_await admit(l, desktop)), refused);
    const std::vector<nlohmann::json> events = co_await drain(*sub);
    CO_ASSERT(events.size() == 1u);
    EXPECT_EQ(events[0], (nlohmann::json{{"ev", "refused"},
                                         {"peer", "200000002"},
                                         {"name", "笔记本"},
                                         {"svc", std::string(service_key(desktop))},
                                         {"label", prompt_label(service_key(desktop), "screen")}}));
  });
}

}  // namespace
