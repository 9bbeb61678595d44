// The TLS side of a QUIC connection: credentials with the certificate checks, and one session per
// connection. GnuTLS is the only backend (tls_session_gnutls.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vq-net/error.hpp"
#include "vq-net/ident.hpp"

struct gnutls_session_int;

namespace vq::net::tls {

// TLS 1.3 only, AES-128-GCM first (far faster here than ChaCha20).
inline constexpr std::string_view kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";
inline constexpr std::string_view kServerName = "tolva";

enum class Role : std::uint8_t { client, server };

// How the peer's certificate is judged: pinned to a fingerprint (client), or any certificate
// (client dialling by address; server, which requests and requires one).
struct PeerCheck {
  std::optional<std::string> pinned_fp;  // normalised
};

// Own certificate and key, the check and the one application protocol. Immutable once made;
// shared by every session made from it (any thread).
class TlsContext {
 public:
  static Result<std::shared_ptr<const TlsContext>> make(Role role, const Identity& identity,
                                                        PeerCheck check, std::string alpn);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  Role role() const { return role_; }
  const std::string& alpn() const { return alpn_; }
  const std::optional<std::string>& pinned_fp() const { return check_.pinned_fp; }

 private:
  friend class TlsSession;
  struct Native;
  TlsContext(Role role, PeerCheck check, std::string alpn);

  Role role_;
  PeerCheck check_;
  std::string alpn_;
  std::unique_ptr<Native> native_;
};

// One connection's TLS session. Its address is handed to GnuTLS and ngtcp2 (through the
// connection reference), so it never moves. Used on the connection's executor only, except for
// the read-only accessors after the handshake.
class TlsSession {
 public:
  static Result<std::unique_ptr<TlsSession>> make(std::shared_ptr<const TlsContext> context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Ties the session to its ngtcp2 connection (both directions).
  void attach(ngtcp2_conn* conn);
  // Why the certificate check refused the peer; empty when it did not.
  const std::string& verify_error() const { return verify_error_; }
  // The text of a TLS library error code.
  static std::string error_text(int liberr);
  static std::string alert_text(std::uint8_t alert);

  std::optional<std::vector<std::uint8_t>> peer_certificate() const;
  std::string selected_alpn() const;
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const;

 private:
  friend class TlsContext;
  struct Native;
  explicit TlsSession(std::shared_ptr<const TlsContext> context);
  // GnuTLS's certificate check, reached through the session pointer (the connection reference).
  static int verify_callback(gnutls_session_int* session);
  int verify_peer(gnutls_session_int* session);

  std::shared_ptr<const TlsContext> context_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::string verify_error_;
  std::unique_ptr<Native> native_;
};

}  // namespace vq::net::tls
