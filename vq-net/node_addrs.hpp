// The node's own address candidates: the socket addresses at which it believes other devices may
// reach it, offered for hole punching, shown in the status and announced to the rendezvous server.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-net/sock_tables.hpp"
#include "vq-net/wake_timer.hpp"

namespace vq::net {

class Node;
class NatState;

// A watched list of socket addresses: watchers read the newest list and are woken when a
// different one is published. Any thread.
class CandidatesValue {
 public:
  CandidatesValue();
  ~CandidatesValue();
  CandidatesValue(const CandidatesValue&) = delete;
  CandidatesValue& operator=(const CandidatesValue&) = delete;

  std::vector<udp::endpoint> list() const;
  // Advances with every publication that changed the list; 0 before the first.
  std::uint64_t version() const;
  // Completes once the version differs from `seen`, at once when it already does, or when the
  // timeout passes; true when there is a newer list. Cancellation (e.g. by `||`) ends it early
  // with false.
  boost::asio::awaitable<bool> wait_newer(std::uint64_t seen, Clock::duration timeout);

 private:
  friend bool publish_if_changed(CandidatesValue& value, std::vector<udp::endpoint> list);

  mutable std::mutex mutex_;
  std::vector<udp::endpoint> list_;
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<WakeTimer>> waiters_;
};

// Replaces the list, advances the version and wakes every watcher, unless the new list equals
// the current one element by element; true when it replaced it.
bool publish_if_changed(CandidatesValue& value, std::vector<udp::endpoint> list);

// What the candidates are computed from.
struct CandidateSources {
  std::vector<udp::endpoint> advertise;    // configured, in their configured order
  std::optional<std::string> public_addr;  // as the rendezvous server reported it
  std::vector<udp::endpoint> mapped;       // the fresh STUN mappings
  std::uint16_t local_port = 0;            // the QUIC endpoint's port; 0 when unknown
  std::vector<udp::endpoint> interfaces;   // the node's own interface addresses
};

// The candidate list, each address canonical and listed once: the advertised addresses; the
// server-reported and STUN-mapped addresses sorted together; those again with the local port when
// theirs differs (a NAT that keeps the port for other destinations is reachable there); then the
// interface addresses. A public_addr that is not a socket address is left out.
std::vector<udp::endpoint> candidate_list(const CandidateSources& sources);

// Recomputes the list from `sources` and publishes it; true when the published list changed.
bool local_candidates(CandidatesValue& value, const CandidateSources& sources);

// The sources as the node has them: its advertised addresses, its endpoint's port and interface
// addresses, the fresh mappings of `nat`, and `public_addr`, the server-reported address that the
// caller read under the node's server-state lock.
CandidateSources node_candidate_sources(const Node& node, const NatState& nat,
                                        std::optional<std::string> public_addr);

// The node-facing form: recomputes the node's candidates and publishes them into `value`.
bool local_candidates(const Node& node, const NatState& nat, std::optional<std::string> public_addr,
                      CandidatesValue& value);

}  // namespace vq::net
