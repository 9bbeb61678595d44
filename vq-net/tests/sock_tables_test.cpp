// Tests of the socket object's tables: fake addresses, relay messages, route table and relay
// demultiplexing, the route-change signal, the traffic table and the drop filter.
#include "vq-net/sock_tables.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"

namespace vq::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

udp::endpoint ep(const std::string& ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

// A fixed instant far from the clock's epoch, so that "an hour earlier" is still valid.
const Instant table_t0 = Instant{} + 1000h;

// ---- Addresses ---------------------------------------------------------------------------------

TEST(FakeAddr, LayoutAndRoundTrip) {
  // The id fills the last 32 bits in network order: 0x01020304 becomes the groups 0102:0304,
  // printed without leading zeros as 102:304. The fourth group tells the kinds apart, 1 for routes
  // and 3 for relay links, and the port is 1 in both.
  EXPECT_EQ(addr_text(route_addr(0x01020304)), "[fd74:6f6c:7661:1::102:304]:1");
  EXPECT_EQ(addr_text(relay_link_addr(5)), "[fd74:6f6c:7661:3::5]:1");
  // Takes in both ends of the id range. Id 0 must come back as a value and not as "no id", and
  // neither parser may accept an address of the other kind, even though the low bits are equal.
  for (std::uint32_t id : {0u, 1u, 0x01020304u, 0xffffffffu}) {
    EXPECT_EQ(route_id_of(route_addr(id)), id);
    EXPECT_EQ(relay_link_id_of(relay_link_addr(id)), id);
    EXPECT_EQ(route_id_of(relay_link_addr(id)), std::nullopt);
    EXPECT_EQ(relay_link_id_of(route_addr(id)), std::nullopt);
  }
}

// Expected result of both parsers for one address. At most one of the two optionals holds an id,
// and both are empty for an ordinary address.
struct RecogniseCase {
  const char* name;
  udp::endpoint addr;
  std::optional<std::uint32_t> route;
  std::optional<std::uint32_t> link;
};

class FakeAddrRecognise : public ::testing::TestWithParam<RecogniseCase> {};

// Recognition ignores the port, although the builders write port 1. The rest of the address must
// match exactly.
TEST_P(FakeAddrRecognise, OnlyExactPrefixAndZeroGap) {
  EXPECT_EQ(route_id_of(GetParam().addr), GetParam().route);
  EXPECT_EQ(relay_link_id_of(GetParam().addr), GetParam().link);
}

// In "gap_not_zero" the sixth group is 1 while the low 32 bits still read as 7, so a parser that
// looked only at prefix and id would wrongly accept it. The IPv4 cases check that addresses of the
// other family, plain or mapped, give no id.
INSTANTIATE_TEST_SUITE_P(
    Addresses, FakeAddrRecognise,
    ::testing::Values(
        RecogniseCase{"route_any_port", ep("fd74:6f6c:7661:1::7", 443), 7u, std::nullopt},
        RecogniseCase{"link_any_port", ep("fd74:6f6c:7661:3::9", 0), std::nullopt, 9u},
        RecogniseCase{"gap_not_zero", ep("fd74:6f6c:7661:1:0:1:0:7", 1), std::nullopt,
                      std::nullopt},
        RecogniseCase{"other_kind", ep("fd74:6f6c:7661:2::7", 1), std::nullopt, std::nullopt},
        RecogniseCase{"other_prefix", ep("fd74:6f6c:7662:1::7", 1), std::nullopt, std::nullopt},
        RecogniseCase{"ipv4", ep("10.0.0.7", 1), std::nullopt, std::nullopt},
        RecogniseCase{"ipv4_mapped", ep("::ffff:10.0.0.7", 1), std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// One input with the text expected after each conversion. Comparing text makes the address family
// and the scope visible in a failure message.
struct FormCase {
  udp::endpoint in;
  std::string canonical;  // addr_text of canonical_addr
  std::string v6;         // addr_text of to_v6
  std::string text;       // addr_text as given
};

TEST(AddrForms, CanonicalV6AndText) {
  udp::endpoint scoped(asio::ip::make_address_v6("fe80::1"), 4000);
  {
    // The endpoint hands out its address by value, so the scope is set on a copy that must then be
    // written back.
    auto ip = scoped.address().to_v6();
    ip.scope_id(7);
    scoped.address(ip);
  }
  const FormCase cases[] = {
      {ep("::ffff:10.0.0.5", 4000), "10.0.0.5:4000", "[::ffff:10.0.0.5]:4000",
       "[::ffff:10.0.0.5]:4000"},
      {scoped, "[fe80::1]:4000", "[fe80::1%7]:4000", "[fe80::1%7]:4000"},
      {ep("10.0.0.5", 4000), "10.0.0.5:4000", "[::ffff:10.0.0.5]:4000", "10.0.0.5:4000"},
      {ep("2001:db8::1", 443), "[2001:db8::1]:443", "[2001:db8::1]:443", "[2001:db8::1]:443"},
      {ep("::", 0), "[::]:0", "[::]:0", "[::]:0"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(addr_text(canonical_addr(c.in)), c.canonical);
    EXPECT_EQ(addr_text(to_v6(c.in)), c.v6);
    EXPECT_EQ(addr_text(c.in), c.text);
  }
  // Checked on the field itself, because asio compares the scope too: a leftover 7 would make two
  // canonical forms of one address unequal.
  EXPECT_EQ(canonical_addr(scoped).address().to_v6().scope_id(), 0u);
  EXPECT_EQ(ip_text(scoped.address()), "fe80::1%7");
}

// ---- Relay messages ----------------------------------------------------------------------------

TEST(RelayMsg, BuiltBytes) {
  const Bytes payload{0xc0, 0xff};
  // A data message is an eight-byte header followed by the payload: type 1, three zero bytes, then
  // the route id with its highest byte first.
  EXPECT_EQ(relay_data_msg(0x01020304, payload), (Bytes{1, 0, 0, 0, 1, 2, 3, 4, 0xc0, 0xff}));

  Bytes token(kRelayTokenLen);
  // Every token byte differs, so a shifted, reversed or cut copy cannot pass the comparison below.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xa0 + i);
  const Bytes reg = relay_registration_msg(7, kRoleResponder, token);
  // Eight header bytes plus the token. This is an ASSERT because the iterator ranges below need
  // those bytes to exist. The role sits in the second byte, hence {2, 1, ...} for the responder.
  ASSERT_EQ(reg.size(), 32u);
  EXPECT_EQ(Bytes(reg.begin(), reg.begin() + 8), (Bytes{2, 1, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(Bytes(reg.begin() + 8, reg.end()), token);

  // In a reply the second byte is the role and the third the reachable flag, so an initiator that
  // is reachable gives 3, 0, 1, 0. The large id shows that all four id bytes are written.
  EXPECT_EQ(relay_reply_msg(0xfffffffe, kRoleInitiator, true),
            (Bytes{3, 0, 1, 0, 0xff, 0xff, 0xff, 0xfe}));
}

TEST(RelayMsg, ParsesHeader) {
  // The last four bytes are the id, so 0, 0, 1, 0 gives 256.
  EXPECT_EQ(parse_relay_header(Bytes{3, 1, 1, 0, 0, 0, 1, 0}),
            (RelayHeader{kRelayReply, 1, 1, 256}));
  // Parsing only splits the header: it accepts odd values in the role and flag bytes, ignores the
  // fourth byte and allows trailing data. The id has its top bit set, which would expose a sign
  // error when the bytes are joined.
  EXPECT_EQ(parse_relay_header(Bytes{1, 9, 9, 9, 0x80, 0, 0, 1, 42}),
            (RelayHeader{kRelayData, 9, 9, 0x80000001u}));
  // Seven bytes are one short of a header, so the result is empty and nothing is read past the
  // end.
  EXPECT_EQ(parse_relay_header(Bytes{3, 1, 1, 0, 0, 0, 1}), std::nullopt);
}

// ---- Relay demultiplexing ----------------------------------------------------------------------

const udp::endpoint main_v4 = ep("192.0.2.1", 3478);
// The form in which the table keeps main_v4. The route is added with the plain IPv4 endpoint, and
// current_relay answers with this mapped one.
const udp::endpoint main_addr = ep("::ffff:192.0.2.1", 3478);
const udp::endpoint relay_a = ep("::ffff:198.51.100.1", 3478);
// A made-up relay link address rather than a network one. It lets the table treat a link like any
// other source address.
const udp::endpoint relay_b = relay_link_addr(5);
const udp::endpoint stranger = ep("::ffff:203.0.113.9", 3478);
constexpr std::uint32_t route_id = 7;

// The token is the first letter of the name repeated, so "a" and "b" get different tokens that a
// test can rebuild without reading the entry. The label has the form that current_relay returns
// for a selected relay.
RelayEntry relay_entry(const std::string& name, const udp::endpoint& addr, std::uint8_t transport,
                       std::uint8_t role) {
  RelayEntry e;
  e.name = name;
  e.label = name + (transport == kTransportLink ? "/tcp " : "/udp ") + addr_text(addr);
  e.token = Bytes(kRelayTokenLen, static_cast<std::uint8_t>(name[0]));
  e.addr = addr;
  e.transport = transport;
  e.role = role;
  return e;
}

// Route 7 over its own address with relays A (UDP) and B (relay link), both in `role`.
void add_sample_route(RouteTable& table, std::uint8_t role) {
  // The route has to exist before its relays are set, since relays for an absent route are
  // discarded. The final 4 is stored as main_rank.
  table.add_route(route_id, main_v4);
  table.set_route_relays(route_id,
                         {relay_entry("a", relay_a, kTransportUdp, role),
                          relay_entry("b", relay_b, kTransportLink, role)},
                         4);
}

// With a payload length of 0 this is a bare eight-byte header, which demux does not take for relay
// data.
Bytes data_msg(std::uint32_t id, std::size_t payload_len) {
  return relay_data_msg(id, Bytes(payload_len, 0x40));
}

// One datagram against the sample route. The optionals prepare the entry beforehand, and an empty
// `change` means that the datagram must leave the entry exactly as it was.
struct DemuxCase {
  const char* name;
  std::uint8_t role;                    // role of both relay entries
  std::optional<std::size_t> selected;  // selection before the datagram
  std::optional<Instant> reg_sent_a;    // registration instant of entry A
  Bytes datagram;
  udp::endpoint src;
  Demux want;
  std::function<void(RouteEntry&)> change;  // what the datagram changes in the entry
};

class RelayDemux : public ::testing::TestWithParam<DemuxCase> {};

TEST_P(RelayDemux, ClassifiesAndUpdatesRoute) {
  const DemuxCase& c = GetParam();
  RouteTable table;
  add_sample_route(table, c.role);
  // Makes the selection an hour early, so that a selected_at rewritten by demux at table_t0
  // differs from one that was kept.
  if (c.selected) table.note_route_activity(route_id, true, *c.selected, {}, table_t0 - 1h);
  // Called only for its side effect: it stamps reg_sent on entry 0, from which a later reply gets
  // its round-trip time. The returned message is not needed.
  if (c.reg_sent_a) table.route_registrations(route_id, 0, *c.reg_sent_a);
  // The snapshot is taken after the preparation and before demux. Each case therefore describes
  // only the difference, and comparing whole entries also catches a field that changed
  // unexpectedly.
  RouteEntry want = *table.route_entry(route_id);
  if (c.change) c.change(want);

  EXPECT_EQ(table.demux(c.datagram, c.src, table_t0), c.want);
  EXPECT_EQ(table.route_entry(route_id), want);
}

// Only a routed result carries a route id. For the other two kinds the id is 0.
const Demux consumed{DemuxKind::consumed, 0};
const Demux plain{DemuxKind::plain, 0};
const Demux routed{DemuxKind::route, route_id};

// The second column is the role, 0 for the initiator and 1 for the responder. Data needs at least
// one payload byte, a known route and a source that belongs to it; without the payload byte it is
// plain, and without the other two it is consumed unseen. Only the responder moves its selection
// to where data arrives from. A reply must be exactly eight bytes long.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, RelayDemux,
    ::testing::Values(
        DemuxCase{"data_of_exactly_8_bytes_is_plain",
                  0,
                  {},
                  {},
                  data_msg(route_id, 0),
                  relay_a,
                  plain,
                  {}},
        DemuxCase{"data_through_relay",
                  0,
                  {},
                  {},
                  data_msg(route_id, 1),
                  relay_a,
                  routed,
                  [](RouteEntry& r) { r.relays[0].heard = table_t0; }},
        DemuxCase{"data_through_relay_link",
                  0,
                  {},
                  {},
                  data_msg(route_id, 100),
                  relay_b,
                  routed,
                  [](RouteEntry& r) { r.relays[1].heard = table_t0; }},
        DemuxCase{"data_through_own_address",
                  0,
                  {},
                  {},
                  data_msg(route_id, 1),
                  main_addr,
                  routed,
                  [](RouteEntry& r) { r.main_heard = table_t0; }},
        DemuxCase{"data_own_address_from_ipv4_only_socket",
                  0,
                  {},
                  {},
                  data_msg(route_id, 1),
                  main_v4,
                  routed,
                  [](RouteEntry& r) { r.main_heard = table_t0; }},
        DemuxCase{
            "data_from_stranger_dropped", 0, {}, {}, data_msg(route_id, 1), stranger, consumed, {}},
        DemuxCase{
            "data_for_unknown_route_dropped", 0, {}, {}, data_msg(8, 1), relay_a, consumed, {}},
        DemuxCase{"initiator_keeps_selection_on_own_address",
                  0,
                  1,
                  {},
                  data_msg(route_id, 1),
                  main_addr,
                  routed,
                  [](RouteEntry& r) { r.main_heard = table_t0; }},
        DemuxCase{"initiator_keeps_selection_on_other_relay",
                  0,
                  1,
                  {},
                  data_msg(route_id, 1),
                  relay_a,
                  routed,
                  [](RouteEntry& r) { r.relays[0].heard = table_t0; }},
        DemuxCase{"responder_follows_to_relay",
                  1,
                  {},
                  {},
                  data_msg(route_id, 1),
                  relay_b,
                  routed,
                  [](RouteEntry& r) {
                    // Data from an unselected relay makes the responder select it. The same
                    // instant goes into heard and selected_at, and main_back stays untouched
                    // because the route is leaving its own address, not returning to it.
                    r.relays[1].heard = table_t0;
                    r.relays[1].selected_at = table_t0;
                    r.selected = 1;
                  }},
        DemuxCase{"responder_follows_from_relay_to_relay",
                  1,
                  0,
                  {},
                  data_msg(route_id, 1),
                  relay_b,
                  routed,
                  [](RouteEntry& r) {
                    // Only the new relay is stamped. Entry 0 keeps the selected_at from its
                    // earlier selection.
                    r.relays[1].heard = table_t0;
                    r.relays[1].selected_at = table_t0;
                    r.selected = 1;
                  }},
        DemuxCase{"responder_on_selected_relay_keeps_selected_at",
                  1,
                  1,
                  {},
                  data_msg(route_id, 1),
                  relay_b,
                  routed,
                  [](RouteEntry& r) { r.relays[1].heard = table_t0; }},
        DemuxCase{"responder_follows_back_to_own_address",
                  1,
                  0,
                  {},
                  data_msg(route_id, 1),
                  main_addr,
                  routed,
                  [](RouteEntry& r) {
                    // Going back to the own address clears the selection and records when that
                    // happened in main_back. Without a selection to leave, as in the next case,
                    // main_back is not written.
                    r.main_heard = table_t0;
                    r.main_back = table_t0;
                    r.selected.reset();
                  }},
        DemuxCase{"responder_on_own_address_without_selection",
                  1,
                  {},
                  {},
                  data_msg(route_id, 1),
                  main_addr,
                  routed,
                  [](RouteEntry& r) { r.main_heard = table_t0; }},
        DemuxCase{"reply_after_registration",
                  0,
                  {},
                  table_t0 - 40ms,
                  relay_reply_msg(route_id, 0, true),
                  relay_a,
                  consumed,
                  [](RouteEntry& r) {
                    // The round-trip time is the reply instant less reg_sent: table_t0 - (table_t0
                    // - 40ms) = 40ms. A reply does not touch `heard`, which is for data only. The
                    // role in the reply must equal that of the entry, otherwise the message is
                    // consumed without effect.
                    r.relays[0].reg_reply = table_t0;
                    r.relays[0].reachable = true;
                    r.relays[0].rtt = 40ms;
                  }},
        DemuxCase{"reply_without_registration_has_no_rtt",
                  0,
                  {},
                  {},
                  relay_reply_msg(route_id, 0, false),
                  relay_a,
                  consumed,
                  [](RouteEntry& r) { r.relays[0].reg_reply = table_t0; }},
        DemuxCase{"reply_for_other_role_changes_nothing",
                  0,
                  {},
                  table_t0 - 40ms,
                  relay_reply_msg(route_id, 1, true),
                  relay_a,
                  consumed,
                  {}},
        DemuxCase{"reply_from_stranger_changes_nothing",
                  0,
                  {},
                  {},
                  relay_reply_msg(route_id, 0, true),
                  stranger,
                  consumed,
                  {}},
        DemuxCase{"reply_for_unknown_route",
                  0,
                  {},
                  {},
                  relay_reply_msg(8, 0, true),
                  relay_a,
                  consumed,
                  {}},
        DemuxCase{"reply_of_9_bytes_is_plain",
                  0,
                  {},
                  {},
                  Bytes{3, 0, 1, 0, 0, 0, 0, 7, 0},
                  relay_a,
                  plain,
                  {}},
        DemuxCase{"registration_type_is_plain",
                  0,
                  {},
                  {},
                  relay_registration_msg(route_id, 0, Bytes(24, 1)),
                  relay_a,
                  plain,
                  {}},
        DemuxCase{
            "short_datagram_is_plain", 0, {}, {}, Bytes{1, 0, 0, 0, 0, 0, 7}, relay_a, plain, {}},
        DemuxCase{"quic_packet_is_plain", 0, {}, {}, Bytes(1200, 0xc3), relay_a, plain, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A route without relay entries follows too; there is nothing to select, so nothing changes.
TEST(RelayDemuxNoRelays, OwnAddressOnly) {
  RouteTable table;
  table.add_route(route_id, main_v4);
  EXPECT_EQ(table.demux(data_msg(route_id, 3), main_addr, table_t0), routed);
  const auto entry = table.route_entry(route_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->main_heard, table_t0);
  EXPECT_EQ(entry->selected, std::nullopt);
  // main_back marks the end of a relay selection, and here there was none.
  EXPECT_EQ(entry->main_back, std::nullopt);
}

// ---- Route table operations --------------------------------------------------------------------

TEST(RouteTable, AddReplaceRemoveAndCurrentRelay) {
  RouteTable table;
  // An absent route gives no result at all. An existing route without a selection gives its own
  // address with an empty label, so callers can tell the two apart.
  EXPECT_EQ(table.current_relay(route_id), std::nullopt);
  EXPECT_FALSE(table.contains_route(route_id));

  add_sample_route(table, kRoleInitiator);
  EXPECT_TRUE(table.contains_route(route_id));
  EXPECT_EQ(table.current_relay(route_id), (CurrentRelay{main_addr, std::nullopt}));
  EXPECT_EQ(table.route_entry(route_id)->main_rank, 4u);

  // A single call can do both jobs: select entry 1 and count a try on the own address. The
  // selection alone decides what current_relay reports.
  table.note_route_activity(route_id, true, 1, ActivityTarget::main(), table_t0);
  EXPECT_EQ(table.current_relay(route_id),
            (CurrentRelay{relay_b, "b/tcp [fd74:6f6c:7661:3::5]:1"}));

  // New relays drop the selection.
  table.set_route_relays(route_id, {relay_entry("c", relay_a, kTransportUdp, 0)}, 2);
  // The old index 1 would point past the end of the new one-element list, so it cannot survive the
  // change.
  EXPECT_EQ(table.current_relay(route_id), (CurrentRelay{main_addr, std::nullopt}));
  EXPECT_EQ(table.route_entry(route_id)->main_rank, 2u);

  // Adding again starts afresh.
  table.add_route(route_id, relay_a);
  // Everything but id and address is at its default, so the comparison proves that relays, rank,
  // selection and counters of the previous route are all gone.
  RouteEntry fresh;
  fresh.id = route_id;
  fresh.addr = relay_a;
  EXPECT_EQ(table.route_entry(route_id), fresh);

  table.remove_route(route_id);
  // The second removal finds nothing and must be harmless.
  table.remove_route(route_id);
  EXPECT_FALSE(table.contains_route(route_id));
  EXPECT_EQ(table.current_relay(route_id), std::nullopt);

  // Relays for an absent route are discarded.
  table.set_route_relays(9, {relay_entry("a", relay_a, kTransportUdp, 0)}, 0);
  EXPECT_FALSE(table.contains_route(9));
  // relay_a was listed by the discarded relays only; an answer of true would mean that they were
  // stored somewhere after all.
  EXPECT_FALSE(table.is_external_relay_addr(relay_a));
}

// One call of note_route_activity on the sample route. `select` and `index` say which relay should
// be current afterwards, and `target` says whose tries are counted; the two are independent.
struct ActivityCase {
  const char* name;
  std::optional<std::size_t> selected;  // before, selected an hour earlier
  bool select;
  std::size_t index;
  ActivityTarget target;
  std::function<void(RouteEntry&)> change;
};

class NoteRouteActivity : public ::testing::TestWithParam<ActivityCase> {};

TEST_P(NoteRouteActivity, CountsAndSelects) {
  const ActivityCase& c = GetParam();
  RouteTable table;
  add_sample_route(table, kRoleInitiator);
  if (c.selected) table.note_route_activity(route_id, true, *c.selected, {}, table_t0 - 1h);
  RouteEntry want = *table.route_entry(route_id);
  // Called without a check, so each case has to supply a function, even an empty one. Calling an
  // unset std::function throws.
  c.change(want);

  table.note_route_activity(route_id, c.select, c.index, c.target, table_t0);
  EXPECT_EQ(table.route_entry(route_id), want);
}

// The sample route has two entries, so index 2 is the first invalid one. As a selection it means
// the own address; as a target it counts nothing. Selecting the entry that is already current
// leaves selected_at alone, yet the try is still counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoteRouteActivity,
    ::testing::Values(
        ActivityCase{"select_entry_and_count_it",
                     {},
                     true,
                     1,
                     ActivityTarget::entry(1),
                     [](RouteEntry& r) {
                       // Counting fills tried and tries, selecting fills selected_at and selected.
                       // Both use the instant passed in.
                       r.relays[1].tried = table_t0;
                       r.relays[1].tries = 1;
                       r.relays[1].selected_at = table_t0;
                       r.selected = 1;
                     }},
        ActivityCase{"already_selected_keeps_selected_at", 1, true, 1, ActivityTarget::none(),
                     [](RouteEntry&) {}},
        ActivityCase{"already_selected_still_counts", 1, true, 1, ActivityTarget::main(),
                     [](RouteEntry& r) {
                       r.main_try = table_t0;
                       r.main_tries = 1;
                     }},
        ActivityCase{"switch_between_entries", 0, true, 1, ActivityTarget::none(),
                     [](RouteEntry& r) {
                       r.relays[1].selected_at = table_t0;
                       r.selected = 1;
                     }},
        ActivityCase{"deselect_goes_back_to_main", 0, false, 0, ActivityTarget::main(),
                     [](RouteEntry& r) {
                       // Leaving relay 0 sets main_back, while the counted try goes to main_try
                       // and main_tries. Entry 0 is not changed by being deselected.
                       r.main_try = table_t0;
                       r.main_tries = 1;
                       r.main_back = table_t0;
                       r.selected.reset();
                     }},
        ActivityCase{"index_out_of_range_goes_back_to_main", 1, true, 2, ActivityTarget::none(),
                     [](RouteEntry& r) {
                       r.main_back = table_t0;
                       r.selected.reset();
                     }},
        ActivityCase{"nothing_selected_stays_without_main_back",
                     {},
                     false,
                     0,
                     ActivityTarget::none(),
                     [](RouteEntry&) {}},
        ActivityCase{"target_out_of_range_counts_nothing",
                     {},
                     false,
                     0,
                     ActivityTarget::entry(2),
                     [](RouteEntry&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouteTable, ActivityOnAbsentRouteIsIgnored) {
  RouteTable table;
  // Noting activity must not create the route as a by-product.
  table.note_route_activity(3, true, 0, ActivityTarget::main(), table_t0);
  EXPECT_FALSE(table.contains_route(3));
}

TEST(RouteTable, ResetTries) {
  RouteTable table;
  add_sample_route(table, kRoleInitiator);
  // A second route shows that a reset of one route leaves others alone, and that the reset of all
  // reaches beyond the first.
  table.add_route(8, relay_a);
  table.set_route_relays(8, {relay_entry("c", stranger, kTransportUdp, 0)}, 0);
  // Leaves two tries on each of the three targets. Selection is off throughout, so only the
  // counters and their instants move.
  for (const ActivityTarget target :
       {ActivityTarget::main(), ActivityTarget::entry(0), ActivityTarget::entry(1)}) {
    table.note_route_activity(route_id, false, 0, target, table_t0);
    table.note_route_activity(route_id, false, 0, target, table_t0);
  }
  table.note_route_activity(8, false, 0, ActivityTarget::entry(0), table_t0);
  table.note_route_activity(8, false, 0, ActivityTarget::main(), table_t0);

  table.reset_route_tries(route_id, true, 0);
  // Index 5 names no entry and is ignored. It must not fall back to the own address, whose count
  // is still 2 below.
  table.reset_route_tries(route_id, true, 5);
  auto r = *table.route_entry(route_id);
  EXPECT_EQ(r.relays[0].tries, 0u);
  EXPECT_EQ(r.relays[0].tried, std::nullopt);
  EXPECT_EQ(r.relays[1].tries, 2u);
  EXPECT_EQ(r.main_tries, 2u);

  // With false the reset applies to the own address and the index plays no part: entry 1 keeps its
  // two tries.
  table.reset_route_tries(route_id, false, 0);
  r = *table.route_entry(route_id);
  EXPECT_EQ(r.main_tries, 0u);
  EXPECT_EQ(r.main_try, std::nullopt);
  EXPECT_EQ(r.relays[1].tries, 2u);

  table.reset_all_route_tries();
  for (std::uint32_t id : {route_id, 8u}) {
    r = *table.route_entry(id);
    EXPECT_EQ(r.main_tries, 0u);
    EXPECT_EQ(r.main_try, std::nullopt);
    for (const RelayEntry& e : r.relays) {
      EXPECT_EQ(e.tries, 0u);
      EXPECT_EQ(e.tried, std::nullopt);
    }
  }
}

TEST(RouteTable, Registrations) {
  RouteTable table;
  add_sample_route(table, kRoleResponder);
  // The same tokens that relay_entry derives from the names "a" and "b".
  const Bytes token_a(kRelayTokenLen, 'a');
  const Bytes token_b(kRelayTokenLen, 'b');

  // Without an index there is one message per relay, in the order of the entries, each with the
  // address it must go to. Building them also stamps reg_sent, so a caller should ask only for
  // what it is about to send.
  const auto all = table.route_registrations(route_id, std::nullopt, table_t0);
  EXPECT_EQ(all, (std::vector<RelayRegistration>{
                     {relay_registration_msg(route_id, kRoleResponder, token_a), relay_a},
                     {relay_registration_msg(route_id, kRoleResponder, token_b), relay_b}}));
  auto r = *table.route_entry(route_id);
  EXPECT_EQ(r.relays[0].reg_sent, table_t0);
  EXPECT_EQ(r.relays[1].reg_sent, table_t0);

  // With an index only that entry is built and stamped. The later instant makes it visible that
  // entry 0 keeps its old reg_sent.
  const auto one = table.route_registrations(route_id, 1, table_t0 + 1s);
  EXPECT_EQ(one, (std::vector<RelayRegistration>{
                     {relay_registration_msg(route_id, kRoleResponder, token_b), relay_b}}));
  r = *table.route_entry(route_id);
  EXPECT_EQ(r.relays[0].reg_sent, table_t0);
  EXPECT_EQ(r.relays[1].reg_sent, table_t0 + 1s);

  // An index past the end and an unknown route both give an empty list rather than an error.
  EXPECT_TRUE(table.route_registrations(route_id, 2, table_t0).empty());
  EXPECT_TRUE(table.route_registrations(9, std::nullopt, table_t0).empty());
}

TEST(RouteTable, RelayAddressesAcrossRoutes) {
  RouteTable table;
  add_sample_route(table, kRoleInitiator);
  // One lower than relay_a in its last byte, but on a higher port and in the route added second.
  // It can come first in the list only if addresses are ordered by value, not by route.
  const udp::endpoint relay_c = ep("::ffff:198.51.100.0", 9000);
  table.add_route(8, main_v4);
  table.set_route_relays(
      8,
      {relay_entry("c", relay_c, kTransportUdp, 0), relay_entry("a", relay_a, kTransportUdp, 0),
       relay_entry("d", relay_link_addr(6), kTransportLink, 0)},
      0);

  // relay_a serves both routes but is listed once. The relay links 5 and 6 are left out, as are
  // the routes' own addresses.
  EXPECT_EQ(table.route_addrs(), (std::vector<udp::endpoint>{relay_c, relay_a}));

  // In contrast to the list above, this lookup does accept relay links. It compares address and
  // port exactly and converts nothing, so callers must pass the IPv6-mapped form.
  const struct {
    udp::endpoint addr;
    bool relay;
  } cases[] = {
      {relay_a, true},
      {relay_b, true},
      {relay_link_addr(6), true},
      {ep("198.51.100.1", 3478), false},  // stored form only
      {main_addr, false},                 // a route's own address is not an external relay
      {ep("::ffff:198.51.100.1", 3479), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.is_external_relay_addr(c.addr), c.relay) << addr_text(c.addr);
  }
}

// ---- Relay predicates --------------------------------------------------------------------------

struct AliveCase {
  const char* name;
  // Ages count back from table_t0. An empty one leaves the instant in the entry unset, meaning
  // that it never happened.
  std::optional<Clock::duration> reply_age;
  std::optional<Clock::duration> sent_age;
  bool reachable;
  bool alive;
};

// Two limits apply. A reply must be less than 15 s old, and a registration sent after the last
// reply may be outstanding for at most 1 s. With a reply 5 s old and a registration sent 1001 ms
// ago the relay has been silent too long; sent 5 s ago, at the reply instant itself, nothing
// counts as outstanding. The reachable flag must be set in any case.
TEST(RelayPredicates, Alive) {
  const AliveCase cases[] = {
      {"never_answered", std::nullopt, 1s, true, false},
      {"fresh_reply", 2s, 3s, true, true},
      {"fresh_reply_never_sent", 2s, std::nullopt, true, true},
      {"not_reachable", 2s, 3s, false, false},
      {"reply_almost_15s", 14999ms, 15s, true, true},
      {"reply_15s_old", 15s, 16s, true, false},
      {"outstanding_1s", 5s, 1s, true, true},
      {"outstanding_over_1s", 5s, 1001ms, true, false},
      {"sent_with_reply_instant", 5s, 5s, true, true},
  };
  for (const AliveCase& c : cases) {
    RelayEntry e;
    if (c.reply_age) e.reg_reply = table_t0 - *c.reply_age;
    if (c.sent_age) e.reg_sent = table_t0 - *c.sent_age;
    e.reachable = c.reachable;
    EXPECT_EQ(relay_alive(e, table_t0), c.alive) << c.name;
  }
}

// The wait starts at 60 s and doubles from the second try on: 5 tries give 60 * 2^4 = 960 s, and 6
// would give 1920 s but are capped at 1800 s. The largest count makes sure that the doubling
// cannot overflow or shift too far.
TEST(RelayPredicates, RetryDue) {
  const struct {
    std::uint32_t tries;
    Clock::duration wait;
  } cases[] = {{0, 60s},  {1, 60s},   {2, 120s},  {3, 240s},   {4, 480s},
               {5, 960s}, {6, 1800s}, {7, 1800s}, {40, 1800s}, {0xffffffffu, 1800s}};
  for (const auto& c : cases) {
    RelayEntry e;
    e.tries = c.tries;
    // Without a `tried` instant there is nothing to wait for, whatever the counter says.
    EXPECT_TRUE(relay_retry_due(e, table_t0)) << "never tried, " << c.tries;
    e.tried = table_t0;
    // The limit is inclusive: one millisecond early is not due, the exact instant is.
    EXPECT_FALSE(relay_retry_due(e, table_t0 + c.wait - 1ms)) << c.tries;
    EXPECT_TRUE(relay_retry_due(e, table_t0 + c.wait)) << c.tries;
  }
}

// ---- Route-change signal -----------------------------------------------------------------------

asio::awaitable<void> wait_into(SocketState& state, Clock::duration timeout,
                                std::optional<bool>& out) {
  // `out` stays empty until the wait ends, then holds true for a raise and false for a time-out.
  // State and result are taken by reference and must outlive the coroutine.
  out = co_await state.wait_route_change(timeout);
}

TEST(RouteChange, RaiseWakesOnlyTheTasksWaitingThen) {
  asio::io_context io;
  SocketState state;
  std::optional<bool> first;
  std::optional<bool> second;
  asio::co_spawn(io, wait_into(state, 1h, first), asio::detached);
  asio::co_spawn(io, wait_into(state, 1h, second), asio::detached);
  // poll runs what is ready without blocking, so each coroutine goes as far as its wait. If the
  // raise came before this, it would miss them.
  io.poll();  // both are waiting now
  // Tests whether either result is present, not whether it is true.
  ASSERT_FALSE(first || second);

  // Joining at once ensures that the raise is complete before the late waiter exists, while still
  // coming from a foreign thread.
  std::thread([&] { state.raise_route_change(); }).join();
  // Begins after the raise: only its time-out ends it.
  std::optional<bool> late;
  asio::co_spawn(io, wait_into(state, 1ms, late), asio::detached);
  // Returns once all three coroutines have ended. The one-hour waits would hold it up if the raise
  // had not reached them.
  io.run();

  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
  EXPECT_EQ(late, false);
}

TEST(RouteChange, RaisedFromAnotherThreadWhileRunning) {
  asio::io_context io;
  // Keeps run() in the other thread from returning until the guard is released.
  auto work = asio::make_work_guard(io);
  SocketState state;
  std::optional<bool> woken;
  std::atomic<bool> done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wait_into(state, 1h, woken);
        done = true;
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  // A raise is not remembered, and this thread cannot see when the coroutine has begun to wait. It
  // therefore repeats the raise until one lands.
  while (!done) {
    state.raise_route_change();
    std::this_thread::yield();
  }
  // The guard goes first, since join would otherwise wait for a run() that never ends. `woken` is
  // read only after the join, when no other thread can write it.
  work.reset();
  runner.join();
  EXPECT_EQ(woken, true);
}

TEST(RouteChange, CancelledByAwaitableOr) {
  using namespace vq::aio::race_operators;
  asio::io_context io;
  SocketState state;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Ends well before the one-hour wait, so the timer is certain to win.
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto result =
            co_await (state.wait_route_change(1h) || timer.async_wait(asio::use_awaitable));
        // The index follows the order of the operands: 0 is the route change, 1 the timer.
        winner = result.index();
      },
      asio::detached);
  // Returning promptly is part of the test: a waiter that ignored its cancellation would keep the
  // context busy for an hour.
  io.run();
  EXPECT_EQ(winner, 1u);
  // The cancelled waiter is gone: a later raise has nobody to wake and does not fail.
  state.raise_route_change();
}

// ---- Traffic table -----------------------------------------------------------------------------

TEST(TrafficTable, CountsByCanonicalAddress) {
  TrafficTable table;
  // The mapped and the plain form are one address here, so the first three calls share an entry: 1
  // sent, 2 received, with the last instant of each direction. Another port is another entry.
  table.note_traffic(ep("::ffff:192.0.2.1", 5000), true, table_t0);
  table.note_traffic(ep("192.0.2.1", 5000), false, table_t0 + 1s);
  table.note_traffic(ep("192.0.2.1", 5000), false, table_t0 + 2s);
  table.note_traffic(ep("192.0.2.1", 5001), true, table_t0);

  EXPECT_EQ(table.traffic_of(ep("::ffff:192.0.2.1", 5000)),
            (AddrTraffic{ep("192.0.2.1", 5000), 1, 2, table_t0, table_t0 + 2s}));
  EXPECT_EQ(table.traffic_of(ep("192.0.2.1", 5001)),
            (AddrTraffic{ep("192.0.2.1", 5001), 1, 0, table_t0, std::nullopt}));
  EXPECT_EQ(table.traffic_of(ep("192.0.2.1", 5002)), std::nullopt);
  // Asking for the unknown port 5002 must not have added an entry.
  EXPECT_EQ(table.size(), 2u);
}

// Gives a different address for each index in use: 300 becomes 10.0.1.44.
udp::endpoint nth_addr(std::size_t i) {
  return ep("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 4000);
}

// A full table: entry i was last active at table_t0 + (i + 10) s, except that entry 300 has the
// oldest send of all but the newest receive, and entry 200 the oldest receive but a send at
// table_t0 + 210 s. By the later of its two instants, entry 0 is the oldest.
void fill(TrafficTable& table) {
  // Even entries have only a send and odd ones only a receive, so eviction must cope with one of
  // the two instants missing.
  for (std::size_t i = 0; i < TrafficTable::kMaxEntries; ++i) {
    table.note_traffic(nth_addr(i), i % 2 == 0, table_t0 + std::chrono::seconds(i + 10));
  }
  // Overwrites the send instant with an earlier one; the table stores what it is given. Evicting
  // by send alone would now pick entry 300, and by receive alone entry 200, whose later instant is
  // really its send at 210 s.
  table.note_traffic(nth_addr(300), true, table_t0);
  table.note_traffic(nth_addr(300), false, table_t0 + 1h);
  table.note_traffic(nth_addr(200), false, table_t0 + 5s);
}

TEST(TrafficTable, EvictsExactlyTheOldestLatestActivity) {
  TrafficTable table;
  fill(table);
  ASSERT_EQ(table.size(), TrafficTable::kMaxEntries);
  // A new address in a full table forces one entry out before the size can grow.
  table.note_traffic(ep("192.0.2.99", 1), true, table_t0 + 2h);
  EXPECT_EQ(table.size(), TrafficTable::kMaxEntries);
  EXPECT_EQ(table.traffic_of(nth_addr(0)), std::nullopt);
  // The two decoys, the runner-up and a late entry must all survive.
  for (std::size_t i : {1u, 200u, 300u, 511u}) EXPECT_TRUE(table.traffic_of(nth_addr(i))) << i;
  EXPECT_TRUE(table.traffic_of(ep("192.0.2.99", 1)));

  // The next one goes by the same rule: entry 1 (table_t0 + 11 s).
  table.note_traffic(ep("192.0.2.98", 1), false, table_t0 + 2h);
  EXPECT_EQ(table.traffic_of(nth_addr(1)), std::nullopt);
  EXPECT_TRUE(table.traffic_of(nth_addr(2)));
}

TEST(TrafficTable, KnownAddressInFullTableEvictsNothing) {
  TrafficTable table;
  fill(table);
  // The address has to be brought to canonical form before the table looks for room. Otherwise the
  // mapped form would seem new and push out entry 0.
  table.note_traffic(ep("::ffff:10.0.0.5", 4000), true, table_t0 + 2h);  // entry 5, mapped form
  EXPECT_EQ(table.size(), TrafficTable::kMaxEntries);
  EXPECT_TRUE(table.traffic_of(nth_addr(0)));
  // Entry 5 is odd and began with one receive. The send is added to it, so the old count is still
  // there.
  EXPECT_EQ(table.traffic_of(nth_addr(5))->sent, 1u);
  EXPECT_EQ(table.traffic_of(nth_addr(5))->received, 1u);
}

// With equal instants everywhere it does not matter which entry goes, but removing every entry
// that matches the oldest instant would empty the table.
TEST(TrafficTable, TieEvictsExactlyOne) {
  TrafficTable table;
  for (std::size_t i = 0; i < TrafficTable::kMaxEntries; ++i) {
    table.note_traffic(nth_addr(i), true, table_t0);
  }
  table.note_traffic(ep("192.0.2.99", 1), true, table_t0);
  EXPECT_EQ(table.size(), TrafficTable::kMaxEntries);
  // Exactly one of the tied entries went.
  std::size_t gone = 0;
  for (std::size_t i = 0; i < TrafficTable::kMaxEntries; ++i) {
    if (!table.traffic_of(nth_addr(i))) ++gone;
  }
  EXPECT_EQ(gone, 1u);
}

// ---- Drop filter -------------------------------------------------------------------------------

class DropFilterTest : public ::testing::Test {
 protected:
  // The process id and the test name keep runs in parallel from sharing a file.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    file_ = std::filesystem::temp_directory_path() /
            ("vq_drop_" + std::to_string(::getpid()) + "_" + info->name());
  }
  // Removing a file that is already gone is not an error, so a test may delete it itself.
  void TearDown() override { std::filesystem::remove(file_); }

  // Replaces the whole content. Binary mode keeps "\r\n" as written, and the stream closes on
  // return, so the filter finds the complete text.
  void write(const std::string& text) {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::filesystem::path file_;
};

TEST_F(DropFilterTest, MatchesWithAndWithoutPort) {
  // Surrounding blanks, the carriage return and empty lines do not count. A line with a port
  // matches that port only, one without matches any, and an IPv6 address needs brackets only when
  // a port follows.
  write(
      "  192.0.2.7  \n"
      "\n"
      "192.0.2.8:4000\r\n"
      "\t[2001:db8::1]:443\n"
      "2001:db8::2\n"
      "   \n");
  DropFilter filter(file_);
  const struct {
    udp::endpoint addr;
    bool dropped;
  } cases[] = {
      {ep("192.0.2.7", 1), true},        {ep("192.0.2.7", 65535), true},
      {ep("::ffff:192.0.2.7", 9), true},  // mapped is shown as IPv4
      {ep("192.0.2.8", 4000), true},     {ep("::ffff:192.0.2.8", 4000), true},
      {ep("192.0.2.8", 4001), false},    {ep("2001:db8::1", 443), true},
      {ep("2001:db8::1", 444), false},   {ep("2001:db8::2", 1), true},
      {ep("192.0.2.70", 1), false},      {ep("::ffff:192.0.2.9", 4000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter.drops(c.addr, table_t0), c.dropped) << addr_text(c.addr);
  }
}

TEST_F(DropFilterTest, FileReadAgainOnlyAfterMoreThanOneSecond) {
  const udp::endpoint a = ep("192.0.2.7", 5);
  const udp::endpoint b = ep("192.0.2.8", 5);
  write("192.0.2.7\n");
  DropFilter filter(file_);
  EXPECT_TRUE(filter.drops(a, table_t0));

  write("192.0.2.8\n");
  // The file already names b, but the list read at table_t0 still holds. At exactly 1 s it holds
  // too, and 1001 ms brings the new one.
  EXPECT_TRUE(filter.drops(a, table_t0 + 500ms));
  EXPECT_FALSE(filter.drops(b, table_t0 + 1s));
  // The second is measured from the last reading, not the last question: the calls at 500 ms and 1
  // s did not put this reading off.
  EXPECT_TRUE(filter.drops(b, table_t0 + 1001ms));
  // A new reading replaces the old list instead of adding to it.
  EXPECT_FALSE(filter.drops(a, table_t0 + 1001ms));

  // A file that cannot be read gives an empty list.
  std::filesystem::remove(file_);
  // Only 999 ms have passed since the reading at 1001 ms, so the removed file goes unnoticed. At
  // 2002 ms it is 1001 ms and the list becomes empty.
  EXPECT_TRUE(filter.drops(b, table_t0 + 2s));
  EXPECT_FALSE(filter.drops(b, table_t0 + 2002ms));
}

TEST_F(DropFilterTest, FromEnvironment) {
  const char* before = std::getenv("TOLVA_TEST_DROP");
  // Copied into a string, because the pointer from getenv may no longer be valid once the
  // environment changes.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;

  ::unsetenv("TOLVA_TEST_DROP");
  // Without the variable there is no filter object at all, so callers have to check for null.
  EXPECT_EQ(DropFilter::from_env(), nullptr);

  write("[::1]:9\n");
  ::setenv("TOLVA_TEST_DROP", file_.c_str(), 1);
  const auto filter = DropFilter::from_env();
  ASSERT_NE(filter, nullptr);
  // Called without an instant, so the default argument is covered here as well.
  EXPECT_TRUE(filter->drops(ep("::1", 9)));
  EXPECT_FALSE(filter->drops(ep("::1", 10)));

  // The environment belongs to the whole process, so the former state is restored, including the
  // case that the variable was not set.
  if (saved) {
    ::setenv("TOLVA_TEST_DROP", saved->c_str(), 1);
  } else {
    ::unsetenv("TOLVA_TEST_DROP");
  }
}

}  // namespace
}  // namespace vq::net
