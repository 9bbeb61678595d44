// Tests of the datagram channel forms and the replay window of numbered datagrams.
#include "vq-net/peer_conn.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vq::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One step of a sequence: the number that arrives and whether the window should take it, given the
// arrivals before it.
struct Arrival {
  std::uint32_t seq;
  bool accepted;
};

struct WindowCase {
  const char* name;
  std::vector<Arrival> arrivals;
};

class ReceiveWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReceiveWindowTest, AcceptsEachNumberOnceWithin64) {
  // One window lives through the whole sequence, so each expected answer depends on the order of
  // the arrivals in its case.
  ReceiveWindow window;
  for (std::size_t i = 0; i < GetParam().arrivals.size(); ++i) {
    const Arrival& a = GetParam().arrivals[i];
    EXPECT_EQ(window.accept(a.seq), a.accepted) << "arrival " << i << ": " << a.seq;
  }
}

// Distances are counted modulo 2^32 from the highest number. After 100, number 36 is 64 behind and
// dropped, while 37 is 63 behind and taken once. From 4294967295 to 0 is one step forward. After
// the jump from 11 to 75, 11 is 64 behind and gone, but 12 is 63 behind, unseen and still welcome.
// A distance of exactly half the space, 0x80000000, counts as behind.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReceiveWindowTest,
    ::testing::Values(
        WindowCase{"second_copy_dropped", {{7, true}, {7, false}}},
        WindowCase{"64_behind_dropped_63_behind_kept_once",
                   {{100, true}, {36, false}, {37, true}, {37, false}}},
        WindowCase{"older_numbers_fill_in",
                   {{50, true}, {40, true}, {45, true}, {40, false}, {51, true}, {40, false}}},
        WindowCase{
            "wrap_counts_zero_as_newer",
            {{4294967295u, true}, {0, true}, {4294967295u, false}, {4294967294u, true}, {1, true}}},
        WindowCase{"jump_of_63_keeps_the_old_highest_as_seen",
                   {{10, true}, {73, true}, {10, false}}},
        WindowCase{"jump_of_64_forgets_everything_older",
                   {{10, true}, {11, true}, {75, true}, {74, true}, {11, false}, {12, true}}},
        WindowCase{"half_the_space_behind_is_stale", {{0, true}, {0x80000000u, false}}},
        WindowCase{"first_number_starts_the_window_anywhere",
                   {{0x80000000u, true}, {0x7fffffffu, true}, {0x80000000u, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// When kept is false the remaining fields are only fillers, as the test stops before comparing
// them.
struct ParseCase {
  const char* name;
  Bytes datagram;
  bool kept;
  std::uint8_t channel;
  std::optional<std::uint32_t> seq;
  Bytes payload;
};

class ChannelDatagramTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ChannelDatagramTest, Parses) {
  const ParseCase& c = GetParam();
  const auto got = parse_channel_datagram(c.datagram);
  // ASSERT ends the test on a mismatch, so got is not read when it is empty against expectation.
  ASSERT_EQ(got.has_value(), c.kept);
  if (!got) return;
  EXPECT_EQ(got->channel, c.channel);
  EXPECT_EQ(got->seq, c.seq);
  EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), c.payload);
}

// The top bit of the first byte marks the numbered form and the low seven bits are the channel:
// 0x85 is numbered on channel 5, 0x05 plain on channel 5. A numbered datagram needs its 4 number
// bytes, so 4 bytes in all are too few and 5 carry an empty payload. A plain one needs only its
// channel byte.
INSTANTIATE_TEST_SUITE_P(
    Forms, ChannelDatagramTest,
    ::testing::Values(
        ParseCase{"empty_dropped", {}, false, 0, std::nullopt, {}},
        ParseCase{"numbered_4_bytes_dropped", {0x85, 0, 0, 0}, false, 0, std::nullopt, {}},
        ParseCase{"numbered_5_bytes_empty_payload", {0x85, 0, 0, 0, 9}, true, 5, 9, {}},
        ParseCase{"numbered_big_endian",
                  {0x80, 1, 2, 3, 4, 'h', 'i'},
                  true,
                  0,
                  0x01020304u,
                  bytes_of("hi")},
        ParseCase{"numbered_channel_127", {0xff, 0, 0, 0, 1, 'x'}, true, 127, 1u, bytes_of("x")},
        ParseCase{"plain_channel_5", {0x05, 'a', 'b'}, true, 5, std::nullopt, bytes_of("ab")},
        ParseCase{"plain_channel_byte_alone", {0x7f}, true, 127, std::nullopt, {}},
        ParseCase{"plain_short_is_not_numbered", {0x01, 0, 0}, true, 1, std::nullopt, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelDatagram, BuiltFormsReadBack) {
  const Bytes payload = bytes_of("payload");
  // 0xfffffffe has its high bits set and its last byte differs from the rest, so both sign
  // extension and a reversed byte order would show in the expected bytes.
  const Bytes numbered = numbered_datagram(5, 0xfffffffeu, payload);
  EXPECT_EQ(numbered, (Bytes{0x85, 0xff, 0xff, 0xff, 0xfe, 'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
  const Bytes plain = plain_datagram(5, payload);
  EXPECT_EQ(plain, (Bytes{0x05, 'p', 'a', 'y', 'l', 'o', 'a', 'd'}));

  for (const Bytes& d : {numbered, plain}) {
    const auto got = parse_channel_datagram(d);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->channel, 5);
    EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), payload);
  }
}

// Numbered copies arriving on the main and the backup connection: only the first counts; plain
// datagrams pass untouched and do not start the window.
TEST(ChannelDatagram, AcceptDropsRepeatsAndMalformed) {
  ReceiveWindow window;
  EXPECT_TRUE(accept_datagram(window, plain_datagram(3, bytes_of("a"))));
  EXPECT_TRUE(accept_datagram(window, plain_datagram(3, bytes_of("a"))));
  // Two equal plain datagrams have passed by now, and the window still has no highest number to
  // compare with.
  EXPECT_FALSE(window.initialised());

  const Bytes seven = numbered_datagram(2, 7, bytes_of("x"));
  const auto first = accept_datagram(window, seven);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->channel, 2);
  EXPECT_EQ(first->seq, 7u);
  EXPECT_FALSE(accept_datagram(window, seven));

  // Channel 2 with only three number bytes: it must be refused before any number reaches the
  // window.
  EXPECT_FALSE(accept_datagram(window, Bytes{0x82, 0, 0, 8}));
  EXPECT_FALSE(accept_datagram(window, Bytes{}));
  // Neither the repeat nor the malformed datagrams moved the window; 7 remains the highest number.
  EXPECT_EQ(window.highest(), 7u);
}

}  // namespace
}  // namespace vq::net
