// Fuzzes the STUN codec and the answer path of the NAT state: a parsed answer writes back to the
// same answer, and the state takes only an answer to its own pending request from that server.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_input.hpp"
#include "vq-net/sock_tables.hpp"
#include "vq-net/stun.hpp"

using namespace vq::net;
using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  auto rest = in.rest();
  std::vector<std::uint8_t> datagram(rest.begin(), rest.end());

  (void)parse_binding_request(datagram);
  if (auto answer = parse_binding_success(datagram)) {
    auto again = parse_binding_success(binding_success_bytes(answer->id, answer->mapped));
    check(again && again->id == answer->id &&
          canonical_addr(again->mapped) == canonical_addr(answer->mapped));
  }

  // A pending request to a loopback server; the input may carry its transaction id and come
  // from the server or from elsewhere.
  NatState state;
  const Instant now = Clock::now();
  const udp::endpoint server(boost::asio::ip::make_address(mode & 4 ? "::1" : "127.0.0.1"), 3478);
  const BindingRequest request = stun_request(state, "stun", server, now);
  if ((mode & 1) && datagram.size() >= kStunHeaderLen) {
    std::copy(request.begin() + 8, request.end(), datagram.begin() + 8);
  }
  const udp::endpoint from =
      mode & 2 ? server : udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 3478);
  const bool taken = handle_stun_response(state, from, datagram, now);
  if (taken) {
    auto answer = parse_binding_success(datagram);
    check(answer && std::equal(answer->id.begin(), answer->id.end(), request.begin() + 8));
    check(canonical_addr(from) == canonical_addr(server));
    check(stun_observations(state, now).size() == 1);
    check(stun_mapped_addrs(state, now).size() == 1);
    // The request was answered: the same answer again is not taken.
    check(!handle_stun_response(state, from, datagram, now));
  } else {
    check(stun_observations(state, now).empty());
  }
  return 0;
}
