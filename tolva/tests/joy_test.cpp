// The gamepad relay's rules: packets and datagram bodies, the clock samples and the stale rule,
// the pong arithmetic, the JSON messages of the relay stream and the controller's address.
#include "tolva/joy/joy.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolva::joy {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packet(std::size_t n, const char* magic = "FJOY") {
  Bytes p(n, 0x5a);
  for (std::size_t i = 0; i < 4 && i < n; ++i) p[i] = static_cast<std::uint8_t>(magic[i]);
  return p;
}

TEST(JoyPacket, OnlySeventyTwoBytesBeginningFjoy) {
  EXPECT_TRUE(is_joy_packet(packet(72)));
  EXPECT_FALSE(is_joy_packet(packet(71)));
  EXPECT_FALSE(is_joy_packet(packet(73)));
  EXPECT_FALSE(is_joy_packet(packet(72, "FJOX")));
  EXPECT_FALSE(is_joy_packet(Bytes{}));
}

TEST(JoyDatagram, BodiesOfEightNineAndEightyOneBytes) {
  const Bytes p = packet(72);
  const Bytes full = build_joy_datagram(kToTarget, 0x0102030405060708ull, p);
  ASSERT_EQ(full.size(), 81u);
  EXPECT_EQ(full[0], kToTarget);
  EXPECT_EQ(full[1], 0x01);
  EXPECT_EQ(full[8], 0x08);
  auto parsed = parse_joy_datagram(full);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sub, kToTarget);
  EXPECT_EQ(parsed->time, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(parsed->data.begin(), parsed->data.end()), p);
  EXPECT_TRUE(is_joy_packet(parsed->data));

  const Bytes empty_reply = build_joy_datagram(kFromTarget, 9, {});
  ASSERT_EQ(empty_reply.size(), 9u) << "a 0-byte controller reply";
  auto nine = parse_joy_datagram(empty_reply);
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->sub, kFromTarget);
  EXPECT_EQ(nine->time, 9u);
  EXPECT_TRUE(nine->data.empty());

  EXPECT_FALSE(parse_joy_datagram(std::span(empty_reply.data(), 8)));
  EXPECT_FALSE(parse_joy_datagram(Bytes{}));
  // The sub-kind is the consumer's business.
  EXPECT_EQ(parse_joy_datagram(build_joy_datagram(7, 1, p))->sub, 7);
  EXPECT_EQ(build_joy_datagram(kFromTarget, 1, Bytes(20, 1)).size(), 29u);
}

TEST(StaleRule, AgeAgainstTheBestSample) {
  constexpr std::uint64_t now = 10'000'000'000ull;
  ClockSamples none;
  EXPECT_FALSE(is_stale(none.to_local_time(now - 3'600'000'000ull), now))
      << "without samples an hour-old packet is relayed";
  ClockSamples one;
  one.push_sample(0, 300);
  struct Case {
    std::uint64_t sent;
    bool stale;
  } cases[] = {
      {now - 150'000, false}, {now - 150'001, true},
      {now - 200'000, true},  {now + 5'000, false},  // from the future: age 0
      {now, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_stale(one.to_local_time(c.sent), now), c.stale) << now - c.sent;
  }
}

TEST(ClockSamples, SmallestRoundTripOldestOnTiesLastEight) {
  ClockSamples s;
  EXPECT_FALSE(s.best_offset());
  s.push_sample(5000, 900);
  s.push_sample(0, 400);
  s.push_sample(-7000, 400);
  EXPECT_EQ(s.best_offset(), 0);
  ClockSamples nine;
  nine.push_sample(111, 1);  // the best, then pushed out by the ninth
  for (int i = 0; i < 7; ++i) nine.push_sample(200 + i, 50);
  EXPECT_EQ(nine.best_offset(), 111);
  nine.push_sample(300, 60);
  EXPECT_EQ(nine.best_offset(), 200);
  ClockSamples ahead;
  ahead.push_sample(1000, 5);
  EXPECT_EQ(ahead.to_local_time(999), 0u) << "a peer time below the offset";
  EXPECT_EQ(ahead.to_local_time(5000), 4000u);
}

TEST(Pong, OffsetInWrappingArithmeticHalvedTowardZero) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t c, s, now;
    std::int64_t offset;
  } cases[] = {
      {1'000'000, 1'050'000, 1'000'200, 49'900},
      {2, 0, 1, -1},  // 2s − (c + now) = −3
      {1'000'000, top, 1'000'000, -1'000'001},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pong_offset(c.c, c.s, c.now), c.offset) << c.c << " " << c.s << " " << c.now;
  }
  auto pong = parse_pong(R"({"t":"pong","c":1000000,"s":1050000})", 1'000'200);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 1'000'000u);
  EXPECT_EQ(pong->second, 1'050'000u);
  ClockSamples samples;
  samples.push_sample(pong_offset(pong->first, pong->second, 1'000'200), 1'000'200 - pong->first);
  EXPECT_EQ(stats_text(1, 2, 3, samples.best_offset()),
            R"({"acks":3,"offset_ms":49.9,"relayed":1,"stale":2,"t":"stats"})");
}

TEST(Pong, UnusableOnesAreIgnored) {
  const char* bad[] = {
      R"({"t":"pong","c":1000300,"s":5})",               // c later than now
      R"({"t":"pong","c":-1,"s":5})",                    // negative
      R"({"t":"pong","c":1.5,"s":5})",                   // fractional
      R"({"t":"pong","s":5})",                           // missing c
      R"({"t":"pong","c":5})",                           // missing s
      R"({"t":"pong","c":5,"s":18446744073709551616})",  // beyond 64 bits
      R"({"t":"ping","c":5,"s":5})",
      R"([1,2])",
      "not json",
      R"({"t":"pong","c":null,"s":5})",
  };
  for (const char* payload : bad) EXPECT_FALSE(parse_pong(payload, 1'000'200)) << payload;
  EXPECT_TRUE(parse_pong(R"({"s":5,"c":1000200,"t":"pong","x":1})", 1'000'200));
}

TEST(RelayMessages, StatsAndPongsAreCompactWithSortedKeys) {
  EXPECT_EQ(stats_text(0, 0, 0, std::nullopt),
            R"({"acks":0,"offset_ms":null,"relayed":0,"stale":0,"t":"stats"})");
  EXPECT_EQ(pong_for(R"({"t":"ping","c":5})", 7), R"({"c":5,"s":7,"t":"pong"})");
  EXPECT_EQ(pong_for(R"({"t":"ping"})", 7), R"({"c":null,"s":7,"t":"pong"})");
  EXPECT_EQ(pong_for(R"({"t":"ping","c":"x"})", 7), R"({"c":"x","s":7,"t":"pong"})")
      << "the ping's c is copied as it came";
  EXPECT_FALSE(pong_for(R"({"t":"stats"})", 7));
  EXPECT_FALSE(pong_for("{", 7));
}

TEST(TargetText, HostAndPortSplitByHand) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"127.0.0.1:9000", std::pair<std::string, std::string>{"127.0.0.1", "9000"}},
      {"[::1]:9000", std::pair<std::string, std::string>{"::1", "9000"}},
      {"localhost:1", std::pair<std::string, std::string>{"localhost", "1"}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_host_port(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tolva::joy
