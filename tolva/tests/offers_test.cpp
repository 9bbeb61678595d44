// Offers: the items, the table and its guards, what an offer admits, and both sides of `present`.
#include "tolva/peer/offers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolva/peer/fwd.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace {

using namespace tolva::test;
using namespace vq::aio::race_operators;
using tolva::OfferAdmit;
using vq::Result;
using vq::net::Stream;
namespace req = vq::msg::req;

TEST(OfferItems, OnlyTheThreeFormsInExactCase) {
  struct Case {
    std::string what;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"camera", true},   {"screen", true},        {"dir:~/share", true}, {"dir:/srv", true},
      {"dir: x ", true},  {"Camera", false},       {"SCREEN", false},     {"dir:", false},
      {"dir:   ", false}, {"dir:\u3000\t", false}, {"Dir:/x", false},     {"window", false},
      {"", false},        {" camera", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tolva::valid_offer_item(c.what), c.valid) << c.what;
}

TEST(OfferTable, PairStaysOfferedUntilTheLastGuardGoes) {
  tolva::OfferTable table;
  // Two offers of the same pair by one peer, each with its own guard. The pair has to stay until
  // both are gone.
  auto a = tolva::register_offer(table, "p1", "screen");
  auto b = tolva::register_offer(table, "p1", "screen");
  auto d = tolva::register_offer(table, "p1", "dir:~/x");
  EXPECT_TRUE(tolva::is_offered(table, "p1", "screen"));
  EXPECT_FALSE(tolva::is_offered(table, "p2", "screen"));
  // The list holds the bare paths, without "dir:", and leaves out the screen offer of the same
  // peer.
  EXPECT_EQ(tolva::offered_dirs(table, "p1"), std::vector<std::string>{"~/x"});
  EXPECT_TRUE(tolva::offered_dirs(table, "p2").empty());

  a.release();
  // If the second release counted again, it would use up b's share and the pair would vanish too
  // early.
  a.release();  // a guard counts once
  EXPECT_TRUE(tolva::is_offered(table, "p1", "screen"));
  // Moving hands the share over: the pair still stands after b is released and goes only with
  // moved.
  tolva::OfferGuard moved = std::move(b);
  b.release();  // the moved-from guard holds nothing
  EXPECT_TRUE(tolva::is_offered(table, "p1", "screen"));
  moved.release();
  EXPECT_FALSE(tolva::is_offered(table, "p1", "screen"));
  { tolva::OfferGuard gone = std::move(d); }
  // The guard in the block above was never released by hand; its destructor took the offer back.
  EXPECT_TRUE(tolva::offered_dirs(table, "p1").empty());
}

TEST(OfferAdmission, WhatEachItemLetsThrough) {
  tolva::OfferTable table;
  req::Desktop screen;
  req::Desktop camera;
  // The display decides which offer a desktop request falls under: "camera0" needs a camera offer,
  // the default display a screen offer.
  camera.display = "camera0";
  struct Case {
    std::string offered;
    vq::msg::Req request;
    OfferAdmit want;
  };
  // Paths are compared by whole components after "." and ".." are resolved. So "/srv/a/../a/x"
  // lies inside "/srv/a", while "~/share/../secret" leads out and "~/shared/a" only begins with
  // the same letters. A relative "share" is taken from the home directory. A dir offer admits
  // listing and getting, but not putting or removing, even inside the directory.
  const std::vector<Case> cases = {
      {"screen", screen, OfferAdmit::view_only},
      {"screen", req::Gui{}, OfferAdmit::no},
      {"screen", camera, OfferAdmit::no},
      {"camera", camera, OfferAdmit::view_only},
      {"camera", req::Audio{}, OfferAdmit::view_only},
      {"camera", screen, OfferAdmit::no},
      {"dir:~/share", req::List{"~/share"}, OfferAdmit::yes},
      {"dir:~/share", req::List{"~/share/"}, OfferAdmit::yes},
      {"dir:~/share", req::Get{"~/share/a/./b.txt"}, OfferAdmit::yes},
      {"dir:~/share/", req::Get{"~/share/a"}, OfferAdmit::yes},
      {"dir:share", req::Get{"~/share/a"}, OfferAdmit::yes},
      {"dir:~/share", req::Get{"~/share/../secret"}, OfferAdmit::no},
      {"dir:~/share", req::Get{"~/shared/a"}, OfferAdmit::no},
      {"dir:~/share", req::Get{"~"}, OfferAdmit::no},
      {"dir:~/share", req::Put{"~/share/a"}, OfferAdmit::no},
      {"dir:~/share", req::Rm{"~/share/a"}, OfferAdmit::no},
      {"dir:/srv/a", req::Get{"/srv/a/../a/x"}, OfferAdmit::yes},
      {"dir:/srv/a", req::Get{"/srv/ab"}, OfferAdmit::no},
  };
  for (const auto& c : cases) {
    // Asked before the offer is made, which also shows that the guard of the previous round has
    // taken its offer along.
    EXPECT_EQ(tolva::offer_admits(table, "peer", c.request), OfferAdmit::no) << c.offered;
    // Lives to the end of this round, so just one offer stands at a time.
    auto guard = tolva::register_offer(table, "peer", c.offered);
    // An offer holds only for the peer it was made to.
    EXPECT_EQ(tolva::offer_admits(table, "other", c.request), OfferAdmit::no) << c.offered;
    EXPECT_EQ(tolva::offer_admits(table, "peer", c.request), c.want)
        << c.offered << " " << vq::msg::service_name(c.request);
  }
}

// The control side against an opener that records what the peer was told.
class PresentTest : public LoopbackPair {
 protected:
  void TearDown() override {
    // The opener's closure uses this fixture's members, so it is cleared before the base class
    // tears the connections down.
    opener_.set({});
    LoopbackPair::TearDown();
  }
  void set_opener(std::string refusal) {
    opener_.set(
        [this, refusal](std::string peer, vq::msg::Req r) -> asio::awaitable<Result<Stream>> {
          // std::get throws for other kinds of request, so an opener asked for anything but a
          // Present fails the test.
          const auto& p = std::get<req::Present>(r);
          told_.push_back(peer + " " + p.what + (p.on ? " on" : " off"));
          // While the peer is told, the offer already stands.
          offered_while_told_.push_back(tolva::is_offered(offers_, peer, p.what));
          // The refusal comes after both records are written, so a refused offer still counts as
          // told.
          if (!refusal.empty()) co_return vq::Error::msg(refusal);
          // An empty stream is enough, as the tests look only at whether the opener succeeded.
          co_return Stream();
        });
  }
  tolva::OfferTable offers_;
  tolva::PeerOpenerSlot opener_;
  std::vector<std::string> told_;
  // Runs in step with told_: entry i says whether the pair was in the table when message i went to
  // the peer.
  std::vector<bool> offered_while_told_;
};

TEST_F(PresentTest, OfferStandsWhileTheClientHoldsTheConnection) {
  set_opener("");
  run([&]() -> asio::awaitable<void> {
    auto ex = io_.get_executor();
    auto [client, server] = tolva::make_duplex(ex, ex);
    tolva::ipc::Present request{"B", "screen"};
    // Kept in a named variable, as is `use`, because the coroutine reads its captures from the
    // lambda object, which has to outlive the co_await below.
    auto serve = [&]() -> asio::awaitable<Result<void>> {
      co_return co_await tolva::serve_present(offers_, opener_.get(), server, request);
    };
    auto use = [&]() -> asio::awaitable<void> {
      auto resp = must(co_await vq::msg::read_msg<vq::msg::Resp>(client));
      CO_ASSERT(resp.has_value());
      EXPECT_TRUE(resp->ok);
      EXPECT_TRUE(tolva::is_offered(offers_, "B", "screen"));
      // Dropping this end is the only sign the server gets that the offer is over; without it
      // serve_present would go on holding the offer.
      client = tolva::CtlStream();  // the client goes
    };
    // Runs both sides at once and waits for both. One after the other would not work: the server
    // waits for the client to go, and the client waits for the server's reply.
    Result<void> served = co_await (serve() && use());
    EXPECT_TRUE(served);
    EXPECT_FALSE(tolva::is_offered(offers_, "B", "screen"));
    EXPECT_EQ(told_, (std::vector<std::string>{"B screen on", "B screen off"}));
    // The pair is in the table before the peer hears "on" and already out of it when the peer
    // hears "off".
    EXPECT_EQ(offered_while_told_, (std::vector<bool>{true, false}));
  });
}

TEST_F(PresentTest, RefusedOrInvalidOffersLeaveNothing) {
  set_opener("B 没开界面，看不到");
  run([&]() -> asio::awaitable<void> {
    auto ex = io_.get_executor();
    struct Case {
      std::string what;
      std::string why;
      std::size_t told;
    };
    // A refusal by the peer shows up as one attempt, with no "off" after it. An item that is not
    // valid is turned down before the opener is called, hence 0.
    const std::vector<Case> cases = {
        {"camera", "B 没开界面，看不到", 1},
        {"dir:  ", "不认得 dir:  （camera / screen / dir:路径）", 0},
        {"Screen", "不认得 Screen（camera / screen / dir:路径）", 0},
    };
    for (const auto& c : cases) {
      // The fixture keeps the list across rounds, so it is emptied to count this case alone.
      told_.clear();
      auto [client, server] = tolva::make_duplex(ex, ex);
      tolva::ipc::Present request{"B", c.what};
      // Nothing reads at the same time here: a refused offer returns without waiting for the
      // client, and the reply is read afterwards. The refusal is in the reply only, so the call
      // itself succeeds.
      must(co_await tolva::serve_present(offers_, opener_.get(), server, request));
      auto resp = must(co_await vq::msg::read_msg<vq::msg::Resp>(client));
      CO_ASSERT(resp.has_value());
      EXPECT_FALSE(resp->ok);
      EXPECT_EQ(resp->why.value_or(""), c.why);
      EXPECT_EQ(told_.size(), c.told) << c.what;
      EXPECT_FALSE(tolva::is_offered(offers_, "B", c.what));
    }
  });
}

TEST_F(PresentTest, PeerSideRefusesAnOfferNobodyWouldSee) {
  run([&]() -> asio::awaitable<void> {
    Conns c = co_await connect();
    struct Case {
      req::Present present;
      bool ok;
      std::string why;
    };
    // With no interface to show it, an "on" is refused, but an "off" is accepted, as there is
    // nothing left to withdraw. The item is checked in both directions, so an empty "dir:" fails
    // even when it is switched off.
    const std::vector<Case> cases = {
        {{"screen", true}, false, "box 没开界面，看不到"},
        {{"screen", false}, true, ""},
        {{"dir:", false}, false, "不认得 dir:（camera / screen / dir:路径）"},
    };
    for (const auto& k : cases) {
      Stream out = must(co_await c.out.open_bi());
      // The content does not matter: something has to be sent before the other end can accept the
      // stream, and it is read off again below.
      must(co_await vq::msg::write_msg(out, nlohmann::json("x")));
      out.finish();
      Stream in = must(co_await c.in.accept_bi());
      must(co_await vq::msg::read_msg<nlohmann::json>(in));
      // The null first argument stands for the side without an interface. "box" is the name that
      // the refusal text uses.
      must(co_await tolva::serve_present_request(nullptr, in, "A-id", "A", k.present, "box"));
      auto resp = must(co_await vq::msg::read_msg<vq::msg::Resp>(out));
      CO_ASSERT(resp.has_value());
      EXPECT_EQ(resp->ok, k.ok) << k.present.what;
      EXPECT_EQ(resp->why.value_or(""), k.why);
      EXPECT_FALSE(must(co_await vq::msg::read_msg<vq::msg::Resp>(out))) << "the stream ends";
    }
  });
}

}  // namespace
