// The table of incoming connections not admitted yet: the caps per source network, per
// certificate and in total, the budget of handshakes under way, the room a finished handshake
// makes, the lifetime of what it holds, and the episodes worth a warning.
#include "vq-net/node_admission.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace {

using namespace vq::net;
using namespace std::chrono_literals;

udp::endpoint at(const std::string& ip, std::uint16_t port) {
  return udp::endpoint(boost::asio::ip::make_address(ip), port);
}

TEST(UnadmittedConns, CapsPerSourceAndPerCertificate) {
  struct Step {
    std::string what;
    std::uint64_t id;
    udp::endpoint from;
    std::string fp;  // empty: only the first packet
    AdmissionCheck expected;
  };
  UnadmittedConns table(AdmissionCaps{2, 3, 10});
  const Step steps[] = {
      {"first from .1", 1, at("10.0.0.1", 1000), "", AdmissionCheck::ok},
      {"another port of .1", 2, at("10.0.0.1", 1001), "", AdmissionCheck::ok},
      // An IPv4-mapped address is the same source.
      {"the same source mapped", 3, at("::ffff:10.0.0.1", 1002), "", AdmissionCheck::ok},
      {"a fourth from .1", 4, at("10.0.0.1", 1003), "", AdmissionCheck::source_full},
      {"certificate A once", 1, {}, "A", AdmissionCheck::ok},
      {"certificate A twice", 2, {}, "A", AdmissionCheck::ok},
      {"certificate A a third time", 3, {}, "A", AdmissionCheck::cert_full},
      // Addresses of one IPv6 /64 are one source.
      {"2001:db8::1", 5, at("2001:db8::1", 1000), "", AdmissionCheck::ok},
      {"2001:db8::2", 6, at("2001:db8::2", 1000), "", AdmissionCheck::ok},
      {"2001:db8::ffff:3", 7, at("2001:db8::ffff:3", 1000), "", AdmissionCheck::ok},
      {"a fourth of the /64", 8, at("2001:db8::ab:cd", 1000), "", AdmissionCheck::source_full},
      {"the next /64", 9, at("2001:db8:0:1::1", 1000), "", AdmissionCheck::ok},
      // Relay routes all lie in one /64, yet each is a peer of its own.
      {"relay route 1", 10, at("fd74:6f6c:7661:1::1", 1), "", AdmissionCheck::ok},
      {"relay route 2", 11, at("fd74:6f6c:7661:1::2", 1), "", AdmissionCheck::ok},
      {"relay route 3", 12, at("fd74:6f6c:7661:1::3", 1), "", AdmissionCheck::ok},
      {"relay route 4", 13, at("fd74:6f6c:7661:1::4", 1), "", AdmissionCheck::ok},
  };
  for (const Step& s : steps) {
    const AdmissionCheck got = s.fp.empty() ? table.enter(s.id, s.from, true).check
                                            : table.note_cert(s.id, s.fp, Connection{}).check;
    EXPECT_EQ(got, s.expected) << s.what;
  }
  // The refused third connection of certificate A no longer counts.
  EXPECT_EQ(table.count(), 10u);
}

// With the total full, a finished handshake takes out the oldest idle connection of the source
// that holds the most: a flood from a few addresses can no longer keep a lone newcomer out.
TEST(UnadmittedConns, AFinishedHandshakeMakesRoomFromTheSourceThatHoldsTheMost) {
  UnadmittedConns table(AdmissionCaps{4, 4, 6});
  const Instant t0 = Clock::now();
  std::uint64_t id = 1;
  // Three from .1, two from .2, one from .3, in that order; all past their handshake.
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.3", "10.0.0.2", "10.0.0.1"}) {
    ASSERT_EQ(table.enter(id, at(ip, 1000), true, t0 + id * 1ms).check, AdmissionCheck::ok);
    ASSERT_EQ(table.note_cert(id, "fp" + std::to_string(id), Connection{}).check,
              AdmissionCheck::ok);
    ++id;
  }
  auto finish = [&](std::uint64_t n, const char* ip, Instant when) {
    EXPECT_EQ(table.enter(n, at(ip, 1000 + static_cast<std::uint16_t>(n)), true, when).check,
              AdmissionCheck::ok);
    return table.note_cert(n, "fp" + std::to_string(n), Connection{});
  };
  // Connection 1 (.1, the oldest) has its proof checked: the next oldest of .1 goes.
  table.begin_exchange(1, ExchangeWait::local);
  AdmissionEntry first = finish(7, "10.0.0.9", t0 + 10ms);
  EXPECT_EQ(first.check, AdmissionCheck::ok);
  EXPECT_TRUE(first.evicted);
  EXPECT_EQ(first.evicted_id, 3u);
  EXPECT_EQ(first.evicted_source, "10.0.0.1");
  EXPECT_TRUE(first.episode_began);
  // .1 and .2 now hold two each: the older one goes, and the episode goes on without a new
  // warning.
  AdmissionEntry second = finish(8, "10.0.0.9", t0 + 11ms);
  EXPECT_EQ(second.evicted_id, 2u);
  EXPECT_FALSE(second.episode_began);
  EXPECT_EQ(table.count(), 6u);
  // Nothing idle: the newcomer is refused and no longer counts.
  for (std::uint64_t held : {4u, 5u, 6u, 7u, 8u}) table.begin_exchange(held, ExchangeWait::local);
  AdmissionEntry third = finish(9, "10.0.0.8", t0 + 12ms);
  EXPECT_FALSE(third.evicted);
  EXPECT_EQ(third.check, AdmissionCheck::total_full);
  EXPECT_EQ(table.count(), 6u);
  // An exchange that waits for its peer's proof is as idle as a silent connection: the oldest of
  // the source that holds the most goes, a challenge that is never answered holds no room.
  table.begin_exchange(4, ExchangeWait::peer);
  table.end_exchange(4, ExchangeWait::local, t0 + 12ms);
  AdmissionEntry fourth = finish(9, "10.0.0.8", t0 + 13ms);
  EXPECT_EQ(fourth.check, AdmissionCheck::ok);
  EXPECT_EQ(fourth.evicted_id, 4u);
  table.leave(9);
  // Down to half the total, the episode ends: the next full table warns again.
  for (std::uint64_t gone : {1u, 5u, 6u}) table.leave(gone);
  for (std::uint64_t n = 10; n < 14; ++n) {
    const std::string ip = "10.0.1." + std::to_string(n);
    EXPECT_EQ(finish(n, ip.c_str(), t0 + 14ms).check, AdmissionCheck::ok);
  }
  const AdmissionEntry again = finish(14, "10.0.2.1", t0 + 15ms);
  EXPECT_TRUE(again.evicted);
  EXPECT_TRUE(again.episode_began);
}

// Handshakes under way have a budget of their own and never push out a connection that finished
// its handshake; senders that never showed they receive at their address get half of it, and
// none once the table is over half full.
TEST(UnadmittedConns, HalfOpenConnectionsNeverPushOutFinishedOnes) {
  AdmissionCaps caps{4, 4, 8};
  caps.half_open = 4;
  UnadmittedConns table(caps);
  std::uint64_t id = 1;
  // Four finished from .1 (half the total): senders may still come without a proof.
  for (; id <= 4; ++id) {
    ASSERT_EQ(table.enter(id, at("10.0.0.1", 1000 + id), false).check, AdmissionCheck::ok);
    table.note_cert(id, "fp" + std::to_string(id), Connection{});
  }
  EXPECT_FALSE(table.wants_proof());
  // Two unproven handshakes hold their share: the next sender must show it receives.
  EXPECT_EQ(table.enter(5, at("10.0.0.2", 1000), false).check, AdmissionCheck::ok);
  EXPECT_EQ(table.enter(6, at("10.0.0.3", 1000), false).check, AdmissionCheck::ok);
  EXPECT_TRUE(table.wants_proof());
  // Met before the endpoint saw the table this full: asked for a proof, not refused, and not
  // worth a warning.
  const AdmissionEntry unproven = table.enter(7, at("10.0.0.4", 1000), false);
  EXPECT_EQ(unproven.check, AdmissionCheck::unproven);
  EXPECT_FALSE(unproven.episode_began);
  // Proven ones still find room, up to the budget of handshakes.
  EXPECT_EQ(table.enter(7, at("10.0.0.4", 1000), true).check, AdmissionCheck::ok);
  EXPECT_EQ(table.enter(8, at("10.0.0.5", 1000), true).check, AdmissionCheck::ok);
  const AdmissionEntry full = table.enter(9, at("10.0.0.6", 1000), true);
  EXPECT_EQ(full.check, AdmissionCheck::total_full);
  EXPECT_TRUE(full.episode_began);
  // Handshakes that never finish take nobody's place, however many come.
  EXPECT_EQ(table.count(), 8u);
  table.leave(5);
  table.leave(6);
  // Fill the total with finished ones: nothing is evicted, and the table wants proofs.
  for (std::uint64_t n : {7u, 8u}) {
    EXPECT_FALSE(table.note_cert(n, "fp" + std::to_string(n), Connection{}).evicted);
  }
  for (std::uint64_t n = 10; n < 12; ++n) {
    ASSERT_EQ(table.enter(n, at("10.0.0.7", 1000 + n), true).check, AdmissionCheck::ok);
    EXPECT_FALSE(table.note_cert(n, "fp" + std::to_string(n), Connection{}).evicted);
  }
  EXPECT_EQ(table.count(), 8u);
  EXPECT_TRUE(table.wants_proof());
  // A full total still takes handshakes within their budget; none of them evicts on entering.
  for (std::uint64_t n = 12; n < 16; ++n) {
    const AdmissionEntry in = table.enter(n, at("10.0.1." + std::to_string(n), 1000), true);
    EXPECT_EQ(in.check, AdmissionCheck::ok);
    EXPECT_FALSE(in.evicted);
  }
  EXPECT_EQ(table.count(), 12u);
  // The one that finishes makes room, from .1 that holds the most.
  const AdmissionEntry done = table.note_cert(12, "fp12", Connection{});
  EXPECT_EQ(done.check, AdmissionCheck::ok);
  EXPECT_EQ(done.evicted_id, 1u);
}

// 30 s without an admitted request ends a connection; a proof running holds that off, and leaves
// a little time after it for the request it was for, never past the longest life.
TEST(UnadmittedConns, LifetimeWithoutAnAdmittedRequest) {
  UnadmittedConns table(AdmissionCaps{4, 8, 32});
  const Instant t0 = Clock::now();
  auto expired = [&](Instant now) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, conn] : table.take_expired(now)) ids.push_back(id);
    return ids;
  };
  table.enter(1, at("10.0.0.1", 1000), false, t0);  // stays in its handshake
  table.enter(2, at("10.0.0.1", 1001), false, t0);
  table.note_cert(2, "B", Connection{});
  table.enter(3, at("10.0.0.1", 1002), false, t0);
  table.note_cert(3, "C", Connection{});
  table.enter(4, at("10.0.0.1", 1003), false, t0);
  table.note_cert(4, "D", Connection{});
  table.begin_exchange(3, ExchangeWait::local);  // an approval prompt, answered at 40 s
  table.begin_exchange(4, ExchangeWait::peer);   // a proof that never ends
  EXPECT_EQ(expired(t0 + 29s), std::vector<std::uint64_t>{});
  EXPECT_EQ(expired(t0 + 30s), std::vector<std::uint64_t>{2});
  table.end_exchange(3, ExchangeWait::local, t0 + 40s);
  EXPECT_EQ(expired(t0 + 49s), std::vector<std::uint64_t>{});
  EXPECT_EQ(expired(t0 + 50s), std::vector<std::uint64_t>{3});
  EXPECT_EQ(expired(t0 + 119s), std::vector<std::uint64_t>{});
  EXPECT_EQ(expired(t0 + 120s), std::vector<std::uint64_t>{4});
  // The handshake's own limit ends the first one, not the lifetime.
  EXPECT_EQ(table.count(), 1u);
}

TEST(UnadmittedConns, WithoutCapsNothingIsRefusedOrKept) {
  UnadmittedConns table(std::nullopt);
  for (std::uint64_t id = 1; id <= 100; ++id) {
    EXPECT_EQ(table.enter(id, at("10.0.0.1", 1000), false).check, AdmissionCheck::ok);
    EXPECT_EQ(table.note_cert(id, "A", Connection{}).check, AdmissionCheck::ok);
  }
  EXPECT_EQ(table.count(), 0u);
  EXPECT_TRUE(table.take_expired(Clock::now() + 1h).empty());
}

}  // namespace
