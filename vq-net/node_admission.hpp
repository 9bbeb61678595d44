// Incoming connections the application has not admitted yet, counted per certificate, per source
// network and in total, so that peers who proved nothing cannot make the node hold without limit,
// and given a lifetime, so that they cannot hold the table either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

// How many connections that are not admitted yet the node holds at once, and for how long.
struct AdmissionCaps {
  std::size_t per_cert = 4;
  // Per IPv4 address or IPv6 /64: another port, or another address of one network, costs an
  // attacker nothing.
  std::size_t per_source = 8;
  // Connections past their handshake.
  std::size_t total = 32;
  // Handshakes under way, beside those. Senders that have not shown that they receive what is
  // sent to their address take at most half of them, and none once the table is over half full:
  // such a sender is then asked to answer a Retry first.
  std::size_t half_open = 16;
  // Without an admitted request a connection is closed after `lifetime`; an authentication
  // exchange (a proof, an approval prompt) holds that off while it runs and a little after, never
  // past `longest`.
  std::chrono::milliseconds lifetime{30000};
  std::chrono::milliseconds after_exchange{10000};
  std::chrono::milliseconds longest{120000};

  bool operator==(const AdmissionCaps&) const = default;
};

// unproven: the sender should answer a Retry first (Incoming::retry), not a refusal.
enum class AdmissionCheck : std::uint8_t { ok, source_full, cert_full, total_full, unproven };

// What an authentication exchange is waiting for. One that waits for its peer (a proof that may
// never come) leaves the connection as idle as one that says nothing; one that waits for this
// device (a key derivation, the local user's answer) does not.
enum class ExchangeWait : std::uint8_t { peer, local };

// What enter() or note_cert() decided.
struct AdmissionEntry {
  AdmissionCheck check = AdmissionCheck::ok;
  // The connection to close to make room for the newcomer, its id and the source it came from.
  std::optional<Connection> evicted;
  std::uint64_t evicted_id = 0;
  std::string evicted_source;
  // The first refusal or eviction since the table was last at most half full: worth a warning.
  bool episode_began = false;
};

// Thread-safe table keyed by connection id. Without caps every check passes and nothing is kept.
class UnadmittedConns {
 public:
  explicit UnadmittedConns(std::optional<AdmissionCaps> caps) : caps_(caps) {}

  // A new incoming connection from `source`, before its handshake; `proven`: its sender answered
  // a Retry (or came over a relay route). A source at its cap is refused, and so is a newcomer
  // when the handshakes under way are at their cap; an unproven one past its half of them is
  // asked for a proof. A handshake never pushes out a connection that finished its own.
  AdmissionEntry enter(std::uint64_t id, const udp::endpoint& source, bool proven,
                       Instant now = Clock::now());
  // After the handshake: the certificate's share; a refused connection no longer counts. With
  // the total full a finished handshake makes room: the oldest idle connection (handshake done,
  // nothing being done for it on this device) of the source that holds the most is taken out,
  // for the caller to close; only when none is idle is the newcomer refused. The connection is
  // kept for eviction and expiry.
  AdmissionEntry note_cert(std::uint64_t id, std::string_view fp, const Connection& conn);
  // Whether a new sender should show first that it receives at its address: the table is over
  // half full, or unproven handshakes hold their share. Any thread.
  bool wants_proof() const;
  // Admitted, refused or closed: it no longer counts.
  void leave(std::uint64_t id);
  std::size_t count() const;

  // An authentication exchange starts or ends on the connection; `wait` says what it waits for.
  void begin_exchange(std::uint64_t id, ExchangeWait wait);
  void end_exchange(std::uint64_t id, ExchangeWait wait, Instant now = Clock::now());
  // Takes out the connections whose lifetime has passed, for the caller to close.
  std::vector<std::pair<std::uint64_t, Connection>> take_expired(Instant now = Clock::now());

  // The table key of a source: IPv4 address, IPv6 /64, or a relay route's own address.
  static boost::asio::ip::address source_key(const udp::endpoint& source);

 private:
  struct Entry {
    boost::asio::ip::address source;
    std::string fp;                  // empty until the handshake
    std::optional<Connection> conn;  // from the handshake on
    Instant entered;
    Instant expires;
    int exchanges = 0;
    int local = 0;  // of those, the ones that wait for this device
    bool proven = false;
  };

  // Under the lock.
  std::optional<std::uint64_t> eviction_victim(std::uint64_t newcomer) const;
  void note_level();
  // Connections in their handshake: all, and those of unproven senders.
  std::pair<std::size_t, std::size_t> half_open() const;
  void note_refusal(AdmissionEntry& out);

  const std::optional<AdmissionCaps> caps_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  bool in_episode_ = false;
};

// While it lives an authentication exchange runs on the connection. Null table: nothing.
class AdmissionExchange {
 public:
  AdmissionExchange(UnadmittedConns* table, std::uint64_t id, ExchangeWait wait)
      : table_(table), id_(id), wait_(wait) {
    if (table_ != nullptr) table_->begin_exchange(id_, wait_);
  }
  AdmissionExchange(const AdmissionExchange&) = delete;
  AdmissionExchange& operator=(const AdmissionExchange&) = delete;
  ~AdmissionExchange() {
    if (table_ != nullptr) table_->end_exchange(id_, wait_);
  }

 private:
  UnadmittedConns* table_;
  std::uint64_t id_;
  ExchangeWait wait_;
};

// The text of a refusal, for the log and the close reason.
std::string_view admission_check_text(AdmissionCheck check);
// The close reason of a connection past its lifetime.
inline constexpr std::string_view kUnadmittedExpired = "太久没有被允许的请求";

}  // namespace vq::net
