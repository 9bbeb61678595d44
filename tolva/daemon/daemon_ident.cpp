// The daemon's device identity (cert.der, key.der) and the endpoint keys derived from it.
#include "tolva/daemon/daemon_ident.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "vq-net/replace_file.hpp"

namespace tolva {

namespace fs = std::filesystem;
using vq::Error;
using vq::IoKind;
using vq::Result;
using vq::net::Identity;

namespace {

// Fixed labels of the two derivations (21 and 9 bytes).
constexpr std::string_view kResetLabel = "tolva stateless reset";
constexpr std::string_view kCidLabel = "tolva cid";
static_assert(kResetLabel.size() == 21 && kCidLabel.size() == 9);

constexpr std::string_view kCertFile = "cert.der";
constexpr std::string_view kKeyFile = "key.der";

Error io_error(int err, const std::string& what) {
  return Error::os(err, what + "：" + std::strerror(err));
}

Result<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return io_error(errno, path.string()).context("读 " + path.string());
  std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (in.bad()) return io_error(EIO, path.string()).context("读 " + path.string());
  return out;
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

Result<void> write_synced(const fs::path& path, std::span<const std::uint8_t> bytes,
                          std::uint32_t mode) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (Result<void> r = vq::write_synced(path, text, mode); !r) {
    const int err = r.error().code() ? r.error().code().value() : EIO;
    return io_error(err, "写 " + path.string());
  }
  return {};
}

Result<void> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return io_error(errno, "改名到 " + to.string());
  return {};
}

fs::path tmp_of(const fs::path& path) { return fs::path(path.string() + ".tmp"); }

// Finishes a creation that stopped between its writes and its renames. Only a temporary pair
// that belongs together is taken; anything else is left for the normal path.
Result<void> finish_interrupted(const fs::path& dir) {
  const fs::path cert = dir / kCertFile, key = dir / kKeyFile;
  const fs::path cert_tmp = tmp_of(cert), key_tmp = tmp_of(key);
  if (!file_exists(cert_tmp)) {
    std::error_code ec;
    fs::remove(key_tmp, ec);  // nothing was renamed yet: an unfinished write
    return {};
  }
  Result<std::vector<std::uint8_t>> new_cert = read_bytes(cert_tmp);
  if (!new_cert) return new_cert.error();
  // Both written, neither renamed.
  if (file_exists(key_tmp) && !file_exists(key)) {
    Result<std::vector<std::uint8_t>> new_key = read_bytes(key_tmp);
    if (!new_key) return new_key.error();
    if (identity_matches(*new_cert, *new_key)) {
      if (auto ok = rename_over(key_tmp, key); !ok) return ok.error();
    }
  }
  // The key renamed, the certificate not.
  if (file_exists(key)) {
    Result<std::vector<std::uint8_t>> key_bytes = read_bytes(key);
    if (!key_bytes) return key_bytes.error();
    if (identity_matches(*new_cert, *key_bytes)) {
      if (auto ok = rename_over(cert_tmp, cert); !ok) return ok.error();
      vq::sync_dir(dir);
    }
  }
  std::error_code ec;
  fs::remove(cert_tmp, ec);
  fs::remove(key_tmp, ec);
  return {};
}

}  // namespace

bool identity_matches(std::span<const std::uint8_t> cert_der,
                      std::span<const std::uint8_t> key_der) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  bool same = false;
  if (gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_privkey_init(&key) == 0) {
    gnutls_datum_t c{const_cast<unsigned char*>(cert_der.data()),
                     static_cast<unsigned>(cert_der.size())};
    gnutls_datum_t k{const_cast<unsigned char*>(key_der.data()),
                     static_cast<unsigned>(key_der.size())};
    if (gnutls_x509_crt_import(crt, &c, GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_x509_privkey_import_pkcs8(key, &k, GNUTLS_X509_FMT_DER, nullptr,
                                         GNUTLS_PKCS_PLAIN) == 0) {
      std::array<unsigned char, 64> a{}, b{};
      std::size_t alen = a.size(), blen = b.size();
      same = gnutls_x509_crt_get_key_id(crt, 0, a.data(), &alen) == 0 &&
             gnutls_x509_privkey_get_key_id(key, 0, b.data(), &blen) == 0 && alen == blen &&
             std::memcmp(a.data(), b.data(), alen) == 0;
    }
  }
  if (key != nullptr) gnutls_x509_privkey_deinit(key);
  if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  return same;
}

Result<Identity> load_or_create_identity(const fs::path& dir) {
  const fs::path cert = dir / kCertFile, key = dir / kKeyFile;
  if (auto ok = finish_interrupted(dir); !ok) return ok.error();
  if (file_exists(cert) && file_exists(key)) {
    Result<std::vector<std::uint8_t>> c = read_bytes(cert);
    if (!c) return c.error();
    Result<std::vector<std::uint8_t>> k = read_bytes(key);
    if (!k) return k.error();
    if (!identity_matches(*c, *k)) {
      return Error::io(IoKind::invalid_data, cert.string() + " 和 " + key.string() +
                                                 " 不是一对（对方记着原来的指纹，不能换）");
    }
    return Identity{std::move(*c), std::move(*k)};
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_error(ec.value(), dir.string()).context("建目录 " + dir.string());
  Result<Identity> made = vq::net::generate_identity();
  if (!made) return made.error();
  // Both temporary files first: until the first rename the old state is untouched, after it
  // the certificate waits complete beside its key.
  if (auto ok = write_synced(tmp_of(key), made->key_der, 0600); !ok) return ok.error();
  if (auto ok = write_synced(tmp_of(cert), made->cert_der, 0644); !ok) return ok.error();
  if (auto ok = rename_over(tmp_of(key), key); !ok) return ok.error();
  if (auto ok = rename_over(tmp_of(cert), cert); !ok) return ok.error();
  vq::sync_dir(dir);
  return made;
}

vq::net::EndpointKeys endpoint_keys(const Identity& identity) {
  auto derive = [&identity](std::string_view label) {
    std::vector<std::uint8_t> input(label.begin(), label.end());
    input.insert(input.end(), identity.key_der.begin(), identity.key_der.end());
    std::array<std::uint8_t, 32> digest{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), digest.data());
    return digest;
  };
  vq::net::EndpointKeys keys;
  keys.reset_key = derive(kResetLabel);
  const auto cid = derive(kCidLabel);
  for (int i = 7; i >= 0; --i) keys.cid_key = (keys.cid_key << 8) | cid[i];
  return keys;
}

}  // namespace tolva
