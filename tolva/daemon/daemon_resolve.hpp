// The rendezvous server's address: the system resolver with a short limit, placeholder
// addresses of proxy software refused, public resolvers asked directly, the last address that
// worked, and retries with a growing delay.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "vq-net/node.hpp"
#include "vq-net/sock_tables.hpp"

namespace tolva {

using vq::net::udp;

struct ResolveTimings {
  std::chrono::milliseconds system_limit{3000};
  std::chrono::milliseconds per_resolver{1500};
  std::chrono::seconds first_delay{2};
  std::chrono::seconds max_delay{30};
};

// An IPv4 placeholder of proxy software (198.18.0.0/15, 172.19.0.0/30); an IPv4-mapped IPv6
// address is judged by its IPv4 part.
bool placeholder_address(const boost::asio::ip::address& addr);

// From the system's answers: the first IPv4 address that is no placeholder, else the first
// address of any family that is none.
std::optional<udp::endpoint> choose_system_address(const std::vector<udp::endpoint>& list);

// The retry delay after `delay`: doubled, at most `max`.
std::chrono::seconds next_retry_delay(std::chrono::seconds delay,
                                      std::chrono::seconds max = std::chrono::seconds(30));

// server.addr: the last resolved address; none when missing, unreadable, unparsable or an
// IPv4 placeholder.
std::optional<udp::endpoint> read_last_server_address(const std::filesystem::path& path);
// Writes the address unless the file already holds it; failures are ignored.
void write_last_server_address(const std::filesystem::path& path, const udp::endpoint& addr);

// Asks each resolver in turn for the A record of `host`; an answer counts only from that
// resolver's own address and port and when it is no placeholder.
boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> query_public_dns(
    std::string host, std::vector<udp::endpoint> resolvers, std::chrono::milliseconds wait);

// The address of `server` ("host:port"); never fails, it waits and retries until one is found.
// The public resolvers are those of the node's address discovery (TOLVA_TEST_DNS_RESOLVERS
// replaces them in tests). failed gets the warning of each attempt that found nothing, before
// the wait for the next.
boost::asio::awaitable<udp::endpoint> resolve_server_address(
    std::string server, std::filesystem::path dir, ResolveTimings timings = {},
    std::function<void(const std::string&)> failed = {});

// resolve_server_address, then the node's rendezvous session with the address found, unless
// the node is gone by then. Meanwhile each failed attempt is the node's server error, so that
// the status tells why there is no server.
boost::asio::awaitable<void> start_session_when_resolved(std::string server,
                                                         std::filesystem::path dir,
                                                         std::weak_ptr<vq::net::Node> node,
                                                         ResolveTimings timings = {});

}  // namespace tolva
