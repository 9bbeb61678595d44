// A loopback HTTP/HTTPS server for the web client's tests: certificates made on the spot, one
// scripted reply per connection, and what the server does after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolva::test {

// A server certificate for "localhost" and 127.0.0.1, and the PEM of the authority that signed
// it (self-signed: the certificate itself).
struct TestCerts {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;

  static TestCerts signed_by_new_ca();
  static TestCerts self_signed();
};

// The test authority shared by the whole process, made trusted through TOLVA_WEB_EXTRA_CA before
// the client's first secure request.
const TestCerts& trusted_test_certs();

enum class After : std::uint8_t {
  close_notify,  // TLS close notification, then close
  drop,          // close the socket without a close notification
  hold,          // keep the connection open until the server stops
  trickle,       // one more byte every 100 ms until the server stops
};

struct Script {
  std::string reply;
  After after = After::close_notify;
};

class WebTestServer {
 public:
  using Respond = std::function<Script(const std::string& request)>;

  // certs null: plain HTTP.
  WebTestServer(const TestCerts* certs, Respond respond, const char* bind_ip = "127.0.0.1");
  ~WebTestServer();
  WebTestServer(const WebTestServer&) = delete;
  WebTestServer& operator=(const WebTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;
  // Per TLS connection that completed its handshake: whether it resumed an earlier session
  // (the server hands out session tickets).
  std::vector<bool> resumed() const;

 private:
  void run();
  void serve(int fd);

  const TestCerts* certs_;
  Respond respond_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<bool> resumed_;
  std::string ticket_key_;
  std::thread thread_;
};

// "HTTP/1.1 200 OK" with the JSON body and its length.
std::string json_reply(int status, const std::string& body);

}  // namespace tolva::test
