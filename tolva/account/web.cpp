// GnuTLS driven over the Asio socket through memory push/pull: the project's only TLS library,
// so the client needs no second one (Asio's SSL stream would have meant OpenSSL).
#include "tolva/account/web.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <spdlog/spdlog.h>

#include "vq-asio/cloexec.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record_json.hpp"
#include "vq-net/text.hpp"
#include "vq-net/version.hpp"

namespace tolva {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace vq::aio::race_operators;
using vq::Error;
using vq::IoKind;
using vq::Result;

namespace {

Error text_error(std::string text) { return Error::io(IoKind::other, std::move(text)); }

// ---- text helpers --------------------------------------------------------------------------

// Length of the invalid run at s[i]: the longest prefix of a well-formed sequence, at least 1.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + n]);
    if (k == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++n;
  }
  return n;
}

// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (vq::decode_utf8(s, i, cp, len)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_run(s, i);
    }
  }
  return out;
}

// The decoding error of a text that is not UTF-8, worded as the standard library words it.
std::optional<Error> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!vq::decode_utf8(s, i, cp, len)) {
      const std::size_t run = invalid_run(s, i);
      if (i + run >= s.size() && static_cast<unsigned char>(s[i]) >= 0xC2 &&
          static_cast<unsigned char>(s[i]) <= 0xF4) {
        return Error::io(IoKind::invalid_data,
                         "incomplete utf-8 byte sequence from index " + std::to_string(i));
      }
      return Error::io(IoKind::invalid_data, "invalid utf-8 sequence of " + std::to_string(run) +
                                                 " bytes from index " + std::to_string(i));
    }
    i += len;
  }
  return std::nullopt;
}

// Unsigned number with an optional leading "+", as the standard parser words its failures.
Result<std::uint64_t> parse_unsigned(std::string_view s, unsigned base, std::uint64_t max) {
  if (s.empty()) return Error::io(IoKind::invalid_data, "cannot parse integer from empty string");
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return Error::io(IoKind::invalid_data, "invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return Error::io(IoKind::invalid_data, "invalid digit found in string");
    }
    if (!overflow && (value > (max - d) / base)) overflow = true;
    if (!overflow) value = value * base + d;
  }
  if (overflow) return Error::io(IoKind::invalid_data, "number too large to fit in target type");
  return value;
}

// Splits at runs of Unicode white space; the text is valid UTF-8.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t len = 1;
    vq::decode_utf8(s, i, cp, len);
    if (vq::is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

Error not_http() { return text_error("回的不是 HTTP"); }
Error chunks_short() { return text_error("分块不完整"); }

}  // namespace

// The number-parse step of the chunk decoder.
Result<std::uint64_t> chunk_size_or_error(Result<std::uint64_t> parsed, std::string_view text) {
  if (parsed) return *parsed;
  return parsed.error().context("分块长度不对：" + std::string(text));
}

namespace {

Result<std::string> decode_chunked(std::string_view body) {
  std::string out;
  if (body.size() < 2) return chunks_short();
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return chunks_short();
    const std::string_view line = body.substr(0, eol);
    if (std::optional<Error> bad = utf8_error(line)) return *bad;
    const std::string_view size_text = vq::trim_white(line.substr(0, line.find(';')));
    Result<std::uint64_t> size = chunk_size_or_error(
        parse_unsigned(size_text, 16, std::numeric_limits<std::uint64_t>::max()), size_text);
    if (!size) return size.error();
    if (*size == 0) return out;
    body.remove_prefix(eol + 2);
    if (body.size() < *size) return chunks_short();
    out.append(body.substr(0, *size));
    body.remove_prefix(*size);
    if (body.size() >= 2 && body.substr(0, 2) == "\r\n") body.remove_prefix(2);
    if (body.size() < 2) return chunks_short();
  }
}

bool only_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

Result<WebReply> parse_web_reply(std::string_view bytes) {
  if (bytes.size() < 4) return not_http();
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return not_http();
  const std::string head = lossy_utf8(bytes.substr(0, end));
  std::string_view body_bytes = bytes.substr(end + 4);

  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t next = head.find("\r\n", pos);
    lines.push_back(
        std::string_view(head).substr(pos, next == std::string::npos ? head.npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  const std::vector<std::string_view> pieces = split_white(lines.front());
  if (pieces.size() < 2) return not_http();
  Result<std::uint64_t> status = parse_unsigned(pieces[1], 10, 65535);
  if (!status) return not_http();

  bool chunked = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string lower(lines[i]);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.size() >= 18 && lower.starts_with("transfer-encoding:") &&
        lower.find("chunked") != std::string::npos) {
      chunked = true;
      break;
    }
  }

  std::string decoded;
  if (chunked) {
    Result<std::string> d = decode_chunked(body_bytes);
    if (!d) return d.error();
    decoded = std::move(*d);
    body_bytes = decoded;
  }

  WebReply reply;
  reply.status = static_cast<std::uint16_t>(*status);
  if (only_blank(body_bytes)) {
    reply.value = nullptr;
  } else if (Result<nlohmann::json> doc = vq::rec::from_json<nlohmann::json>(body_bytes)) {
    reply.value = std::move(*doc);
  } else {
    reply.value = lossy_utf8(body_bytes);
  }
  return reply;
}

std::string reply_error_text(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::size_t i = 0;
    for (int n = 0; n < 120 && i < s.size(); ++n) {
      char32_t cp = 0;
      std::size_t len = 1;
      vq::decode_utf8(s, i, cp, len);
      i += len;
    }
    return s.substr(0, i);
  }
  if (!value.is_object()) return {};
  if (auto it = value.find("error"); it != value.end()) {
    return it->is_string() ? it->get<std::string>() : std::string();
  }
  if (auto it = value.find("msg"); it != value.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return {};
}

// ---- request ---------------------------------------------------------------------------------

Result<WebTarget> parse_web_url(std::string_view url) {
  WebTarget t;
  std::string_view rest;
  if (url.size() >= 8 && url.starts_with("https://")) {
    t.secure = true;
    rest = url.substr(8);
  } else if (url.size() >= 7 && url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return text_error("网址不对：" + std::string(url));
  }
  const std::size_t slash = rest.find('/');
  t.authority = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::size_t colon = t.authority.rfind(':');
  if (colon == std::string::npos) {
    t.host = t.authority;
    t.port = t.secure ? 443 : 80;
  } else {
    t.host = t.authority.substr(0, colon);
    Result<std::uint64_t> port =
        parse_unsigned(std::string_view(t.authority).substr(colon + 1), 10, 65535);
    if (!port) return port.error().context("端口不对：" + t.authority);
    t.port = static_cast<std::uint16_t>(*port);
  }
  return t;
}

std::string web_request_bytes(std::string_view method, const WebTarget& target,
                              const std::optional<std::string>& token,
                              const std::optional<nlohmann::json>& body) {
  std::string body_text;
  if (body) body_text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.append(method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(target.authority).append("\r\n");
  out.append("User-Agent: tolva/").append(vq::kVersion).append("\r\n");
  out.append("Accept: application/json\r\n");
  out.append("Connection: close\r\n");
  if (token) out.append("Authorization: Bearer ").append(*token).append("\r\n");
  if (body) {
    out.append("Content-Type: application/json\r\n");
    out.append("Content-Length: ").append(std::to_string(body_text.size())).append("\r\n");
  }
  out.append("\r\n");
  out.append(body_text);
  return out;
}

// ---- TLS settings ----------------------------------------------------------------------------

class WebTlsConfig {
 public:
  WebTlsConfig() {
    if (gnutls_certificate_allocate_credentials(&cred_) < 0) fatal();
    const int system = gnutls_certificate_set_x509_system_trust(cred_);
    if (system < 0) {
      spdlog::warn("读不了系统的根证书：{}（HTTPS 都会失败）", gnutls_strerror(system));
    }
    if (const char* extra = std::getenv(kWebExtraCaVar); extra != nullptr && *extra != '\0') {
      const int n = gnutls_certificate_set_x509_trust_file(cred_, extra, GNUTLS_X509_FMT_PEM);
      if (n < 0) spdlog::warn("{} 读不了：{}", extra, gnutls_strerror(n));
    }
    const char* err = nullptr;
    if (gnutls_priority_init(&priority_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", &err) < 0) {
      fatal();
    }
  }
  ~WebTlsConfig() {
    gnutls_priority_deinit(priority_);
    gnutls_certificate_free_credentials(cred_);
  }
  WebTlsConfig(const WebTlsConfig&) = delete;
  WebTlsConfig& operator=(const WebTlsConfig&) = delete;

  gnutls_certificate_credentials_t cred() const { return cred_; }
  gnutls_priority_t priority() const { return priority_; }

  // The in-memory client session cache, keyed by "host:port": at most 256 entries, the oldest
  // stored dropped first. A session is taken for one connection (a TLS 1.3 ticket is meant for
  // one use) and the connection stores its newest one when it ends well. Any thread.
  std::optional<std::vector<unsigned char>> take_session(const std::string& key) const {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    std::vector<unsigned char> data = std::move(it->second.data);
    session_order_.erase(it->second.order);
    sessions_.erase(it);
    return data;
  }
  void keep_session(const std::string& key, std::vector<unsigned char> data) const {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      session_order_.erase(it->second.order);
      sessions_.erase(it);
    } else if (sessions_.size() >= kWebSessionCacheSize) {
      sessions_.erase(session_order_.front());
      session_order_.pop_front();
    }
    session_order_.push_back(key);
    sessions_.emplace(key, CachedSession{std::move(data), std::prev(session_order_.end())});
  }

 private:
  struct CachedSession {
    std::vector<unsigned char> data;
    std::list<std::string>::iterator order;
  };

  [[noreturn]] static void fatal() {
    spdlog::critical("TLS 版本");
    std::abort();
  }

  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  mutable std::mutex sessions_mutex_;
  mutable std::list<std::string> session_order_;  // oldest stored first
  mutable std::unordered_map<std::string, CachedSession> sessions_;
};

std::shared_ptr<const WebTlsConfig> web_tls_config() {
  static const std::shared_ptr<const WebTlsConfig> config = std::make_shared<WebTlsConfig>();
  return config;
}

namespace {

// ---- the TLS stream over the socket ----------------------------------------------------------

struct SessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
using SessionPtr = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// GnuTLS sees only memory: push collects records to send, pull hands out what the socket gave.
// The coroutine moves bytes between those buffers and the socket between library calls.
class TlsStream {
 public:
  TlsStream(tcp::socket& socket, SessionPtr session)
      : socket_(socket), session_(std::move(session)) {
    gnutls_transport_set_ptr(session_.get(), this);
    gnutls_transport_set_push_function(session_.get(), &TlsStream::push);
    gnutls_transport_set_pull_function(session_.get(), &TlsStream::pull);
    gnutls_transport_set_pull_timeout_function(session_.get(), &TlsStream::pull_timeout);
  }

  asio::awaitable<Result<void>> handshake() {
    for (;;) {
      const int r = gnutls_handshake(session_.get());
      if (Result<void> f = co_await flush(); !f) co_return f.error();
      if (r == GNUTLS_E_SUCCESS) co_return Result<void>();
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
        if (Result<void> got = co_await fill(); !got) co_return got.error();
        continue;
      }
      if (gnutls_error_is_fatal(r) == 0) continue;
      co_return tls_error(r);
    }
  }

  asio::awaitable<Result<void>> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = gnutls_record_send(session_.get(), bytes.data(), bytes.size());
      if (n < 0 && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)) continue;
      if (n < 0) co_return tls_error(static_cast<int>(n));
      if (n == 0) co_return Error::io(IoKind::write_zero, "failed to write whole buffer");
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (Result<void> f = co_await flush(); !f) co_return f.error();
    }
    co_return co_await flush();
  }

  // What a later connection needs to resume this session; none when the server gave nothing
  // to resume with (in TLS 1.3 that is a ticket, which comes after the handshake).
  std::optional<std::vector<unsigned char>> resumption_data() const {
    gnutls_session_t s = session_.get();
    if (gnutls_protocol_get_version(s) == GNUTLS_TLS1_3 &&
        (gnutls_session_get_flags(s) & GNUTLS_SFLAGS_SESSION_TICKET) == 0) {
      return std::nullopt;
    }
    gnutls_datum_t data{};
    if (gnutls_session_get_data2(s, &data) < 0) return std::nullopt;
    std::vector<unsigned char> out(data.data, data.data + data.size);
    gnutls_free(data.data);
    return out;
  }

  // Bytes read; 0 at the peer's close notification; an unexpected_eof error when the TCP
  // stream ends without one.
  asio::awaitable<Result<std::size_t>> read_some(char* out, std::size_t size) {
    for (;;) {
      const ssize_t n = gnutls_record_recv(session_.get(), out, size);
      if (Result<void> f = co_await flush(); !f) co_return f.error();
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        if (Result<void> got = co_await fill(); !got) co_return got.error();
        continue;
      }
      if (n == GNUTLS_E_PREMATURE_TERMINATION) {
        co_return Error::io(IoKind::unexpected_eof,
                            "peer closed connection without sending TLS close_notify");
      }
      if (gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
      co_return tls_error(static_cast<int>(n));
    }
  }

 private:
  static ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t len) {
    static_cast<TlsStream*>(ptr)->out_.append(static_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }
  static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t len) {
    auto* self = static_cast<TlsStream*>(ptr);
    const std::size_t have = self->in_.size() - self->in_pos_;
    if (have == 0) {
      if (self->eof_) return 0;
      gnutls_transport_set_errno(self->session_.get(), EAGAIN);
      return -1;
    }
    const std::size_t n = std::min(have, len);
    std::memcpy(data, self->in_.data() + self->in_pos_, n);
    self->in_pos_ += n;
    if (self->in_pos_ == self->in_.size()) {
      self->in_.clear();
      self->in_pos_ = 0;
    }
    return static_cast<ssize_t>(n);
  }
  static int pull_timeout(gnutls_transport_ptr_t ptr, unsigned int) {
    auto* self = static_cast<TlsStream*>(ptr);
    return self->in_.size() > self->in_pos_ || self->eof_ ? 1 : 0;
  }

  asio::awaitable<Result<void>> flush() {
    if (out_.empty()) co_return Result<void>();
    std::string pending = std::move(out_);
    out_.clear();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return vq::msg::io_error(ec);
    co_return Result<void>();
  }

  // One socket read into the pull buffer; the end of the TCP stream is kept for pull to report.
  // GnuTLS also asks again after each post-handshake message (a TLS 1.3 server sends session
  // tickets, often two in a row), with more records still in its own buffer: those are read
  // before pull reports the end, so after the end it gets a few more rounds, not endless ones.
  asio::awaitable<Result<void>> fill() {
    if (in_pos_ < in_.size()) co_return Result<void>();
    if (eof_) {
      if (++rounds_after_eof_ <= kRoundsAfterEof) co_return Result<void>();
      co_return Error::io(IoKind::unexpected_eof, "early eof");
    }
    char buf[kWebReadChunk];
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      eof_ = true;
      co_return Result<void>();
    }
    if (ec) co_return vq::msg::io_error(ec);
    in_.append(buf, n);
    co_return Result<void>();
  }

  Error tls_error(int code) const {
    std::string text = gnutls_strerror(code);
    if (code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      const unsigned status = gnutls_session_get_verify_cert_status(session_.get());
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += ": ";
        text.append(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
      }
    }
    return Error::io(IoKind::invalid_data, text);
  }

  tcp::socket& socket_;
  SessionPtr session_;
  std::string out_;
  std::string in_;
  std::size_t in_pos_ = 0;
  bool eof_ = false;
  static constexpr int kRoundsAfterEof = 16;
  int rounds_after_eof_ = 0;
};

// A DNS name usable as a TLS server name: labels of letters, digits, "-" and "_", 1 to 63
// bytes each, not beginning or ending with "-"; one final dot allowed.
bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool all_digits_last = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    all_digits_last = true;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
      if (c < '0' || c > '9') all_digits_last = false;
    }
    start = dot + 1;
  }
  return !all_digits_last;  // "1.2.3.999" is neither a name nor an address
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<Result<void>> connect_any(tcp::socket& socket, const std::string& host,
                                          std::uint16_t port, const std::string& authority) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
  const std::string phrase = "连不上 " + authority;
  if (rec) co_return vq::msg::io_error(rec).context(phrase);
  std::optional<Error> last;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    socket.close(ignored);
    socket.open(entry.endpoint().protocol(), ignored);
    vq::aio::close_on_exec(socket);
    auto [ec] =
        co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Result<void>();
    last = vq::msg::io_error(ec);
  }
  if (!last) last = Error::io(IoKind::invalid_input, "could not resolve to any addresses");
  co_return last->context(phrase);
}

// Reads to the end of the reply, 16 KiB at most per read, at most 8 MiB in all.
template <class ReadSome>
asio::awaitable<Result<std::string>> read_reply(ReadSome read_some) {
  std::string reply;
  std::vector<char> buf(kWebReadChunk);
  for (;;) {
    Result<std::size_t> n = co_await read_some(buf.data(), buf.size());
    if (!n) {
      if (n.error().kind() == IoKind::unexpected_eof && !reply.empty()) break;
      co_return n.error();
    }
    if (*n == 0) break;
    reply.append(buf.data(), *n);
    if (reply.size() > kWebReplyCap) co_return text_error("回得太多");
  }
  co_return reply;
}

}  // namespace

asio::awaitable<Result<std::string>> web_exchange(std::string host, std::uint16_t port,
                                                  std::string authority, bool secure,
                                                  std::string request) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  if (Result<void> c = co_await connect_any(socket, host, port, authority); !c) {
    co_return c.error();
  }

  if (!secure) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return vq::msg::io_error(ec);
    co_return co_await read_reply(
        [&socket](char* out, std::size_t size) -> asio::awaitable<Result<std::size_t>> {
          auto [rec, got] = co_await socket.async_read_some(asio::buffer(out, size),
                                                            asio::as_tuple(asio::use_awaitable));
          if (rec == asio::error::eof) co_return std::size_t{0};
          if (rec) co_return vq::msg::io_error(rec);
          co_return got;
        });
  }

  const bool ip = is_ip_literal(host);
  if (!ip && !valid_dns_name(host)) co_return text_error("主机名不对：" + host);
  const std::string phrase = host + " 的 TLS 握手";
  std::shared_ptr<const WebTlsConfig> config = web_tls_config();
  gnutls_session_t raw = nullptr;
  if (int r = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NONBLOCK); r < 0) {
    co_return text_error(gnutls_strerror(r)).context(phrase);
  }
  SessionPtr session(raw);
  gnutls_priority_set(raw, config->priority());
  gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, config->cred());
  if (!ip) gnutls_server_name_set(raw, GNUTLS_NAME_DNS, host.data(), host.size());
  gnutls_session_set_verify_cert(raw, host.c_str(), 0);
  const std::string cache_key = host + ":" + std::to_string(port);
  if (std::optional<std::vector<unsigned char>> cached = config->take_session(cache_key)) {
    // Data the library refuses just means a full handshake.
    gnutls_session_set_data(raw, cached->data(), cached->size());
  }

  TlsStream tls(socket, std::move(session));
  if (Result<void> h = co_await tls.handshake(); !h) co_return h.error().context(phrase);
  if (Result<void> w = co_await tls.write_all(request); !w) co_return w.error();
  Result<std::string> reply =
      co_await read_reply([&tls](char* out, std::size_t size) { return tls.read_some(out, size); });
  if (reply) {
    if (std::optional<std::vector<unsigned char>> data = tls.resumption_data()) {
      config->keep_session(cache_key, std::move(*data));
    }
  }
  co_return reply;
}

namespace {

struct ExchangeOutcome {
  Result<std::string> bytes;
};

asio::awaitable<ExchangeOutcome> run_exchange(WebTarget target, std::string request) {
  Result<std::string> bytes = co_await web_exchange(target.host, target.port, target.authority,
                                                    target.secure, std::move(request));
  co_return ExchangeOutcome{std::move(bytes)};
}

}  // namespace

asio::awaitable<Result<WebReply>> web_request(std::string method, std::string url,
                                              std::optional<std::string> token,
                                              std::optional<nlohmann::json> body,
                                              std::chrono::milliseconds limit) {
  Result<WebTarget> target = parse_web_url(url);
  if (!target) co_return target.error();
  std::string request = web_request_bytes(method, *target, token, body);

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, limit);
  auto exchange = run_exchange(*target, std::move(request));
  auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(exchange) || std::move(expiry));
  if (first.index() == 1) co_return text_error(target->authority + " 15 秒没回");
  ExchangeOutcome& out = std::get<0>(first);
  if (!out.bytes) co_return out.bytes.error();
  co_return parse_web_reply(*out.bytes);
}

asio::awaitable<Result<nlohmann::json>> get_json(std::string url) {
  Result<WebReply> reply = co_await web_request("GET", url, std::nullopt, std::nullopt);
  if (!reply) co_return reply.error();
  if (reply->status != 200) {
    co_return text_error(url + " 回 " + std::to_string(reply->status));
  }
  co_return std::move(reply->value);
}

}  // namespace tolva
