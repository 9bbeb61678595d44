// The device identity on disk, fingerprints and the transport settings with their variables.
#include "vq-net/ident.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "vq-net/msg.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/text.hpp"

namespace vq::net {

namespace {

constexpr std::string_view kSanName = "tolva";
constexpr std::string_view kCertFile = "cert.der";
constexpr std::string_view kKeyFile = "key.der";

struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using PrivkeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivkeyDeleter>;
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

Error tls_error(int rc, std::string phrase) {
  return Error::msg(gnutls_strerror(rc)).context(std::move(phrase));
}

Error os_error(int err, std::string phrase) {
  return msg::io_error(boost::system::error_code(err, boost::system::system_category()))
      .context(std::move(phrase));
}

std::vector<std::uint8_t> take_datum(gnutls_datum_t& d) {
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "读 " + path.string());
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err, "读 " + path.string());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// The key and certificate keep their names and failure texts: "写 {tmp}", "改名 {tmp}".
Result<void> write_identity_file(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes, std::uint32_t mode) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto r = replace_file_staged(path, text, ReplaceOptions{TmpName::suffix, mode});
  if (r) return {};
  const ReplaceFailure& f = r.error();
  return f.cause.context((f.stage == ReplaceStage::write ? "写 " : "改名 ") + f.tmp.string());
}

// A decimal number as Rust's f32 parser reads it: optional sign, digits, fraction, exponent,
// or inf/infinity/nan in any case.
std::optional<float> parse_f32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars would take a second sign; the piece has had its one.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  float value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ptr != s.data() + s.size()) return std::nullopt;
  // Out of range for float: Rust rounds to infinity or zero rather than failing, as the cast
  // from double does.
  if (ec == std::errc::result_out_of_range) {
    double wide = 0;
    auto [wptr, wec] = std::from_chars(s.data(), s.data() + s.size(), wide);
    if (wec != std::errc() || wptr != s.data() + s.size()) return std::nullopt;
    value = static_cast<float>(wide);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<Identity> generate_identity() {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return tls_error(rc, "生成密钥");
  PrivkeyPtr key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return tls_error(rc, "生成密钥");
  }

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return tls_error(rc, "生成证书");
  CrtPtr crt(raw_crt);
  std::uint8_t serial[16];
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rc < 0) {
    return tls_error(rc, "生成证书");
  }
  serial[0] &= 0x7f;  // a positive integer
  std::time_t now = std::time(nullptr);
  int steps[] = {
      gnutls_x509_crt_set_version(crt.get(), 3),
      gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial),
      gnutls_x509_crt_set_activation_time(crt.get(), now - 24 * 3600),
      gnutls_x509_crt_set_expiration_time(crt.get(), GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION),
      gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kSanName.data(),
                                    kSanName.size()),
      gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kSanName.data(),
                                           kSanName.size(), GNUTLS_FSAN_SET),
      gnutls_x509_crt_set_key(crt.get(), key.get()),
      gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0),
  };
  for (int rc : steps) {
    if (rc < 0) return tls_error(rc, "生成证书");
  }

  Identity out;
  gnutls_datum_t d{};
  if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &d); rc < 0) {
    return tls_error(rc, "导出证书");
  }
  out.cert_der = take_datum(d);
  if (int rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                                 GNUTLS_PKCS_PLAIN, &d);
      rc < 0) {
    return tls_error(rc, "导出密钥");
  }
  out.key_der = take_datum(d);
  return out;
}

Result<Identity> load_or_create_identity(const std::filesystem::path& dir) {
  std::filesystem::path cert_path = dir / kCertFile;
  std::filesystem::path key_path = dir / kKeyFile;
  std::error_code ec;
  bool have_cert = std::filesystem::exists(cert_path, ec);
  bool have_key = std::filesystem::exists(key_path, ec);
  if (have_cert && have_key) {
    Result<std::vector<std::uint8_t>> cert = read_file(cert_path);
    if (!cert) return cert.error();
    Result<std::vector<std::uint8_t>> key = read_file(key_path);
    if (!key) return key.error();
    return Identity{std::move(*cert), std::move(*key)};
  }

  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error(ec.value(), "建目录 " + dir.string());
  Result<Identity> made = generate_identity();
  if (!made) return made.error();
  // The key goes first: a certificate on disk always has its key beside it.
  if (Result<void> ok = write_identity_file(key_path, made->key_der, 0600); !ok) {
    return ok.error();
  }
  if (Result<void> ok = write_identity_file(cert_path, made->cert_der, 0644); !ok) {
    return ok.error();
  }
  return made;
}

std::string hex_string(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::string fingerprint(std::span<const std::uint8_t> cert_der) {
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, cert_der.data(), cert_der.size(), digest);
  return hex_string(digest);
}

Result<std::string> normalize_fingerprint(std::string_view text) {
  std::string out(trim_white(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool ok = out.size() == 64;
  for (char c : out) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!ok) {
    return Error::msg("指纹应是 64 位十六进制（SHA-256），实际是 " + std::string(text));
  }
  return out;
}

CongestionControl parse_congestion_control(const std::optional<std::string>& value) {
  if (value == "newreno") return CongestionControl::new_reno;
  if (value == "bbr") return CongestionControl::bbr;
  return CongestionControl::cubic;
}

std::vector<float> parse_punch_delays(const std::optional<std::string>& value) {
  std::vector<float> out;
  if (value && valid_utf8(*value)) {
    std::string_view rest = *value;
    for (;;) {
      std::size_t comma = rest.find(',');
      if (std::optional<float> v = parse_f32(trim_white(rest.substr(0, comma)))) out.push_back(*v);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (out.empty()) out = {0.5f, 0.0f, 1.0f};
  return out;
}

TransportConfig peer_transport_config(const std::optional<std::string>& cc,
                                      const std::optional<std::string>& punch_delays) {
  TransportConfig c;
  c.idle_timeout = std::chrono::seconds(30);
  c.keep_alive = std::chrono::seconds(5);
  c.path_idle_timeout = std::chrono::seconds(4);
  c.path_keep_alive = std::chrono::milliseconds(250);
  c.max_paths = 8;
  c.max_nat_traversal_addrs = 32;
  c.punch_delays = parse_punch_delays(punch_delays);
  c.address_discovery = true;
  c.congestion = parse_congestion_control(cc);
  c.initial_cwnd = c.congestion == CongestionControl::cubic ? kDefaultInitialCwnd : 0;
  return c;
}

TransportConfig transport_config() {
  return peer_transport_config(env("TOLVA_CC"), env("TOLVA_TEST_PUNCH_DELAYS"));
}

TransportConfig server_transport_config() {
  TransportConfig c;
  c.idle_timeout = std::chrono::seconds(15);
  c.keep_alive = std::chrono::seconds(4);
  c.address_discovery = true;
  return c;
}

}  // namespace vq::net
