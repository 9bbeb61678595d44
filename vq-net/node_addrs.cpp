// The node's own address candidates: the socket addresses at which it believes other devices may
// reach it, offered for hole punching, shown in the status and announced to the rendezvous server.
#include "vq-net/node_addrs.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vq-net/lan.hpp"
#include "vq-net/node.hpp"
#include "vq-net/stun.hpp"

namespace vq::net {

namespace asio = boost::asio;

// ---- Candidates value --------------------------------------------------------------------------

CandidatesValue::CandidatesValue() = default;
CandidatesValue::~CandidatesValue() = default;

// The copy is taken under the lock, so a caller can walk it while another thread publishes.
std::vector<udp::endpoint> CandidatesValue::list() const {
  std::lock_guard lock(mutex_);
  return list_;
}

// Read the version before the list. A publication between the two reads then only makes the next
// wait_newer return at once, while the opposite order could pair an old list with a new version
// and miss the change.
std::uint64_t CandidatesValue::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// Order counts in the comparison: the same addresses in another order are a new list and wake the
// watchers.
bool publish_if_changed(CandidatesValue& value, std::vector<udp::endpoint> list) {
  std::vector<std::shared_ptr<WakeTimer>> woken;
  {
    std::lock_guard lock(value.mutex_);
    if (list == value.list_) return false;
    value.list_ = std::move(list);
    ++value.version_;
    // Emptying waiters_ in the same locked step as the version change means a watcher either is in
    // this batch or registers later and sees the new version.
    woken.swap(value.waiters_);
  }
  // Woken after the lock is released, because a resumed watcher takes the same mutex to remove
  // itself.
  for (const auto& waiter : woken) waiter->wake();
  return true;
}

asio::awaitable<bool> CandidatesValue::wait_newer(std::uint64_t seen, Clock::duration timeout) {
  auto waiter =
      std::make_shared<WakeTimer>(co_await asio::this_coro::executor, Clock::now() + timeout);
  {
    // Check and registration share one lock, so no publication can slip between them unnoticed.
    // The lock ends before the co_await, since a suspended coroutine must not hold it.
    std::lock_guard lock(mutex_);
    if (version_ != seen) co_return true;
    waiters_.push_back(waiter);
  }
  const bool woken = co_await WakeTimer::wait(waiter);
  {
    std::lock_guard lock(mutex_);
    // After a timeout or cancellation the waiter is still registered and must go; after a
    // publication the swap has already removed it and this erases nothing.
    std::erase(waiters_, waiter);
  }
  co_return woken;
}

// ---- The list ----------------------------------------------------------------------------------

namespace {

// The list is at most a few dozen entries, so a linear scan is the membership test.
void add_once(std::vector<udp::endpoint>& list, const udp::endpoint& addr) {
  const udp::endpoint c = canonical_addr(addr);
  if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
}

}  // namespace

std::vector<udp::endpoint> candidate_list(const CandidateSources& sources) {
  std::vector<udp::endpoint> seen_outside;
  if (sources.public_addr) {
    if (auto addr = parse_socket_addr(*sources.public_addr)) add_once(seen_outside, *addr);
  }
  for (const auto& addr : sources.mapped) add_once(seen_outside, addr);
  // Sorting makes the result independent of the order in which the mappings arrive, so a mere
  // reshuffle of them is not published as a change.
  std::sort(seen_outside.begin(), seen_outside.end(), endpoint_order);

  std::vector<udp::endpoint> out;
  for (const auto& addr : sources.advertise) add_once(out, addr);
  for (const auto& addr : seen_outside) add_once(out, addr);
  if (sources.local_port != 0) {
    // With local port 9000, an address seen outside with port 40000 is listed again with 9000,
    // after all the addresses as they were seen.
    for (const auto& addr : seen_outside) {
      if (addr.port() != sources.local_port) add_once(out, {addr.address(), sources.local_port});
    }
  }
  for (const auto& addr : sources.interfaces) add_once(out, addr);
  return out;
}

bool local_candidates(CandidatesValue& value, const CandidateSources& sources) {
  return publish_if_changed(value, candidate_list(sources));
}

CandidateSources node_candidate_sources(const Node& node, const NatState& nat,
                                        std::optional<std::string> public_addr) {
  CandidateSources sources;
  sources.advertise = node.settings().advertise;
  sources.public_addr = std::move(public_addr);
  // Must come before local_addrs, which is given this port. Without a local address it stays 0,
  // and candidate_list adds no local-port variants.
  if (auto local = node.endpoint().local_address()) sources.local_port = local->port();
  sources.mapped = stun_mapped_addrs(nat);
  sources.interfaces = local_addrs(sources.local_port);
  return sources;
}

bool local_candidates(const Node& node, const NatState& nat, std::optional<std::string> public_addr,
                      CandidatesValue& value) {
  return local_candidates(value, node_candidate_sources(node, nat, std::move(public_addr)));
}

}  // namespace vq::net
