// GnuTLS credentials and sessions for QUIC (through ngtcp2's GnuTLS crypto helper).
#include <utility>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "vq-net/tls_session.hpp"

namespace vq::net::tls {

namespace {

// A context loads the certificate, key, check function and cipher priorities once, and each
// session made from it borrows them. GnuTLS and ngtcp2 get back to a session through the
// connection reference stored as the GnuTLS session pointer: ngtcp2 asks it for the connection,
// and the certificate check goes through it to verify_peer. attach has to run before the handshake
// is driven, since until then the reference yields a null connection. Setup failures come back as
// an Error carrying the library's text or a fixed phrase, while a refused peer leaves its reason
// in verify_error_.
Error tls_error(int rc, std::string phrase) {
  return Error::msg(gnutls_strerror(rc)).context(std::move(phrase));
}

// Borrows the bytes without copying them, so they must outlive the call that reads the result. The
// const_cast is there because gnutls_datum_t has no const form.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

}  // namespace

struct TlsContext::Native {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;

  // Either handle may still be null, because make can return after only part of the setup.
  ~Native() {
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

struct TlsSession::Native {
  gnutls_session_t session = nullptr;

  // native_ is the last member of TlsSession and so is destroyed first, which ends the GnuTLS
  // session while the connection reference and the context's credentials still exist.
  ~Native() {
    if (session != nullptr) gnutls_deinit(session);
  }
};

TlsContext::TlsContext(Role role, PeerCheck check, std::string alpn)
    : role_(role), check_(std::move(check)), alpn_(std::move(alpn)) {}

// Defaulted here and not in the header, because unique_ptr needs the complete Native to delete it.
TlsContext::~TlsContext() = default;

Result<std::shared_ptr<const TlsContext>> TlsContext::make(Role role, const Identity& identity,
                                                           PeerCheck check, std::string alpn) {
  // The constructor is private, so make_shared cannot reach it. From here on, an early return
  // frees whatever has been set up so far.
  std::shared_ptr<TlsContext> ctx(new TlsContext(role, std::move(check), std::move(alpn)));
  ctx->native_ = std::make_unique<Native>();
  Native& n = *ctx->native_;
  if (int rc = gnutls_certificate_allocate_credentials(&n.cred); rc < 0) {
    return tls_error(rc, "TLS 凭据");
  }
  gnutls_datum_t cert = datum(identity.cert_der);
  gnutls_datum_t key = datum(identity.key_der);
  if (int rc = gnutls_certificate_set_x509_key_mem2(n.cred, &cert, &key, GNUTLS_X509_FMT_DER,
                                                    nullptr, GNUTLS_PKCS_PLAIN);
      rc < 0) {
    return tls_error(rc, "本机证书和密钥");
  }
  // The function is set on the credentials, so it is shared by all sessions of this context; which
  // session is being checked is worked out inside the callback.
  gnutls_certificate_set_verify_function(n.cred, &TlsSession::verify_callback);
  const char* err_pos = nullptr;
  if (int rc = gnutls_priority_init(&n.priority, kPriority.data(), &err_pos); rc < 0) {
    return tls_error(rc, "TLS 优先级");
  }
  return std::shared_ptr<const TlsContext>(std::move(ctx));
}

TlsSession::TlsSession(std::shared_ptr<const TlsContext> context)
    : context_(std::move(context)), native_(std::make_unique<Native>()) {}

TlsSession::~TlsSession() = default;

Result<std::unique_ptr<TlsSession>> TlsSession::make(std::shared_ptr<const TlsContext> context) {
  std::unique_ptr<TlsSession> s(new TlsSession(std::move(context)));
  const TlsContext& ctx = *s->context_;
  bool client = ctx.role() == Role::client;
  // QUIC does not use the EndOfEarlyData message. Without tickets there is nothing to resume from,
  // so each connection goes through a full handshake with its certificates.
  unsigned flags =
      (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  gnutls_session_t session = nullptr;
  if (int rc = gnutls_init(&session, flags); rc < 0) return tls_error(rc, "TLS 会话");
  // Handed over at once, so that each failure return below also frees the session.
  s->native_->session = session;
  int rc = client ? ngtcp2_crypto_gnutls_configure_client_session(session)
                  : ngtcp2_crypto_gnutls_configure_server_session(session);
  if (rc != 0) return Error::msg("TLS 会话：QUIC 设置失败");
  if (rc = gnutls_priority_set(session, ctx.native_->priority); rc < 0) {
    return tls_error(rc, "TLS 会话");
  }
  // GnuTLS keeps a pointer to the credentials and does not copy them; the session's shared
  // context_ keeps them alive.
  if (rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, ctx.native_->cred); rc < 0) {
    return tls_error(rc, "TLS 会话");
  }
  // With REQUIRE, a client that sends no certificate fails the handshake.
  if (!client) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ctx.alpn().data())),
                      static_cast<unsigned>(ctx.alpn().size())};
  // MANDATORY makes the handshake fail when the two sides share no protocol, instead of going on
  // without one.
  if (rc = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0) {
    return tls_error(rc, "TLS 会话");
  }
  if (client) {
    if (rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, kServerName.data(),
                                    kServerName.size());
        rc < 0) {
      return tls_error(rc, "TLS 会话");
    }
  }
  // ngtcp2's GnuTLS helper finds the connection through this reference.
  s->conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<TlsSession*>(ref->user_data)->conn_;
  };
  // The raw address stays good when the unique_ptr is returned, since moving the pointer does not
  // move the object.
  s->conn_ref_.user_data = s.get();
  gnutls_session_set_ptr(session, &s->conn_ref_);
  return s;
}

void TlsSession::attach(ngtcp2_conn* conn) {
  conn_ = conn;
  ngtcp2_conn_set_tls_native_handle(conn, native_->session);
}

int TlsSession::verify_callback(gnutls_session_int* session) {
  // The session pointer holds the connection reference, not the TlsSession, so user_data is the
  // second hop to the object.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<TlsSession*>(ref->user_data)->verify_peer(session);
}

// A nonzero return aborts the handshake. Without a pin, any certificate is accepted as long as
// there is one.
int TlsSession::verify_peer(gnutls_session_int* session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    verify_error_ = "对方没给证书";
    return -1;
  }
  // Trust is the fingerprint alone: no names, dates or chains are checked.
  if (const std::optional<std::string>& pinned = context_->pinned_fp()) {
    // The first entry is the peer's own certificate. The comparison is an exact string match, so
    // the pin must already be in the form that fingerprint returns.
    std::string seen = fingerprint(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    if (seen != *pinned) {
      verify_error_ = "对方证书指纹不对：" + seen;
      return -1;
    }
  }
  return 0;
}

std::string TlsSession::error_text(int liberr) { return gnutls_strerror(liberr); }

std::string TlsSession::alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // A code that GnuTLS has no name for, such as 200, gives "TLS alert 200".
  return name != nullptr ? std::string(name) : "TLS alert " + std::to_string(alert);
}

std::optional<std::vector<std::uint8_t>> TlsSession::peer_certificate() const {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(native_->session, &count);
  if (certs == nullptr || count == 0 || certs[0].size == 0) return std::nullopt;
  // Copied because the bytes belong to the GnuTLS session and go away with it.
  return std::vector<std::uint8_t>(certs[0].data, certs[0].data + certs[0].size);
}

std::string TlsSession::selected_alpn() const {
  gnutls_datum_t d{};
  // Empty also when no protocol has been negotiated yet.
  if (gnutls_alpn_get_selected_protocol(native_->session, &d) != 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

Result<std::vector<std::uint8_t>> TlsSession::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  std::vector<std::uint8_t> out(length);
  // The label goes in with its size, so it needs no terminating zero; the buffer is sized
  // beforehand because GnuTLS fills exactly length bytes.
  int rc = gnutls_prf_rfc5705(native_->session, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rc < 0) return tls_error(rc, "导出密钥材料");
  return out;
}

}  // namespace vq::net::tls
