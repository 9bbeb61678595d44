// The loopback test server of the web client's tests.
#include "tolva/tests/web_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "tolva/account/web.hpp"

namespace tolva::test {

namespace {

// GnuTLS reports errors as negative numbers; zero and positive results pass. Throwing makes a
// failed setup step end the test with the step's name.
void check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(r));
}

// Owns one freshly generated private key. Do not copy it: both copies would release the same
// handle.
struct Key {
  gnutls_x509_privkey_t k = nullptr;
  Key() {
    check(gnutls_x509_privkey_init(&k), "privkey_init");
    // The bits argument carries the curve here, encoded by the macro, so the key is on P-256.
    check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate");
  }
  ~Key() { gnutls_x509_privkey_deinit(k); }
};

// Owns an empty certificate, which must go through fill() and then be signed before it is
// exported. As with Key, a copy would release the handle twice.
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  Crt() { check(gnutls_x509_crt_init(&c), "crt_init"); }
  ~Crt() { gnutls_x509_crt_deinit(c); }
};

// The export allocates the buffer, so it is copied into the string by its length and then released
// with GnuTLS's own free function.
std::string pem(gnutls_x509_crt_t c) {
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &d), "export crt");
  std::string out(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

std::string pem(gnutls_x509_privkey_t k) {
  gnutls_datum_t d{};
  check(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &d), "export key");
  std::string out(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

// Sets everything except the signature, which the caller adds last because it covers all these
// fields.
void fill(gnutls_x509_crt_t c, gnutls_x509_privkey_t key, const char* dn, unsigned char serial,
          bool ca) {
  check(gnutls_x509_crt_set_version(c, 3), "version");
  check(gnutls_x509_crt_set_serial(c, &serial, 1), "serial");
  // Valid from an hour ago, so a small clock difference does not matter, until 24 hours (86400
  // seconds) from now.
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(c, now + 86400), "expiration");
  const char* err = nullptr;
  check(gnutls_x509_crt_set_dn(c, dn, &err), "dn");
  check(gnutls_x509_crt_set_key(c, key), "key");
  unsigned char id[64];
  // In and out: the buffer's capacity goes in, the number of bytes written comes back and is what
  // the next call uses.
  size_t id_size = sizeof id;
  check(gnutls_x509_privkey_get_key_id(key, 0, id, &id_size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(c, id, id_size), "subject key id");
  // The -1 means no limit on the length of the chain below this certificate.
  check(gnutls_x509_crt_set_basic_constraints(c, ca ? 1 : 0, -1), "constraints");
  if (ca) {
    check(gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
          "usage");
  } else {
    check(gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
    check(gnutls_x509_crt_set_key_purpose_oid(c, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    // 9 is the length of "localhost" without the terminating zero.
    check(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                               GNUTLS_FSAN_APPEND),
          "san dns");
    const unsigned char ip[4] = {127, 0, 0, 1};
    // Append keeps the DNS name added above next to the address.
    check(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_APPEND),
          "san ip");
  }
}

}  // namespace

TestCerts TestCerts::signed_by_new_ca() {
  Key ca_key, key;
  Crt ca, leaf;
  // The authority is completed first because signing the leaf takes the issuer from it.
  fill(ca.c, ca_key.k, "CN=tolva test authority", 1, true);
  check(gnutls_x509_crt_sign2(ca.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "sign ca");
  fill(leaf.c, key.k, "CN=localhost", 2, false);
  unsigned char id[64];
  size_t id_size = sizeof id;
  check(gnutls_x509_privkey_get_key_id(ca_key.k, 0, id, &id_size), "ca key id");
  // Equals the subject key id that fill() gave the authority, computed from the same key, which
  // lets a verifier match the leaf to its issuer.
  check(gnutls_x509_crt_set_authority_key_id(leaf.c, id, id_size), "authority key id");
  check(gnutls_x509_crt_sign2(leaf.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "sign leaf");
  // The authority's private key is not returned; it is gone when ca_key leaves scope.
  return TestCerts{pem(ca.c), pem(leaf.c), pem(key.k)};
}

TestCerts TestCerts::self_signed() {
  Key key;
  Crt leaf;
  fill(leaf.c, key.k, "CN=localhost", 3, false);
  check(gnutls_x509_crt_sign2(leaf.c, leaf.c, key.k, GNUTLS_DIG_SHA256, 0), "sign self");
  const std::string p = pem(leaf.c);
  // The certificate serves as its own authority, so both fields hold the same text.
  return TestCerts{p, p, pem(key.k)};
}

const TestCerts& trusted_test_certs() {
  // Runs once per process, so all callers share one authority and one file.
  static const TestCerts certs = [] {
    TestCerts c = TestCerts::signed_by_new_ca();
    const std::string file = ::testing::TempDir() + "tolva_web_test_ca.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the environment variable points to it.
    std::ofstream(file) << c.ca_pem;
    ::setenv(kWebExtraCaVar, file.c_str(), 1);
    return c;
  }();
  return certs;
}

// Builds a reply with its length counted in bytes: for status 200 and body "[1]" the header says
// 3.
std::string json_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

WebTestServer::WebTestServer(const TestCerts* certs, Respond respond, const char* bind_ip)
    : certs_(certs), respond_(std::move(respond)) {
  // A client that hangs up while the server still writes must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the system choose a free one; getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, bind_ip, &addr.sin_addr);
  // The socket is listening before the constructor returns, so a client can connect even if the
  // thread has not yet started to accept.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  gnutls_datum_t key{};
  check(gnutls_session_ticket_key_generate(&key), "ticket key");
  // Kept for the server's lifetime: each connection has its own session object, and the shared key
  // is what lets a later one open a ticket issued earlier.
  ticket_key_.assign(reinterpret_cast<char*>(key.data), key.size);
  gnutls_free(key.data);
  // Started last, because run() uses the socket and the ticket key set up above.
  thread_ = std::thread([this] { run(); });
}

WebTestServer::~WebTestServer() {
  // The order matters: the flag ends the loops, join waits for the thread, and just then is the
  // socket closed, so the thread never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> WebTestServer::requests() const {
  // The server thread may be adding an entry, so the list is copied under the lock.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<bool> WebTestServer::resumed() const {
  std::lock_guard lock(mutex_);
  return resumed_;
}

// Handles one connection at a time; while serve() holds one open, others wait in the listen queue.
void WebTestServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout makes an idle loop look at stop_ regularly, which bounds the destructor's
    // wait.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

namespace {

// Blocking reads and writes through TLS or the plain socket.
struct Io {
  int fd;
  gnutls_session_t tls = nullptr;

  // Returns the byte count, 0 at the end of the stream or a negative error. Non-fatal TLS results
  // are retried here, so callers can stop on anything not positive.
  long read(char* buf, std::size_t n) const {
    if (tls == nullptr) return ::read(fd, buf, n);
    for (;;) {
      const ssize_t r = gnutls_record_recv(tls, buf, n);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      return r;
    }
  }
  // Sends may be partial, so the view is advanced until it is empty. False means the peer can no
  // longer be written to, which also ends the trickle loop.
  bool write(std::string_view s) const {
    while (!s.empty()) {
      const ssize_t r = tls == nullptr ? ::send(fd, s.data(), s.size(), MSG_NOSIGNAL)
                                       : gnutls_record_send(tls, s.data(), s.size());
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
  }
};

std::size_t content_length(const std::string& head) {
  const auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return 0;
  // 16 is the length of "Content-Length: "; the number ends at the carriage return.
  return std::stoul(head.substr(at + 16));
}

}  // namespace

void WebTestServer::serve(int fd) {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  Io io{fd};
  if (certs_ != nullptr) {
    gnutls_certificate_allocate_credentials(&cred);
    const gnutls_datum_t cert{
        reinterpret_cast<unsigned char*>(const_cast<char*>(certs_->cert_pem.data())),
        static_cast<unsigned>(certs_->cert_pem.size())};
    const gnutls_datum_t key{
        reinterpret_cast<unsigned char*>(const_cast<char*>(certs_->key_pem.data())),
        static_cast<unsigned>(certs_->key_pem.size())};
    gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    const gnutls_datum_t ticket_key{
        reinterpret_cast<unsigned char*>(const_cast<char*>(ticket_key_.data())),
        static_cast<unsigned>(ticket_key_.size())};
    gnutls_session_ticket_enable_server(session, &ticket_key);
    gnutls_transport_set_int(session, fd);
    int r;
    do {
      r = gnutls_handshake(session);
    } while (r < 0 && gnutls_error_is_fatal(r) == 0);
    // A client that rejects the certificate ends up here, so the connection leaves no entry in
    // resumed_ or requests_.
    if (r < 0) {
      gnutls_deinit(session);
      gnutls_certificate_free_credentials(cred);
      return;
    }
    io.tls = session;
    // Held to the end of this block. It must be released before the request is stored below, which
    // locks the same mutex.
    std::lock_guard lock(mutex_);
    resumed_.push_back(gnutls_session_is_resumed(session) != 0);
  }

  std::string request;
  char buf[4096];
  for (;;) {
    const auto end = request.find("\r\n\r\n");
    // The request is complete when the blank line and the announced body are in: with a 7-byte
    // body, at end + 11 bytes. Without a length header the body counts as empty.
    if (end != std::string::npos && request.size() >= end + 4 + content_length(request)) break;
    const long n = io.read(buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Stored before the reply goes out, so a test that has its reply finds the request here. A
    // request cut short by the client is stored as far as it came.
    requests_.push_back(request);
  }
  const Script script = respond_(request);
  // The result is ignored because the client may hang up early, for instance once a reply exceeds
  // its cap.
  io.write(script.reply);
  switch (script.after) {
    case After::close_notify:
      // Sends the closing alert without waiting for the client's own.
      if (session != nullptr) gnutls_bye(session, GNUTLS_SHUT_WR);
      break;
    // The caller closes the descriptor with no alert sent, so a TLS client sees the stream just
    // end.
    case After::drop:
      break;
    case After::hold:
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    case After::trickle:
      while (!stop_ && io.write(" ")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      break;
  }
  // The session goes first because it refers to the credentials.
  if (session != nullptr) gnutls_deinit(session);
  if (cred != nullptr) gnutls_certificate_free_credentials(cred);
}

}  // namespace tolva::test
