// The exit node's pieces: the destination policy of the peer's flows, the DNS responder on the
// tunnel address, and the peer request that asks for an exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tolva/run/peer_request.hpp"
#include "vq-net/error.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// ---- destination policy ------------------------------------------------------------------------

enum class ExitVerdict : std::uint8_t { forward, dns, refuse };
struct ExitDecision {
  ExitVerdict verdict = ExitVerdict::forward;
  std::string_view reason;  // for refuse
};
// Whether an address is assigned to this machine now.
using HostAddressCheck = std::function<bool(const boost::asio::ip::address_v4&)>;
// The machine's interfaces at the time of the call; true as well when they cannot be read.
bool host_has_address(const boost::asio::ip::address_v4& address);

// Where a flow of the peer may go, by its original destination; `own` is the tunnel address
// of this end. The exit host itself is out of reach: asked last, at the flow's start, so that an
// address that came up since counts.
ExitDecision exit_policy(const boost::asio::ip::address& dest, std::uint16_t port,
                         const boost::asio::ip::address_v4& own,
                         const HostAddressCheck& is_host = host_has_address);

// ---- DNS ---------------------------------------------------------------------------------------

inline constexpr std::uint32_t kDnsTtl = 60;
// Larger answers over UDP go out truncated.
inline constexpr std::size_t kExitUdpMax = 1122;

struct DnsQuestion {
  std::string name;  // labels joined with "."; the root is empty
  std::uint16_t qtype = 0;
  std::size_t end = 0;  // just after QCLASS
};
// A plain query with one question and no compression in its name, else nothing.
std::optional<DnsQuestion> parse_dns_question(std::span<const std::uint8_t> query);
// The reply header and the question copied, then one A answer per address.
std::vector<std::uint8_t> dns_reply(std::span<const std::uint8_t> query, const DnsQuestion& q,
                                    std::uint8_t rcode,
                                    const std::vector<boost::asio::ip::address_v4>& answers);
// TC set, no answers; nothing for a query not accepted.
std::optional<std::vector<std::uint8_t>> dns_truncated_reply(std::span<const std::uint8_t> query);
// The first nameserver line with an IP address, port 53.
std::optional<boost::asio::ip::udp::endpoint> resolv_conf_nameserver(
    const std::filesystem::path& file = "/etc/resolv.conf");

// How answer_dns_query reaches the outside; tests replace both.
struct DnsBackends {
  // A lookup of the name through the system resolver: the addresses, or nothing when it failed;
  // `timed_out` set when it ran out of time.
  std::function<boost::asio::awaitable<std::optional<std::vector<boost::asio::ip::address>>>(
      std::string name, bool& timed_out)>
      resolve;
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
};
DnsBackends system_dns_backends(boost::asio::any_io_executor pool);

// The reply to one query, or nothing when the query is not accepted.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> answer_dns_query(
    std::vector<std::uint8_t> query, const DnsBackends& backends);

// ---- the exit session ---

struct ExitCounters {
  std::atomic<std::uint64_t> tcp{0};
  std::atomic<std::uint64_t> udp{0};
  std::atomic<std::uint64_t> dns{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> failed{0};
  // Name lookups in flight, not a count of the end line.
  std::atomic<int> lookups{0};
};
// Lookups beyond this many in flight in one session are dropped.
inline constexpr int kExitMaxLookups = 32;

// ---- the exit request --------------------------------------------------------------------------

// The peer request `vpn` with `exit`: this machine as the peer's way out.
class ExitStack;
// Runs until the request's stream ends (any data on it too) or the connection closes.
boost::asio::awaitable<void> run_exit_session(std::shared_ptr<vq::net::PeerConn> conn,
                                              std::string peer, boost::asio::ip::address_v4 own,
                                              vq::net::Stream& stream,
                                              std::shared_ptr<ExitStack> stack,
                                              std::shared_ptr<vq::net::ChannelSubscription> packets,
                                              DnsBackends dns);

// Where the stack's packets go, from any thread: each one a datagram of the tunnel's kind on the
// connection, sent from `ex`; dropped once the connection is gone.
std::function<void(std::vector<std::uint8_t>)> exit_packet_sink(
    const boost::asio::any_io_executor& ex, const std::shared_ptr<vq::net::PeerConn>& conn);

boost::asio::awaitable<vq::Result<void>> serve_exit_request(PeerRequest& request,
                                                            boost::asio::ip::address_v4 server,
                                                            boost::asio::ip::address_v4 client);

}  // namespace tolva
