// Fuzzes the path protocol through the socket's path table, whose connection holds fixed keys:
// raw datagrams, probes and replies signed with the peer's key (so the tag, the authentication,
// the replay window and the path opening are all reached), and the peer's path records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_input.hpp"
#include "vq-net/path_proto.hpp"
#include "vq-net/record_json.hpp"
#include "vq-net/sock_paths.hpp"

using namespace vq::net;
using vq::fuzz::check;

namespace {

udp::endpoint at(const char* ip, std::uint16_t port) {
  return udp::endpoint(boost::asio::ip::make_address(ip), port);
}

ProbeKeys keys_of(std::uint8_t send, std::uint8_t recv) {
  ProbeKeys k;
  k.tag = {0x74, 0x6f, 0x6c, 0x76, 0x61, 0x70, 0x61, 0x74};
  k.send.fill(send);
  k.recv.fill(recv);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const ProbeKeys ours = keys_of(0x11, 0x22);
  const ProbeKeys peers = keys_of(0x22, 0x11);
  const udp::endpoint sources[] = {at("127.0.0.1", 4000), at("127.0.0.2", 5000), at("::1", 6000),
                                   at("127.0.0.3", 7000)};

  // No endpoint: nothing is sent; everything the receive path decides stays in the table.
  auto table = std::make_shared<SockPaths>(Endpoint{});
  auto entered = table->enter(Connection{}, sources[0], ours);
  check(entered.has_value());
  std::shared_ptr<ConnPaths> paths = *entered;
  ProbeWindow window;

  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const udp::endpoint& from = sources[(op >> 4) & 3];
    switch (op % 6) {
      case 0: {  // raw bytes
        const auto datagram = in.piece();
        const bool claimed = table->claim(datagram, from);
        check(claimed == is_probe_datagram(datagram));
        if (!claimed) (void)table->route_in(from);
        break;
      }
      case 1: {  // a probe or reply signed by the peer, small sequences most of the time
        Probe probe;
        probe.kind = (op & 0x40) ? ProbeKind::reply : ProbeKind::probe;
        probe.seq = (op & 0x80) ? in.u64() : in.byte();
        probe.echo = in.u64();
        auto bytes = encode_probe(probe, peers);
        const ProbeRead read = decode_probe(bytes, ours);
        check(read.check == ProbeCheck::ok && read.probe == probe);
        // Our own send key does not pass our receive check: a reflected probe fails.
        check(decode_probe(encode_probe(probe, ours), ours).check != ProbeCheck::ok);
        check(table->claim(bytes, from));
        break;
      }
      case 2: {  // one of the peer's path records
        const auto text = vq::fuzz::FuzzInput::text(in.piece());
        auto record = vq::rec::from_json<vq::msg::PathMsg>(text);
        if (!record) break;
        // A punch round needs the connection's side; the fuzzer's table has no connection.
        if (std::holds_alternative<vq::msg::path::Punch>(*record)) break;
        paths->handle_record(*record);
        break;
      }
      case 3: {  // the replay window alone
        const std::uint64_t seq = (op & 0x80) ? in.u64() : in.byte();
        if (window.accept(seq)) check(!window.accept(seq));
        break;
      }
      case 4: {  // the path manager's calls on the table
        const std::uint32_t id = in.byte() % 4;
        // Not path_stats: the path that carries the traffic asks the connection.
        check(paths->knows_path(id) == paths->path_addr(id).has_value());
        (void)paths->path_rtt(id);
        (void)paths->path_rx_packets(id);
        if (op & 0x40) (void)paths->set_path_available(id, (op & 0x80) != 0);
        if ((op & 0xC0) == 0xC0) paths->close_path(id);
        (void)table->route_out(sources[0]);
        break;
      }
      default: {  // the decoder on its own
        const auto datagram = in.piece();
        const ProbeRead read = decode_probe(datagram, ours);
        if (read.check == ProbeCheck::ok) check(probe_conn_tag(datagram) == ours.tag);
        (void)probe_check_text(read.check);
        break;
      }
    }
  }
  (void)paths->take_events();
  (void)paths->peer_addrs();
  return 0;
}
