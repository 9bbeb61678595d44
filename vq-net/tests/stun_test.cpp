// Tests of the STUN client: the Binding codec (against the RFC 5769 sample messages), request and
// response matching, the observations and their queries, and the notify-one change signal.
#include "vq-net/stun.hpp"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"

namespace vq::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Throws on text that is no address, so a typo in a test table fails loudly.
udp::endpoint stun_ep(const std::string& ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

// Well after the clock's zero point, so tests can go back from it, for example to t0 - 200s, and
// still have positive times.
const Instant t0 = Instant{} + 1000h;

// The transaction id of the RFC 5769 sample responses, and their XOR-MAPPED-ADDRESS values:
// 192.0.2.1:32853 and [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const TransactionId kId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
const Bytes kXorV4{0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
// An IPv6 address is XORed with the cookie and then with the transaction id, so from the fifth
// address byte on these bytes decode correctly only in a message carrying kId.
const Bytes kXorV6{0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3,
                   0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
const udp::endpoint kSampleV4 = stun_ep("192.0.2.1", 32853);
const udp::endpoint kSampleV6 = stun_ep("2001:db8:1234:5678:11:2233:4455:6677", 32853);

// RFC 5769 2.2: SOFTWARE (11 bytes, padded), XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT.
const Bytes kRfcResponseV4{
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// `value` holds the bare value; message() adds the type, the length and the padding.
struct Attr {
  std::uint16_t type;
  Bytes value;
};

// A message with the attributes padded to 4 bytes and the length field counting them.
Bytes message(std::uint16_t type, const std::vector<Attr>& attrs, const TransactionId& id = kId) {
  // The two zero bytes are the length, filled in once the attributes are known. The magic cookie
  // follows them.
  Bytes out{static_cast<std::uint8_t>(type >> 8),
            static_cast<std::uint8_t>(type),
            0,
            0,
            0x21,
            0x12,
            0xa4,
            0x42};
  out.insert(out.end(), id.begin(), id.end());
  for (const auto& a : attrs) {
    out.push_back(static_cast<std::uint8_t>(a.type >> 8));
    out.push_back(static_cast<std::uint8_t>(a.type));
    // The length written is that of the value without padding: an 11-byte value says 11 but takes
    // up 12 bytes.
    out.push_back(static_cast<std::uint8_t>(a.value.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(a.value.size()));
    // Padding by the total size works because the header's 20 bytes are themselves a multiple of
    // 4.
    out.insert(out.end(), a.value.begin(), a.value.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  // The 20-byte header does not count. A single IPv4 address attribute gives 4 + 8 = 12.
  const std::size_t length = out.size() - 20;
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  return out;
}

Bytes success(const std::vector<Attr>& attrs) { return message(0x0101, attrs); }

// A plain MAPPED-ADDRESS value.
Bytes mapped_value(const udp::endpoint& addr) {
  // Nothing is XORed here. An IPv4 address gives 8 bytes and an IPv6 address 20. An IPv4-mapped
  // IPv6 address stays family 2 with 16 address bytes, which ObservationRecords relies on.
  Bytes out{0, static_cast<std::uint8_t>(addr.address().is_v4() ? 1 : 2),
            static_cast<std::uint8_t>(addr.port() >> 8), static_cast<std::uint8_t>(addr.port())};
  if (addr.address().is_v4()) {
    const auto b = addr.address().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto b = addr.address().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Changes only the family byte, so the value's length no longer fits the family it claims, or the
// family is unknown.
Bytes with_family(Bytes value, std::uint8_t family) {
  value[1] = family;
  return value;
}

// Works on a copy, so one valid message can serve as the base of many broken ones. `at` must lie
// inside the message.
Bytes edited(Bytes msg, std::size_t at, std::uint8_t byte) {
  msg[at] = byte;
  return msg;
}

// Leaves the length field as it was, so a shortened message claims more bytes than it has.
Bytes cut(Bytes msg, std::size_t size) {
  msg.resize(size);
  return msg;
}

Bytes appended(Bytes msg, const Bytes& tail) {
  msg.insert(msg.end(), tail.begin(), tail.end());
  return msg;
}

// ---- Codec -------------------------------------------------------------------------------------

TEST(StunCodec, BindingSuccessParsing) {
  const udp::endpoint plain_v4 = stun_ep("203.0.113.5", 3478);
  const udp::endpoint plain_v6 = stun_ep("2001:db8::5", 3479);
  const Attr mapped_v4{0x0001, mapped_value(plain_v4)};
  const Attr mapped_v6{0x0001, mapped_value(plain_v6)};
  const Attr xor_v4{0x0020, kXorV4};
  const Attr software{0x8022, {'t', 'e', 's', 't', ' ', 'v', 'e', 'c', 't', 'o', 'r'}};
  // Base message for the header cases: 20 header bytes plus one 12-byte attribute, so the length
  // field at offsets 2 and 3 says 12.
  const Bytes only_xor = success({xor_v4});
  // The length field says 12 but the attribute claims 9 bytes: its value runs past the datagram.
  Bytes past_end = success({xor_v4});
  // Offset 23 is the low byte of the attribute's length: 20 header bytes, two of type, then the
  // length.
  past_end[23] = 9;

  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<udp::endpoint> mapped;
  };
  // A XOR address beats a plain one in either order, and a broken XOR address spoils the answer
  // instead of falling back to the plain one. Among plain ones the last decides, valid or not. In
  // the trailing-bytes case the appended message holds a XOR address, which would win if it were
  // read.
  const std::vector<Case> cases = {
      {"RFC 5769 IPv4 sample with integrity and fingerprint", kRfcResponseV4, kSampleV4},
      {"XOR-MAPPED-ADDRESS, IPv4", only_xor, kSampleV4},
      {"XOR-MAPPED-ADDRESS, IPv6", success({{0x0020, kXorV6}}), kSampleV6},
      {"the older code 0x8020", success({{0x8020, kXorV4}}), kSampleV4},
      {"MAPPED-ADDRESS, IPv4", success({mapped_v4}), plain_v4},
      {"MAPPED-ADDRESS, IPv6", success({mapped_v6}), plain_v6},
      {"MAPPED then XOR: XOR wins", success({mapped_v4, xor_v4}), kSampleV4},
      {"XOR then MAPPED: XOR wins", success({xor_v4, mapped_v6}), kSampleV4},
      {"odd-length attribute skipped with its padding", success({software, mapped_v4}), plain_v4},
      {"a later valid MAPPED replaces an earlier one", success({mapped_v6, mapped_v4}), plain_v4},
      {"invalid MAPPED clears an earlier one",
       success({mapped_v4, {0x0001, with_family(mapped_value(plain_v4), 3)}}), std::nullopt},
      {"invalid MAPPED before a valid one", success({{0x0001, {0, 1, 0, 1}}, mapped_v4}), plain_v4},
      {"MAPPED family 2 with 8 bytes", success({{0x0001, with_family(mapped_value(plain_v4), 2)}}),
       std::nullopt},
      {"XOR family 3 after a valid MAPPED", success({mapped_v4, {0x0020, with_family(kXorV4, 3)}}),
       std::nullopt},
      {"XOR with a 6-byte value", success({{0x0020, cut(kXorV4, 6)}}), std::nullopt},
      {"XOR family 2 with 8 bytes", success({{0x0020, with_family(kXorV4, 2)}}), std::nullopt},
      {"no address attribute", success({software}), std::nullopt},
      {"attribute value runs past the datagram", past_end, std::nullopt},
      {"bytes after the message length are not read", appended(success({mapped_v4}), only_xor),
       plain_v4},
      {"header only (length 0)", success({}), std::nullopt},
      {"19 bytes", cut(only_xor, 19), std::nullopt},
      {"top bits of the first byte set", edited(only_xor, 0, 0x41), std::nullopt},
      {"first byte 63 is still STUN but not a success", edited(only_xor, 0, 0x3f), std::nullopt},
      {"wrong magic cookie", edited(only_xor, 7, 0x43), std::nullopt},
      {"length not a multiple of 4", edited(only_xor, 3, 10), std::nullopt},
      {"length beyond the datagram", edited(only_xor, 3, 16), std::nullopt},
      {"Binding request type", message(0x0001, {xor_v4}), std::nullopt},
      {"Binding error response type", message(0x0111, {xor_v4}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parse_binding_success(c.datagram);
    // Ends the test at the first mismatch, since the dereferences below need both sides to have a
    // value.
    ASSERT_EQ(got.has_value(), c.mapped.has_value());
    if (!got) continue;
    EXPECT_EQ(got->mapped, *c.mapped);
    EXPECT_EQ(got->id, kId);
  }
}

TEST(StunCodec, BindingSuccessBytes) {
  // Type 0x0101, length 12, the cookie and kId; the length covers one attribute header of 4 bytes
  // and its 8-byte value.
  const Bytes header_v4{0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7,
                        0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  const Bytes expected_v4 = appended(appended(header_v4, {0x00, 0x20, 0x00, 0x08}), kXorV4);
  Bytes header_v6 = header_v4;
  // 0x18 is 24: 4 bytes of attribute header and the 20-byte IPv6 value.
  header_v6[3] = 0x18;
  const Bytes expected_v6 = appended(appended(header_v6, {0x00, 0x20, 0x00, 0x14}), kXorV6);

  struct Case {
    const char* what;
    udp::endpoint addr;
    Bytes expected;
  };
  // The mapped form must give exactly the bytes of the plain IPv4 address, so a client is told the
  // same whichever form the caller's socket reports.
  const Case cases[] = {
      {"IPv4: 32 bytes", kSampleV4, expected_v4},
      {"IPv4-mapped IPv6 written as IPv4", stun_ep("::ffff:192.0.2.1", 32853), expected_v4},
      {"IPv6: 44 bytes", kSampleV6, expected_v6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(binding_success_bytes(kId, c.addr), c.expected);
  }

  // Whatever is written reads back, the port's and address's extreme values included.
  const TransactionId other{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xff};
  // The IPv6 addresses also check that writer and reader XOR with the message's own id, which here
  // is not kId.
  for (const auto& addr :
       {stun_ep("0.0.0.0", 0), stun_ep("255.255.255.255", 65535), stun_ep("::", 1),
        stun_ep("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535)}) {
    EXPECT_EQ(parse_binding_success(binding_success_bytes(other, addr)),
              (BindingSuccess{other, addr}));
  }
}

TEST(StunCodec, BindingRequest) {
  const Bytes expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7,
                       0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  // A request without attributes is the bare 20-byte header with length 0.
  const auto header = binding_request_header(kId);
  EXPECT_EQ(Bytes(header.begin(), header.end()), expected);

  struct Case {
    const char* what;
    Bytes datagram;
    bool accepted;
  };
  // The header is checked as strictly as for a response, but the attributes are not read, so an
  // unknown type does no harm. In the last case the length says 4 while nothing follows the
  // header.
  const Case cases[] = {
      {"header alone", expected, true},
      {"attributes are not examined", message(0x0001, {{0x7777, {1, 2, 3}}}), true},
      {"a success response", message(0x0101, {{0x0020, kXorV4}}), false},
      {"19 bytes", cut(expected, 19), false},
      {"first byte 64", edited(expected, 0, 0x40), false},
      {"wrong cookie", edited(expected, 4, 0x20), false},
      {"length not a multiple of 4", edited(expected, 3, 2), false},
      {"length beyond the datagram", edited(expected, 3, 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = parse_binding_request(c.datagram);
    EXPECT_EQ(id.has_value(), c.accepted);
    if (id) {
      EXPECT_EQ(*id, kId);
    }
  }
}

// ---- Wake-up signal ----------------------------------------------------------------------------

// Whether a wait that starts now ends by a notification (a pending one counts at once).
bool take_wake(WakeSignal& signal) {
  // Runs the wait on a loop of its own, which works because the signal is not tied to one
  // io_context. A true result uses up the pending notification, so two calls in a row can differ,
  // and tests also call this to clear the signal.
  asio::io_context io;
  std::optional<bool> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await signal.wait(0ms); }, asio::detached);
  io.run();
  // Throws if the coroutine never finished, so a stuck wait is not mistaken for "no notification".
  return got.value();
}

TEST(WakeSignal, KeepsOnePendingWakeUp) {
  WakeSignal signal;
  EXPECT_FALSE(take_wake(signal));
  signal.notify();
  signal.notify();
  EXPECT_TRUE(take_wake(signal));
  EXPECT_FALSE(take_wake(signal));  // two notifications with nobody waiting count as one
}

TEST(WakeSignal, WakesOneWaiterPerNotification) {
  asio::io_context io;
  WakeSignal signal;
  int woken = 0;
  int timed_out = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // True means notified, false means the time ran out; each waiter ends in exactly one of
          // the counters.
          if (co_await signal.wait(50ms)) {
            ++woken;
          } else {
            ++timed_out;
          }
        },
        asio::detached);
  }
  // Runs both coroutines up to their wait. Without this the notification would find nobody
  // waiting, and the test would check the pending case instead.
  io.poll();  // both wait now
  // Notifies from another thread, and joins it before the loop runs on, so the outcome does not
  // depend on thread timing.
  std::thread([&] { signal.notify(); }).join();
  // Returns when both coroutines have ended, the unnotified one after its 50 ms.
  io.run();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(timed_out, 1);
  EXPECT_FALSE(take_wake(signal));  // the notification went to a waiter, none is left pending
}

TEST(WakeSignal, CancelledWaitPassesACaughtNotificationOn) {
  asio::io_context io;
  WakeSignal signal;
  asio::cancellation_signal cancel;
  std::optional<bool> first;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await signal.wait(1h); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Starts the wait, so the cancellation below meets a suspended coroutine.
  io.poll();
  // On the loop's thread, as `||` cancels the loser: the notification reaches the waiter, which is
  // cancelled before its completion could run.
  asio::post(io, [&] {
    // Both calls run in one handler, so the loop cannot resume the waiter between them. The order
    // matters: cancelling first would leave no waiter for the notification to reach.
    signal.notify();
    cancel.emit(asio::cancellation_type::terminal);
  });
  io.run();
  // The wait reports false although it had been picked. The notification must then not be lost, so
  // it goes back to pending, which the next line confirms.
  EXPECT_EQ(first, false);
  EXPECT_TRUE(take_wake(signal));
}

TEST(WakeSignal, CancelledByAwaitableOrWithoutNotification) {
  using namespace vq::aio::race_operators;
  asio::io_context io;
  WakeSignal signal;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        // The signal is not notified during the race, so the 1 ms timer ends it and `||` cancels
        // the wait. Index 1 is the second operand, the timer.
        auto result = co_await (signal.wait() || timer.async_wait(asio::use_awaitable));
        winner = result.index();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winner, 1u);
  // The cancelled waiter is gone: the next notification stays pending.
  signal.notify();
  EXPECT_TRUE(take_wake(signal));
}

// ---- NAT state ---------------------------------------------------------------------------------

// Sends a request and returns its transaction id.
TransactionId request(NatState& nat, const std::string& label, const udp::endpoint& server,
                      Instant at = t0) {
  // The id is generated inside stun_request, so it is read back from the bytes that would go on
  // the wire.
  const auto bytes = stun_request(nat, label, server, at);
  const auto id = parse_binding_request(bytes);
  EXPECT_TRUE(id.has_value());
  // A request that does not parse has already been reported above; the default id lets the test go
  // on instead of throwing.
  return id.value_or(TransactionId{});
}

// One answer to `id` from `from` reporting `mapped`; true when consumed.
bool answer(NatState& nat, const TransactionId& id, const udp::endpoint& from,
            const udp::endpoint& mapped, Instant at = t0) {
  // `from` is where the datagram claims to come from and is matched against the server asked;
  // `mapped` is the content of the answer, the address the server saw.
  return handle_stun_response(nat, from, binding_success_bytes(id, mapped), at);
}

TEST(StunClient, RequestIsABareBindingRequestWithAFreshId) {
  NatState nat;
  const auto first = stun_request(nat, "server", stun_ep("192.0.2.1", 3478));
  const auto second = stun_request(nat, "server", stun_ep("192.0.2.1", 3478));
  const auto id = parse_binding_request(first);
  ASSERT_TRUE(id);
  // Equality of the whole datagram shows that there are no attributes after the header.
  EXPECT_EQ(first, binding_request_header(*id));
  // Same label and same server, yet another id, so answers to the two requests can be told apart.
  EXPECT_NE(parse_binding_request(second), id);
}

TEST(StunClient, ResponseMatching) {
  const udp::endpoint mapped = stun_ep("203.0.113.5", 4000);
  struct Step {
    udp::endpoint from;
    bool consumed;
  };
  struct Case {
    const char* what;
    udp::endpoint server;
    std::vector<Step> steps;
  };
  // An answer must come from the very address and port asked, with IPv4 and its mapped form
  // treated as one. An answer from elsewhere does not use up the request, so the true server can
  // still be heard afterwards.
  const Case cases[] = {
      {"answered once; a repeat is no longer pending",
       stun_ep("192.0.2.1", 3478),
       {{stun_ep("192.0.2.1", 3478), true}, {stun_ep("192.0.2.1", 3478), false}}},
      {"another address or port leaves the request pending for the right one",
       stun_ep("192.0.2.1", 3478),
       {{stun_ep("192.0.2.2", 3478), false},
        {stun_ep("192.0.2.1", 3479), false},
        {stun_ep("192.0.2.1", 3478), true}}},
      {"an IPv4 server answering as IPv4-mapped IPv6",
       stun_ep("192.0.2.1", 3478),
       {{stun_ep("::ffff:192.0.2.1", 3478), true}}},
      {"a server given as IPv4-mapped IPv6 answering as IPv4",
       stun_ep("::ffff:192.0.2.1", 3478),
       {{stun_ep("192.0.2.1", 3478), true}}},
      {"IPv6 server",
       stun_ep("2001:db8::1", 3478),
       {{stun_ep("2001:db8::2", 3478), false}, {stun_ep("2001:db8::1", 3478), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state per case, so no request or mapping carries over.
    NatState nat;
    const auto id = request(nat, "server", c.server);
    for (const auto& step : c.steps) {
      EXPECT_EQ(answer(nat, id, step.from, mapped), step.consumed) << addr_text(step.from);
    }
    // Exactly one mapping: the one accepted answer was recorded and the refused ones left no
    // trace.
    EXPECT_EQ(stun_mapped_addrs(nat, t0), std::vector<udp::endpoint>{mapped});
  }
}

TEST(StunClient, UnknownAndMalformedAnswersAreNotConsumed) {
  NatState nat;
  const udp::endpoint server = stun_ep("192.0.2.1", 3478);
  auto id = request(nat, "server", server);
  TransactionId other = id;
  // Flips one bit of the last byte, the smallest difference an id can have.
  other[11] ^= 1;
  EXPECT_FALSE(answer(nat, other, server, stun_ep("203.0.113.5", 4000)));
  // The request itself sent back has the right id and source but is no success response.
  const auto echo = binding_request_header(id);
  const Bytes request_echo(echo.begin(), echo.end());
  EXPECT_FALSE(handle_stun_response(nat, server, request_echo, t0));
  // Cut from 32 to 28 bytes: the length field still says 12 while only 8 bytes follow the header.
  EXPECT_FALSE(handle_stun_response(nat, server, cut(binding_success_bytes(id, server), 28), t0));
  EXPECT_TRUE(stun_observations(nat, t0).empty());
  // Three refused datagrams later the request can still be answered.
  EXPECT_TRUE(answer(nat, id, server, stun_ep("203.0.113.5", 4000)));  // still pending
}

TEST(StunClient, UnansweredRequestsExpireWhenTheNextIsSent) {
  NatState nat;
  const udp::endpoint server = stun_ep("192.0.2.1", 3478);
  const auto old = request(nat, "server", server, t0);
  const auto kept = request(nat, "stun.x", server, t0 + 1s);
  // Sending this request clears out old ones. The first is then exactly 200 s old and gone, the
  // second is 199 s old and kept.
  request(nat, "server", server, t0 + 200s);
  EXPECT_FALSE(answer(nat, old, server, stun_ep("203.0.113.5", 4000), t0 + 200s));
  EXPECT_TRUE(answer(nat, kept, server, stun_ep("203.0.113.5", 4000), t0 + 200s));
}

TEST(StunClient, ObservationRecords) {
  NatState nat;
  // The server is given in mapped form here and answers below in plain form; the record must show
  // the plain one.
  const auto a = request(nat, "stun.b", stun_ep("::ffff:198.51.100.1", 3478), t0);
  const auto b = request(nat, "server", stun_ep("2001:db8::1", 3478), t0);
  // A mapping written as IPv4-mapped IPv6 (MAPPED-ADDRESS) is kept as IPv4.
  Bytes mapped_v4_in_v6 =
      message(0x0101, {{0x0001, mapped_value(stun_ep("::ffff:203.0.113.5", 4000))}}, a);
  ASSERT_TRUE(
      handle_stun_response(nat, stun_ep("198.51.100.1", 3478), mapped_v4_in_v6, t0 + 12340us));
  ASSERT_TRUE(answer(nat, b, stun_ep("2001:db8::1", 3478), stun_ep("2001:db8::99", 4001), t0 + 2s));

  // Sorted by observer, not by time. The round trip is rounded to a tenth of a millisecond, 12.34
  // to 12.3, and the age is cut to whole seconds: the answer at t0 + 12.34 ms is 9.98 s old at t0
  // + 10 s and shows 9.
  const std::vector<StunObservation> expected{
      {"server", "[2001:db8::1]:3478", "[2001:db8::99]:4001", 2000.0, 8},
      {"stun.b", "198.51.100.1:3478", "203.0.113.5:4000", 12.3, 9},
  };
  EXPECT_EQ(stun_observations(nat, t0 + 10s), expected);
  // The mappings have an order of their own, with IPv4 before IPv6, and so differ here from the
  // order of the observers.
  EXPECT_EQ(
      stun_mapped_addrs(nat, t0 + 10s),
      (std::vector<udp::endpoint>{stun_ep("203.0.113.5", 4000), stun_ep("2001:db8::99", 4001)}));
}

TEST(StunClient, FreshnessAndDistinctMappings) {
  NatState nat;
  const udp::endpoint server = stun_ep("192.0.2.1", 3478);
  // Request and answer share one instant, so `at` alone decides the age. The assertion inside
  // leaves only this lambda, not the test.
  const auto observe = [&](const std::string& label, const udp::endpoint& mapped, Instant at) {
    ASSERT_TRUE(answer(nat, request(nat, label, server, at), server, mapped, at));
  };
  observe("old", stun_ep("203.0.113.1", 1), t0 - 200s);  // exactly 200 s old at t0: no longer fresh
  observe("c", stun_ep("2001:db8::5", 4000), t0 - 199s);
  observe("b", stun_ep("203.0.113.5", 4001), t0);
  observe("a", stun_ep("203.0.113.5", 4000), t0);
  observe("d", stun_ep("203.0.113.5", 4000), t0);
  observe("e", stun_ep("198.51.100.200", 65000), t0);

  // Five fresh observers give four mappings, because "a" and "d" saw the same one. The order is
  // IPv4 first, then by address, then by port, whatever the order of arrival.
  EXPECT_EQ(
      stun_mapped_addrs(nat, t0),
      (std::vector<udp::endpoint>{stun_ep("198.51.100.200", 65000), stun_ep("203.0.113.5", 4000),
                                  stun_ep("203.0.113.5", 4001), stun_ep("2001:db8::5", 4000)}));
  // Observations are not merged like the mappings: "a" and "d" both appear, and only the stale
  // "old" is missing.
  std::vector<std::string> labels;
  for (const auto& o : stun_observations(nat, t0)) labels.push_back(o.observer);
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // 199 s later only the answers of t0 remain.
  EXPECT_EQ(stun_mapped_addrs(nat, t0 + 199s).size(), 3u);
  // An answer aged exactly 200 s no longer counts, so the fresh range is below 200 s.
  EXPECT_TRUE(stun_mapped_addrs(nat, t0 + 200s).empty());
}

TEST(StunClient, ChangeSignalOnNewMappingsOnly) {
  NatState nat;
  const udp::endpoint server = stun_ep("192.0.2.1", 3478);
  struct Step {
    const char* what;
    std::string label;
    udp::endpoint mapped;
    bool signalled;
  };
  // The steps build on each other in one state. What counts is the observer's own previous
  // mapping: the last step signals although "server" has already reported the same address.
  const Step steps[] = {
      {"first answer of an observer", "server", stun_ep("203.0.113.5", 4000), true},
      {"same mapping again", "server", stun_ep("203.0.113.5", 4000), false},
      {"another port", "server", stun_ep("203.0.113.5", 4001), true},
      {"another address", "server", stun_ep("203.0.113.6", 4001), true},
      {"another family", "server", stun_ep("2001:db8::5", 4001), true},
      {"a new observer with a known mapping", "stun.x", stun_ep("2001:db8::5", 4001), true},
  };
  Instant at = t0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    at += 1s;
    // The request goes out 5 ms before its answer, giving each step a round trip of 5 ms that the
    // check at the end can tell from the later 7 ms.
    ASSERT_TRUE(answer(nat, request(nat, s.label, server, at - 5ms), server, s.mapped, at));
    // Taking the wake-up also clears it, so each step starts without a leftover from the one
    // before.
    EXPECT_EQ(take_wake(nat.changed()), s.signalled);
  }
  // The unchanged answer still refreshed the observation: its rtt and age are the newest.
  const auto id = request(nat, "stun.x", server, at + 60s);
  ASSERT_TRUE(answer(nat, id, server, stun_ep("2001:db8::5", 4001), at + 60s + 7ms));
  EXPECT_FALSE(take_wake(nat.changed()));
  const auto observed = stun_observations(nat, at + 61s);
  // One record per observer: the five answers to "server" replaced each other.
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[1].observer, "stun.x");
  EXPECT_EQ(observed[1].rtt_ms, 7.0);
  // The answer came 7 ms after at + 60s, so at at + 61s it is 0.993 s old, which is cut to 0.
  EXPECT_EQ(observed[1].age_s, 0u);
}

TEST(StunClient, MappingVaries) {
  struct Case {
    const char* what;
    std::vector<udp::endpoint> addrs;
    bool varies;
  };
  udp::endpoint flow = stun_ep("2001:db8::5", 4000);
  // The endpoint class has no setter for the flow information, so it is written into the
  // underlying sockaddr.
  reinterpret_cast<sockaddr_in6*>(flow.data())->sin6_flowinfo = 7;
  // The endpoints are compared as they stand, without turning mapped IPv6 into IPv4, so callers
  // have to pass addresses in one form. An empty list or a single entry cannot vary.
  const Case cases[] = {
      {"none", {}, false},
      {"one", {stun_ep("203.0.113.5", 4000)}, false},
      {"two equal", {stun_ep("203.0.113.5", 4000), stun_ep("203.0.113.5", 4000)}, false},
      {"ports differ", {stun_ep("203.0.113.5", 4000), stun_ep("203.0.113.5", 4001)}, true},
      {"addresses differ", {stun_ep("203.0.113.5", 4000), stun_ep("203.0.113.6", 4000)}, true},
      {"IPv4 and IPv4-mapped IPv6 are two families",
       {stun_ep("203.0.113.5", 4000), stun_ep("::ffff:203.0.113.5", 4000)},
       true},
      {"flow information differs", {stun_ep("2001:db8::5", 4000), flow}, true},
      {"a difference later in the list",
       {stun_ep("203.0.113.5", 4000), stun_ep("203.0.113.5", 4000), stun_ep("2001:db8::5", 4000)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mapping_varies(c.addrs), c.varies);
  }
}

TEST(StunClient, MappingVariesFromObservations) {
  const udp::endpoint server = stun_ep("192.0.2.1", 3478);
  struct Case {
    const char* what;
    std::vector<std::pair<udp::endpoint, Instant>> seen;  // one observer each
    bool varies;
  };
  const Case cases[] = {
      {"two observers, two ports",
       {{stun_ep("203.0.113.5", 4000), t0}, {stun_ep("203.0.113.5", 4001), t0}},
       true},
      {"two observers, one address",
       {{stun_ep("203.0.113.5", 4000), t0}, {stun_ep("203.0.113.5", 4000), t0}},
       false},
      {"one observer", {{stun_ep("203.0.113.5", 4000), t0}}, false},
      {"the other answer is 200 s old",
       {{stun_ep("203.0.113.5", 4000), t0}, {stun_ep("203.0.113.5", 4001), t0 - 200s}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NatState nat;
    int n = 0;
    for (const auto& [mapped, at] : c.seen) {
      // Each sighting gets its own label, since a second answer under one label would replace the
      // first and leave nothing to compare.
      const auto id = request(nat, "observer " + std::to_string(n++), server, at);
      ASSERT_TRUE(answer(nat, id, server, mapped, at));
    }
    // The list holds distinct fresh mappings only, so two observers of one address give one entry,
    // and so does an answer 200 s old beside a fresh one.
    EXPECT_EQ(mapping_varies(stun_mapped_addrs(nat, t0)), c.varies);
  }
}

TEST(StunClient, ResetForgetsEverythingAndSignals) {
  NatState nat;
  const udp::endpoint server = stun_ep("192.0.2.1", 3478);
  ASSERT_TRUE(answer(nat, request(nat, "server", server), server, stun_ep("203.0.113.5", 4000)));
  // Left unanswered on purpose, to see below whether the reset forgets pending requests too.
  const auto outstanding = request(nat, "stun.x", server);
  // Clears the signal of the first answer; otherwise the check after the reset would pass even if
  // the reset gave none.
  EXPECT_TRUE(take_wake(nat.changed()));

  stun_reset(nat);
  EXPECT_TRUE(take_wake(nat.changed()));
  EXPECT_TRUE(stun_observations(nat, t0).empty());
  EXPECT_TRUE(stun_mapped_addrs(nat, t0).empty());
  // A late answer to a request from before the reset is refused, so it cannot bring an old mapping
  // back.
  EXPECT_FALSE(answer(nat, outstanding, server, stun_ep("203.0.113.5", 4000)));
}

TEST(StunClient, SocketHook) {
  auto nat = std::make_shared<NatState>();
  const udp::endpoint server = stun_ep("192.0.2.1", 3478);
  const auto id = request(*nat, "server", server);
  const auto hook = stun_hook(nat);
  const Bytes response = binding_success_bytes(id, stun_ep("203.0.113.5", 4000));
  // The same bytes are refused from a wrong address and accepted below from the right one, there
  // in the mapped form an IPv6 socket reports. The result tells the socket whether the datagram
  // was consumed.
  EXPECT_FALSE(hook(response, stun_ep("192.0.2.9", 3478)));
  EXPECT_TRUE(hook(response, stun_ep("::ffff:192.0.2.1", 3478)));
  // The answer taken through the hook lands in the state the test still holds, so hook and queries
  // share one NatState.
  EXPECT_EQ(stun_mapped_addrs(*nat), std::vector<udp::endpoint>{stun_ep("203.0.113.5", 4000)});
}

}  // namespace
}  // namespace vq::net
