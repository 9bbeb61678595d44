// Fuzzes the relay protocol's UDP messages (data, registration, reply) as the socket's receive
// path takes them apart against a route table with relays over UDP and over a relay link.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_input.hpp"
#include "vq-net/sock_tables.hpp"

using namespace vq::net;
using vq::fuzz::check;

namespace {

udp::endpoint at(const char* ip, std::uint16_t port) {
  return udp::endpoint(boost::asio::ip::make_address(ip), port);
}

RelayEntry relay(const char* name, udp::endpoint addr, std::uint8_t role, std::uint8_t transport) {
  RelayEntry e;
  e.name = name;
  e.label = std::string(name) + "/udp";
  e.token.assign(kRelayTokenLen, 7);
  e.addr = to_v6(addr);
  e.role = role;
  e.transport = transport;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  // Route 1 has two UDP relays (one per role) and a relay link; route 2 has none.
  const udp::endpoint sources[] = {at("127.0.0.1", 21116), at("::1", 21116), at("127.0.0.2", 21117),
                                   relay_link_addr(1), at("127.0.0.3", 4000)};
  RouteTable table;
  const Instant start = Clock::now();
  table.add_route(1, sources[0]);
  table.add_route(2, sources[4]);
  table.set_route_relays(1,
                         {relay("a", sources[1], kRoleInitiator, kTransportUdp),
                          relay("b", sources[2], kRoleResponder, kTransportUdp),
                          relay("c", sources[3], kRoleInitiator, kTransportLink)},
                         0);
  (void)table.route_registrations(1, std::nullopt, start);

  int step = 0;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const udp::endpoint& from = sources[op % 5];
    const auto datagram = in.piece();
    const Instant now = start + std::chrono::milliseconds(++step * 300);
    if (op & 0x80) table.note_route_activity(1, (op & 0x40) != 0, op & 3, ActivityTarget::main());

    const auto header = parse_relay_header(datagram);
    check(header.has_value() == (datagram.size() >= kRelayHeaderLen));
    const Demux d = table.demux(datagram, from, now);
    if (d.kind == DemuxKind::route) {
      // Only data with a payload, for a route that exists, from one of its addresses.
      check(header && header->type == kRelayData && datagram.size() > kRelayHeaderLen);
      check(d.route_id == header->route_id && table.contains_route(d.route_id));
    }
    if (!header || header->type > kRelayReply) check(d.kind == DemuxKind::plain);
    if (auto current = table.current_relay(1)) (void)current->label;
  }
  (void)table.route_entry(1);
  (void)table.route_addrs();
  return 0;
}
