// Incoming connections the application has not admitted yet, counted per certificate, per source
// address and in total, so that peers who proved nothing cannot make the node hold without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "vq-net/sock.hpp"

namespace vq::net {

class Connection;

// How many connections that are not admitted yet the node holds at once.
struct AdmissionCaps {
  std::size_t per_cert = 4;
  std::size_t per_source = 8;  // per IP address: another port costs an attacker nothing
  std::size_t total = 32;

  bool operator==(const AdmissionCaps&) const = default;
};

enum class AdmissionCheck : std::uint8_t { ok, source_full, cert_full, total_full };

// Thread-safe table keyed by connection id. Without caps every check passes and nothing is kept.
class UnadmittedConns {
 public:
  explicit UnadmittedConns(std::optional<AdmissionCaps> caps) : caps_(caps) {}

  // A new incoming connection from `source`, before its handshake: counted unless the source
  // address or the total is full.
  AdmissionCheck enter(std::uint64_t id, const udp::endpoint& source);
  // After the handshake: the certificate's share; a refused connection no longer counts.
  AdmissionCheck note_cert(std::uint64_t id, std::string_view fp);
  // Admitted, refused or closed: it no longer counts.
  void leave(std::uint64_t id);
  std::size_t count() const;

 private:
  struct Entry {
    boost::asio::ip::address source;
    std::string fp;  // empty until the handshake
  };

  const std::optional<AdmissionCaps> caps_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
};

// The text of a refusal, for the debug log.
std::string_view admission_check_text(AdmissionCheck check);

}  // namespace vq::net
