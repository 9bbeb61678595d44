// The table of incoming connections not admitted yet: its caps, the room a full table makes and
// the lifetime of what it holds.
#include "vq-net/node_admission.hpp"

#include <algorithm>

namespace vq::net {

// The port is dropped. For IPv6 the last eight bytes are zeroed, so two hosts that differ only
// there share one key and one per-source cap; a relay route keeps its whole address and is counted
// by itself.
boost::asio::ip::address UnadmittedConns::source_key(const udp::endpoint& source) {
  const udp::endpoint c = canonical_addr(source);
  if (!c.address().is_v6() || route_id_of(c)) return c.address();
  boost::asio::ip::address_v6::bytes_type bytes = c.address().to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

// Counts cover handshakes and the newcomer too, though neither can be chosen. If one source holds
// five entries and another two, the oldest idle connection of the first goes; between sources with
// equal counts the earlier entry goes.
std::optional<std::uint64_t> UnadmittedConns::eviction_victim(std::uint64_t newcomer) const {
  std::map<boost::asio::ip::address, std::size_t> held;
  for (const auto& [id, e] : entries_) ++held[e.source];
  std::optional<std::uint64_t> victim;
  std::size_t most = 0;
  for (const auto& [id, e] : entries_) {
    if (id == newcomer || !e.conn || e.local > 0) continue;
    const std::size_t n = held[e.source];
    if (!victim || n > most || (n == most && e.entered < entries_.at(*victim).entered)) {
      victim = id;
      most = n;
    }
  }
  return victim;
}

// Ends an episode only well below the caps, so that a table hovering at its limit does not report
// a new one for each refusal. With the default caps that takes at most 16 entries and fewer than 8
// handshakes.
void UnadmittedConns::note_level() {
  if (!in_episode_) return;
  // Handshakes alone can fill their own budget, or the unproven half of it, while the table is
  // at most half full.
  if (entries_.size() <= caps_->total / 2 && half_open().first < caps_->half_open / 2) {
    in_episode_ = false;
  }
}

// An entry without a connection is still in its handshake; note_cert moves it out of this count by
// storing one.
std::pair<std::size_t, std::size_t> UnadmittedConns::half_open() const {
  std::size_t all = 0;
  std::size_t unproven = 0;
  for (const auto& [id, e] : entries_) {
    if (e.conn) continue;
    ++all;
    if (!e.proven) ++unproven;
  }
  return {all, unproven};
}

// Marks only the first refusal or eviction of an episode; later ones find in_episode_ already set.
void UnadmittedConns::note_refusal(AdmissionEntry& out) {
  if (out.check == AdmissionCheck::ok && !out.evicted) return;
  out.episode_began = !in_episode_;
  in_episode_ = true;
}

bool UnadmittedConns::wants_proof() const {
  if (!caps_) return false;
  std::lock_guard lock(mutex_);
  return entries_.size() > caps_->total / 2 || half_open().second >= caps_->half_open / 2;
}

// The total of finished connections is not tested here but in note_cert, once the handshake is
// done. The source cap comes first, so a sender whose source is full is refused even when it could
// still prove itself.
AdmissionEntry UnadmittedConns::enter(std::uint64_t id, const udp::endpoint& source, bool proven,
                                      Instant now) {
  AdmissionEntry out;
  if (!caps_) return out;
  const boost::asio::ip::address key = source_key(source);
  std::lock_guard lock(mutex_);
  // Closes an episode that is over before this newcomer is judged, so that its refusal can begin a
  // new one.
  note_level();
  const auto same = std::count_if(entries_.begin(), entries_.end(),
                                  [&](const auto& e) { return e.second.source == key; });
  const auto [handshakes, unproven] = half_open();
  if (static_cast<std::size_t>(same) >= caps_->per_source) {
    out.check = AdmissionCheck::source_full;
  } else if (handshakes >= caps_->half_open) {
    out.check = AdmissionCheck::total_full;
  } else if (!proven && unproven >= caps_->half_open / 2) {
    // Met before the endpoint saw the table this full: a Retry, as the endpoint would have sent.
    out.check = AdmissionCheck::unproven;
    // Returns before note_refusal, since asking for a Retry is no refusal and must not begin an
    // episode.
    return out;
  }
  note_refusal(out);
  if (out.check != AdmissionCheck::ok) return out;
  // With no connection and an empty fp the entry counts as a handshake, and its lifetime already
  // runs from here.
  entries_[id] = Entry{key, {}, std::nullopt, now, now + caps_->lifetime, 0, 0, proven};
  return out;
}

AdmissionEntry UnadmittedConns::note_cert(std::uint64_t id, std::string_view fp,
                                          const Connection& conn) {
  AdmissionEntry out;
  if (!caps_) return out;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // The entry may have been removed in the meantime; the check then passes, but the connection is
  // not kept.
  if (it == entries_.end()) return out;
  // Entries still in their handshake have an empty fp and are left out. With the default cap, four
  // others with this certificate refuse a fifth.
  const auto same = std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
    return e.first != id && !e.second.fp.empty() && e.second.fp == fp;
  });
  if (static_cast<std::size_t>(same) >= caps_->per_cert) {
    entries_.erase(it);
    out.check = AdmissionCheck::cert_full;
    return out;
  }
  const auto done = std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
    return e.first != id && e.second.conn.has_value();
  });
  if (static_cast<std::size_t>(done) >= caps_->total) {
    if (const auto victim = eviction_victim(id)) {
      auto gone = entries_.find(*victim);
      // The connection is moved out and the id and source are copied before the erase destroys the
      // entry; closing it is left to the caller, outside the lock.
      out.evicted = std::move(gone->second.conn);
      out.evicted_id = gone->first;
      out.evicted_source = gone->second.source.to_string();
      entries_.erase(gone);
    } else {
      out.check = AdmissionCheck::total_full;
    }
  }
  note_refusal(out);
  if (out.check != AdmissionCheck::ok) {
    entries_.erase(id);
    return out;
  }
  // Erasing the victim leaves this iterator valid, as a map erase invalidates only the erased
  // element and the newcomer is never its own victim.
  it->second.fp = std::string(fp);
  it->second.conn = conn;
  return out;
}

// An id that is no longer in the table is ignored, so calling this after a refusal, eviction or
// expiry does no harm.
void UnadmittedConns::leave(std::uint64_t id) {
  if (!caps_) return;
  std::lock_guard lock(mutex_);
  entries_.erase(id);
  note_level();
}

std::size_t UnadmittedConns::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Any running exchange holds off the lifetime, but only a local one also protects the connection
// from eviction.
void UnadmittedConns::begin_exchange(std::uint64_t id, ExchangeWait wait) {
  if (!caps_) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  ++it->second.exchanges;
  if (wait == ExchangeWait::local) ++it->second.local;
}

// The deadline only moves later: with the defaults, an exchange ending 25 seconds after entry
// extends it to 35, while one ending after 10 leaves it at 30. The counters stop at zero.
void UnadmittedConns::end_exchange(std::uint64_t id, ExchangeWait wait, Instant now) {
  if (!caps_) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.exchanges > 0) --e.exchanges;
  if (wait == ExchangeWait::local && e.local > 0) --e.local;
  // A peer that just proved itself still has to send the request that proof was for.
  e.expires = std::max(e.expires, now + caps_->after_exchange);
}

std::vector<std::pair<std::uint64_t, Connection>> UnadmittedConns::take_expired(Instant now) {
  std::vector<std::pair<std::uint64_t, Connection>> out;
  if (!caps_) return out;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // The second condition ignores running exchanges, so an exchange that never ends cannot keep a
    // connection beyond `longest`, counted from its entry.
    const bool due = (e.exchanges == 0 && now >= e.expires) || now >= e.entered + caps_->longest;
    // A connection still in its handshake ends by the handshake's own limit.
    if (!due || !e.conn) {
      ++it;
      continue;
    }
    // Copied out before the erase, which also yields the next iterator, so the loop stays valid
    // while it removes entries.
    out.emplace_back(it->first, *e.conn);
    it = entries_.erase(it);
  }
  note_level();
  return out;
}

// The views point at string literals and stay valid for the whole run. A value outside the
// enumerators gives an empty text.
std::string_view admission_check_text(AdmissionCheck check) {
  switch (check) {
    case AdmissionCheck::ok:
      return "ok";
    case AdmissionCheck::source_full:
      return "这个地址还没被允许的连接太多";
    case AdmissionCheck::cert_full:
      return "这个证书还没被允许的连接太多";
    case AdmissionCheck::total_full:
      return "还没被允许的连接太多";
    case AdmissionCheck::unproven:
      return "先要证明收得到发给它的包";
  }
  return "";
}

}  // namespace vq::net
