// Tests of the test relay's forwarding rules, its tokens and its STUN answers.
#include "testsupport/relay_rules.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vq::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kNowUnix = 1'800'000'000;
const TokenKey kKey = [] {
  TokenKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

RelayPeer udp_peer(std::string ip, std::uint16_t port) {
  return RelayPeer{udp::endpoint(boost::asio::ip::make_address(ip), port)};
}

std::vector<std::uint8_t> header(std::uint8_t type, std::uint8_t role, std::uint32_t session) {
  return {type,
          role,
          0,
          0,
          static_cast<std::uint8_t>(session >> 24),
          static_cast<std::uint8_t>(session >> 16),
          static_cast<std::uint8_t>(session >> 8),
          static_cast<std::uint8_t>(session)};
}

std::vector<std::uint8_t> registration(std::uint8_t role, std::uint32_t session,
                                       std::uint64_t expiry = kNowUnix + 60) {
  std::vector<std::uint8_t> msg = header(2, role, session);
  auto token = make_token(kKey, session, expiry);
  msg.insert(msg.end(), token.begin(), token.end());
  return msg;
}

std::vector<std::uint8_t> data(std::uint32_t session, std::uint8_t fill = 0xaa) {
  std::vector<std::uint8_t> msg = header(1, 0, session);
  msg.insert(msg.end(), 20, fill);
  return msg;
}

class RelayRulesTest : public ::testing::Test {
 protected:
  std::vector<RelayOut> feed(const std::vector<std::uint8_t>& msg, const RelayPeer& from,
                             Clock::duration at = 0s) {
    return rules_.handle(msg, from, t0_ + at, kNowUnix);
  }

  RelayRules rules_{kKey};
  Clock::time_point t0_ = Clock::now();
  RelayPeer a1_ = udp_peer("10.0.0.1", 1000);
  RelayPeer a2_ = udp_peer("10.0.0.1", 1001);
  RelayPeer b1_ = udp_peer("10.0.0.2", 2000);
  RelayPeer b2_ = udp_peer("10.0.0.2", 2001);
  RelayPeer link_ = RelayPeer{std::uint64_t{5}};
};

TEST_F(RelayRulesTest, RegistrationRepliesAndWakesTheOtherSide) {
  // The first side alone: reachable flag 0.
  EXPECT_EQ(feed(registration(0, 7), a1_),
            (std::vector<RelayOut>{{a1_, relay_reply(0, false, 7)}}));
  // The responder arrives: replies to it and to the waiting initiator, both with flag 1.
  EXPECT_EQ(
      feed(registration(1, 7), b1_, 1s),
      (std::vector<RelayOut>{{b1_, relay_reply(1, true, 7)}, {a1_, relay_reply(0, true, 7)}}));
  // Repeated while both are live: only the registering address hears back.
  EXPECT_EQ(feed(registration(1, 7), b1_, 2s),
            (std::vector<RelayOut>{{b1_, relay_reply(1, true, 7)}}));
  // A side whose addresses all went stale counts as new again: the other side is told once more.
  feed(registration(1, 7), b1_, 30s);
  EXPECT_EQ(
      feed(registration(0, 7), a1_, 50s),
      (std::vector<RelayOut>{{a1_, relay_reply(0, true, 7)}, {b1_, relay_reply(1, true, 7)}}));
  // Both sides stale: nobody to wake.
  EXPECT_EQ(feed(registration(1, 7), b1_, 120s),
            (std::vector<RelayOut>{{b1_, relay_reply(1, false, 7)}}));
}

TEST_F(RelayRulesTest, IgnoredMessages) {
  ASSERT_EQ(feed(registration(0, 7), a1_).size(), 1u);
  std::vector<std::uint8_t> bad_mac = registration(1, 7);
  bad_mac.back() ^= 1;
  std::vector<std::uint8_t> short_reg = registration(1, 7);
  short_reg.pop_back();
  std::vector<std::uint8_t> long_reg = registration(1, 7);
  long_reg.push_back(0);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> msg;
  };
  const Case cases[] = {
      {"reply type", header(3, 1, 7)},
      {"unknown type",
       [] {
         std::vector<std::uint8_t> m = registration(1, 7);
         m[0] = 4;
         return m;
       }()},
      {"data of 8 bytes", header(1, 0, 7)},
      {"registration of 31 bytes", short_reg},
      {"registration of 33 bytes", long_reg},
      {"role 2", registration(2, 7)},
      {"expired token", registration(1, 7, kNowUnix)},
      {"token of another session",
       [] {
         std::vector<std::uint8_t> m = registration(1, 8);
         m[7] = 7;
         return m;
       }()},
      {"altered MAC", bad_mac},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(feed(c.msg, b1_, 1s).empty()) << c.what;
  }
  // None of them registered b1: its data goes nowhere and a1 still stands alone.
  EXPECT_TRUE(feed(data(7), b1_, 2s).empty());
  EXPECT_EQ(feed(registration(0, 7), a1_, 3s),
            (std::vector<RelayOut>{{a1_, relay_reply(0, false, 7)}}));
}

TEST_F(RelayRulesTest, DataGoesToTheOtherSideUnchanged) {
  feed(registration(0, 9), a1_);
  feed(registration(1, 9), b1_);
  const std::vector<std::uint8_t> msg = data(9);
  EXPECT_EQ(feed(msg, a1_, 1s), (std::vector<RelayOut>{{b1_, msg}}));
  EXPECT_EQ(feed(msg, b1_, 2s), (std::vector<RelayOut>{{a1_, msg}}));
  // Another session's number or an unregistered sender: dropped.
  EXPECT_TRUE(feed(data(10), a1_, 3s).empty());
  EXPECT_TRUE(feed(msg, a2_, 3s).empty());
}

TEST_F(RelayRulesTest, StaleSenderMustRegisterAgain) {
  feed(registration(0, 9), a1_);
  feed(registration(1, 9), b1_);
  EXPECT_TRUE(feed(data(9), a1_, 50s).empty());
  feed(registration(1, 9), b1_, 50s);
  feed(registration(0, 9), a1_, 51s);
  EXPECT_EQ(feed(data(9), a1_, 52s).size(), 1u);
  // Data keeps the sender live: 79 s after its registration, 40 s after its last data.
  feed(registration(1, 9), b1_, 89s);
  EXPECT_EQ(feed(data(9), a1_, 90s).size(), 1u);
  feed(registration(1, 9), b1_, 129s);
  EXPECT_EQ(feed(data(9), a1_, 130s).size(), 1u);
}

TEST_F(RelayRulesTest, ChoiceAmongTheOtherSidesAddresses) {
  struct Case {
    const char* what;
    std::vector<std::pair<RelayPeer, int>> registrations;  // peer, second of registration
    std::vector<std::pair<RelayPeer, int>> b_data;         // data sent by side 1
    int at;
    RelayPeer expected;
  };
  const RelayPeer b1 = b1_, b2 = b2_, link = link_;
  const Case cases[] = {
      {"most recently seen", {{b1, 0}, {b2, 1}}, {}, 2, b2},
      {"UDP before a relay link", {{b1, 0}, {link, 1}}, {}, 2, b1},
      {"most recent data sender", {{b1, 0}, {b2, 1}}, {{b1, 2}}, 3, b1},
      {"recent data on a link wins", {{b1, 0}, {link, 1}}, {{link, 2}}, 3, link},
      {"data older than 5 s no longer counts", {{b1, 0}, {b2, 3}}, {{b1, 2}}, 8, b2},
      {"stale UDP address skipped", {{b1, 0}, {link, 40}}, {}, 47, link},
  };
  for (const Case& c : cases) {
    RelayRules rules(kKey);
    rules.handle(registration(0, 3), a1_, t0_, kNowUnix);
    for (const auto& [peer, at] : c.registrations) {
      rules.handle(registration(1, 3), peer, t0_ + std::chrono::seconds(at), kNowUnix);
    }
    for (const auto& [peer, at] : c.b_data) {
      rules.handle(data(3), peer, t0_ + std::chrono::seconds(at), kNowUnix);
    }
    // Keep the initiator live for the late cases.
    rules.handle(registration(0, 3), a1_, t0_ + std::chrono::seconds(c.at), kNowUnix);
    std::vector<RelayOut> out =
        rules.handle(data(3), a1_, t0_ + std::chrono::seconds(c.at), kNowUnix);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].to, c.expected) << c.what;
  }
}

TEST_F(RelayRulesTest, FifthAddressReplacesTheLeastRecentlySeen) {
  feed(registration(0, 4), a1_);
  std::vector<RelayPeer> side;
  for (std::uint16_t i = 0; i < 5; ++i) side.push_back(udp_peer("10.0.1.1", 3000 + i));
  // Address 0 is seen last among the first four, so address 1 makes room for address 4.
  for (int i = 1; i < 4; ++i) feed(registration(1, 4), side[i], std::chrono::seconds(i));
  feed(registration(1, 4), side[0], 4s);
  feed(registration(1, 4), side[4], 5s);
  EXPECT_TRUE(feed(data(4), side[1], 6s).empty());
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(feed(data(4), side[i], 6s).size(), 1u) << i;
}

TEST_F(RelayRulesTest, DroppedLinkNoLongerReceives) {
  feed(registration(0, 6), a1_);
  feed(registration(1, 6), link_);
  EXPECT_EQ(feed(data(6), a1_, 1s).size(), 1u);
  rules_.drop_link(5);
  EXPECT_TRUE(feed(data(6), a1_, 2s).empty());
  rules_.prune(t0_ + 100s);
  EXPECT_EQ(rules_.session_count(), 0u);
}

TEST(RelayToken, Layout) {
  auto token = make_token(kKey, 7, 0x0102030405060708ull);
  EXPECT_EQ(std::vector<std::uint8_t>(token.begin(), token.begin() + 8),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(token_valid(kKey, 7, token, 0x0102030405060707ull));
  EXPECT_FALSE(token_valid(kKey, 7, token, 0x0102030405060708ull));
  TokenKey other = kKey;
  other[0] ^= 1;
  EXPECT_FALSE(token_valid(other, 7, token, 0));
  EXPECT_FALSE(token_valid(kKey, 7, std::span(token).first(23), 0));
}

// Decodes the XOR-MAPPED-ADDRESS of a binding success answer.
udp::endpoint mapped(const std::vector<std::uint8_t>& answer) {
  EXPECT_EQ(answer[0], 0x01);
  EXPECT_EQ(answer[1], 0x01);
  EXPECT_EQ(answer.size(), 20u + ((answer[2] << 8) | answer[3]));
  const std::uint8_t* attr = answer.data() + 20;
  EXPECT_EQ((attr[0] << 8) | attr[1], 0x0020);
  const std::uint8_t* v = attr + 4;
  const auto port = static_cast<std::uint16_t>(((v[2] << 8) | v[3]) ^ 0x2112);
  if (v[1] == 0x01) {
    boost::asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ answer[4 + i];
    return udp::endpoint(boost::asio::ip::address_v4(b), port);
  }
  boost::asio::ip::address_v6::bytes_type b;
  for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ answer[4 + i];
  return udp::endpoint(boost::asio::ip::address_v6(b), port);
}

TEST(StunAnswer, MapsTheSource) {
  std::vector<std::uint8_t> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  for (std::uint8_t i = 0; i < 12; ++i) request.push_back(static_cast<std::uint8_t>(0x30 + i));
  for (const char* ip : {"127.0.0.1", "203.0.113.9", "::1", "2001:db8::5"}) {
    const udp::endpoint from(boost::asio::ip::make_address(ip), 40123);
    auto answer = stun_binding_answer(request, from);
    ASSERT_TRUE(answer) << ip;
    EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), answer->begin() + 4)) << ip;
    EXPECT_EQ(mapped(*answer), from) << ip;
  }
  std::vector<std::uint8_t> no_cookie = request;
  no_cookie[4] = 0;
  std::vector<std::uint8_t> response = request;
  response[0] = 0x01;
  std::vector<std::uint8_t> bad_length = request;
  bad_length[3] = 4;
  const udp::endpoint from(boost::asio::ip::make_address("127.0.0.1"), 1);
  for (const auto& msg : {no_cookie, response, bad_length}) {
    EXPECT_FALSE(stun_binding_answer(msg, from));
  }
}

}  // namespace
}  // namespace vq::testsupport
