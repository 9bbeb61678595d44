// The Ed25519 key pair in id_tolva and authorized_keys: file formats, reading, signing, checking.
#include "tolva/core/authkeys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <boost/system/error_code.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/eddsa.h>
#include <spdlog/spdlog.h>

#include "tolva/core/data_dir_trust.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;
using vq::Error;
using vq::IoKind;
using vq::Result;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The fixed parts of the one PKCS#8 v2 Ed25519 document that carries its public key.
constexpr std::array<std::uint8_t, 16> kPkcs8Head{0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                  0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> kPkcs8PublicTag{0x81, 0x21, 0x00};
constexpr std::size_t kPkcs8Size = kPkcs8Head.size() + 32 + kPkcs8PublicTag.size() + 32;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Pieces of the text between runs of Unicode white space.
std::vector<std::string_view> white_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = 1;
    const bool decoded = vq::decode_utf8(text, i, cp, len);
    const bool white = decoded && vq::is_white_space(cp);
    if (!decoded) len = 1;
    if (white) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// At most `max` pieces; every single white-space character ends a piece, the last piece keeps
// the rest of the text.
std::vector<std::string_view> split_single_white(std::string_view text, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size() && out.size() + 1 < max) {
    char32_t cp = 0;
    std::size_t len = 1;
    const bool decoded = vq::decode_utf8(text, i, cp, len);
    if (!decoded) len = 1;
    if (decoded && vq::is_white_space(cp)) {
      out.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  out.push_back(text.substr(start));
  return out;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string key_file_text(std::span<const std::uint8_t> document) {
  std::string text(kPrivateKeyMarker);
  text += ' ';
  text += base64_encode(document);
  text += '\n';
  return text;
}

struct KeysCache {
  std::mutex mutex;
  std::optional<fs::path> path;
  std::optional<fs::file_time_type> mtime;
  std::vector<AuthorizedKey> entries;
};

// Process-wide is safe: a hit needs the same path and modification time, so every daemon gets
// what its own file holds; two data directories only take turns in the one slot.
KeysCache& keys_cache() {
  static KeysCache cache;
  return cache;
}

}  // namespace

// ---- Base64 ----------------------------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<std::size_t>(pad)) {
        v <<= 6;
        continue;
      }
      const int d = base64_value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    // Canonical form: the bits that padding leaves over are zero.
    if (pad == 2 && (v & 0xffff) != 0) return std::nullopt;
    if (pad == 1 && (v & 0xff) != 0) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64_text(std::string_view text) {
  return base64_decode(vq::trim_white(text));
}

// ---- the key pair
// --------------------------------------------------------------------------------

KeyPair key_pair_from_seed(std::span<const std::uint8_t, 32> seed) {
  KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed.begin());
  ed25519_sha512_public_key(pair.public_key.data(), pair.seed.data());
  return pair;
}

std::vector<std::uint8_t> pkcs8_document(const KeyPair& pair) {
  std::vector<std::uint8_t> out(kPkcs8Head.begin(), kPkcs8Head.end());
  out.insert(out.end(), pair.seed.begin(), pair.seed.end());
  out.insert(out.end(), kPkcs8PublicTag.begin(), kPkcs8PublicTag.end());
  out.insert(out.end(), pair.public_key.begin(), pair.public_key.end());
  return out;
}

std::optional<KeyPair> parse_pkcs8(std::span<const std::uint8_t> document) {
  if (document.size() != kPkcs8Size) return std::nullopt;
  if (!std::equal(kPkcs8Head.begin(), kPkcs8Head.end(), document.begin())) return std::nullopt;
  const auto tag = document.subspan(kPkcs8Head.size() + 32, kPkcs8PublicTag.size());
  if (!std::equal(kPkcs8PublicTag.begin(), kPkcs8PublicTag.end(), tag.begin())) {
    return std::nullopt;
  }
  const auto seed = document.subspan<kPkcs8Head.size(), 32>();
  KeyPair pair = key_pair_from_seed(seed);
  const auto listed = document.subspan(kPkcs8Size - 32, 32);
  if (!std::equal(listed.begin(), listed.end(), pair.public_key.begin())) return std::nullopt;
  return pair;
}

namespace {

std::optional<KeyPair> key_from_text(std::string_view text) {
  const std::vector<std::string_view> tokens = white_tokens(text);
  if (tokens.size() < 2 || tokens[0] != kPrivateKeyMarker) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> document = base64_decode(tokens[1]);
  if (!document) return std::nullopt;
  return parse_pkcs8(*document);
}

}  // namespace

std::optional<KeyPair> load_private_key(const fs::path& dir) {
  if (std::optional<std::string> why = untrusted_data_file(dir / kPrivateKeyFile)) {
    spdlog::warn("{}", *why);
    return std::nullopt;
  }
  std::optional<std::string> text = read_file(dir / kPrivateKeyFile);
  if (!text) return std::nullopt;
  return key_from_text(*text);
}

std::string public_key_base64(const KeyPair& pair) { return base64_encode(pair.public_key); }

std::string sign_base64(const KeyPair& pair, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, ED25519_SIGNATURE_SIZE> sig{};
  ed25519_sha512_sign(pair.public_key.data(), pair.seed.data(), message.size(), message.data(),
                      sig.data());
  return base64_encode(sig);
}

std::optional<std::array<std::uint8_t, 32>> verify_key_signature(
    std::string_view key_text, std::span<const std::uint8_t> message, std::string_view sig_text) {
  std::optional<std::vector<std::uint8_t>> key = decode_base64_text(key_text);
  if (!key || key->size() != 32) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> sig = decode_base64_text(sig_text);
  if (!sig || sig->size() != ED25519_SIGNATURE_SIZE) return std::nullopt;
  if (ed25519_sha512_verify(key->data(), message.size(), message.data(), sig->data()) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> out;
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

// ---- authorized_keys
// ------------------------------------------------------------------------------

std::optional<AuthorizedKey> parse_authorized_key_line(std::string_view line) {
  line = vq::trim_white(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const std::vector<std::string_view> pieces = split_single_white(line, 3);
  if (pieces.size() < 2) return std::nullopt;
  const std::string_view kind = pieces[0];
  const std::string_view value = vq::trim_white(pieces[1]);
  AuthorizedKey entry;
  if (kind == kKeyEntryKind) {
    std::optional<std::vector<std::uint8_t>> key = base64_decode(value);
    if (!key || key->size() != 32) return std::nullopt;
    entry.kind = AuthorizedKind::key;
    std::copy(key->begin(), key->end(), entry.key.begin());
  } else if (kind == kDeviceEntryKind) {
    std::string& fp = entry.device;
    fp.assign(value);
    for (char& c : fp) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (fp.size() != 64 || !std::all_of(fp.begin(), fp.end(), is_hex_digit)) return std::nullopt;
    entry.kind = AuthorizedKind::device;
  } else {
    return std::nullopt;
  }
  if (pieces.size() == 3) entry.comment = std::string(vq::trim_white(pieces[2]));
  return entry;
}

std::vector<AuthorizedKey> parse_authorized_keys(std::string_view text) {
  std::vector<AuthorizedKey> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::optional<AuthorizedKey> entry = parse_authorized_key_line(line)) {
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

std::vector<AuthorizedKey> load_authorized_keys(const fs::path& dir) {
  const fs::path path = dir / kAuthorizedKeysFile;
  std::error_code ec;
  std::optional<fs::file_time_type> mtime;
  if (fs::file_time_type t = fs::last_write_time(path, ec); !ec) mtime = t;

  KeysCache& cache = keys_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.path == path && cache.mtime == mtime) return cache.entries;
  std::vector<AuthorizedKey> entries;
  // Read once per change: a file someone else can have written trusts nobody.
  std::optional<std::string> untrusted = mtime ? untrusted_data_file(path) : std::nullopt;
  if (untrusted) spdlog::warn("{}", *untrusted);
  if (mtime && !untrusted) {
    std::optional<std::string> text = read_file(path);
    if (text && vq::valid_utf8(*text)) entries = parse_authorized_keys(*text);
  }
  cache.path = path;
  cache.mtime = mtime;
  cache.entries = entries;
  return entries;
}

bool key_trusted(const fs::path& dir, std::span<const std::uint8_t> key) {
  if (key.size() != 32) return false;
  if (std::optional<KeyPair> own = load_private_key(dir)) {
    if (std::equal(key.begin(), key.end(), own->public_key.begin())) return true;
  }
  for (const AuthorizedKey& entry : load_authorized_keys(dir)) {
    if (entry.kind == AuthorizedKind::key &&
        std::equal(key.begin(), key.end(), entry.key.begin())) {
      return true;
    }
  }
  return false;
}

bool device_listed(const fs::path& dir, std::string_view fingerprint) {
  for (const AuthorizedKey& entry : load_authorized_keys(dir)) {
    if (entry.kind == AuthorizedKind::device && entry.device == fingerprint) return true;
  }
  return false;
}

bool key_mode_available(const fs::path& dir) {
  if (load_private_key(dir)) return true;
  const std::vector<AuthorizedKey> entries = load_authorized_keys(dir);
  return std::any_of(entries.begin(), entries.end(),
                     [](const AuthorizedKey& e) { return e.kind == AuthorizedKind::key; });
}

std::string public_key_line(const AuthorizedKey& entry) {
  if (entry.kind == AuthorizedKind::key) {
    return std::string(kKeyEntryKind) + " " + base64_encode(entry.key);
  }
  return std::string(kDeviceEntryKind) + " " + entry.device;
}

std::string authorized_entry_label(const AuthorizedKey& entry) {
  if (entry.kind == AuthorizedKind::device) {
    const std::string& fp = entry.device;
    return "设备 " + fp.substr(0, 16) + "…" + fp.substr(fp.size() >= 8 ? fp.size() - 8 : 0);
  }
  return "密钥 " + base64_encode(entry.key).substr(0, 16) + "…";
}

// ---- key actions
// ----------------------------------------------------------------------------------

std::string key_comment(std::string_view device_name, std::string_view device_id) {
  std::string out;
  for (std::string_view word : white_tokens(device_name)) {
    if (!out.empty()) out += "_";
    out += word;
  }
  out += "@";
  out += device_id;
  return out;
}

std::string key_pair_line(const KeyPair& pair, std::string_view device_name,
                          std::string_view device_id) {
  return std::string(kKeyEntryKind) + " " + public_key_base64(pair) + " " +
         key_comment(device_name, device_id);
}

std::string key_export_line(std::string_view fingerprint, std::string_view device_name,
                            std::string_view device_id) {
  return std::string(kDeviceEntryKind) + " " + std::string(fingerprint) + " " +
         key_comment(device_name, device_id);
}

Result<std::string> generate_device_key(const fs::path& dir, std::string_view device_name,
                                        std::string_view device_id) {
  const fs::path path = dir / kPrivateKeyFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return Error::msg(
        path.string() +
        " 已经有了（要换先删掉它；别的设备上拷的、authorized_keys 里那行也要跟着换）");
  }
  std::array<std::uint8_t, 32> seed{};
  if (gnutls_rnd(GNUTLS_RND_KEY, seed.data(), seed.size()) != 0) {
    return Error::msg("生成不了密钥");
  }
  const KeyPair pair = key_pair_from_seed(seed);
  const std::string text = key_file_text(pkcs8_document(pair));
  if (Result<void> r = vq::replace_file(path, text, vq::TmpName::extension); !r) return r.error();
  std::optional<KeyPair> back = key_from_text(text);
  if (!back) return Error::msg("生成的密钥读不回来");
  return key_pair_line(*back, device_name, device_id);
}

Result<std::string> import_device_key(const fs::path& dir, std::string_view text,
                                      std::string_view device_name, std::string_view device_id) {
  const std::vector<std::string_view> tokens = white_tokens(text);
  if (tokens.empty() || tokens[0] != kPrivateKeyMarker) {
    return Error::msg("不像导出的密钥：要 " + std::string(kPrivateKeyMarker) +
                      " 开头的那一行（在已经有密钥的设备上「复制密钥」/ vqs key export）");
  }
  std::optional<std::vector<std::uint8_t>> document =
      tokens.size() < 2 ? std::nullopt : decode_base64_text(tokens[1]);
  if (!document) return Error::msg("密钥那一行不完整");
  std::optional<KeyPair> pair = parse_pkcs8(*document);
  if (!pair) return Error::msg("密钥不对（复制全了吗？）");
  const std::string file = key_file_text(*document);
  if (Result<void> r = vq::replace_file(dir / kPrivateKeyFile, file, vq::TmpName::extension); !r) {
    return r.error();
  }
  return key_pair_line(*pair, device_name, device_id);
}

std::optional<std::string> export_device_key(const fs::path& dir) {
  if (!load_private_key(dir)) return std::nullopt;
  std::optional<std::string> text = read_file(dir / kPrivateKeyFile);
  if (!text) return std::nullopt;
  return std::string(vq::trim_white(*text));
}

Result<bool> remove_device_key(const fs::path& dir) {
  const fs::path path = dir / kPrivateKeyFile;
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::msg("删不掉 " + path.string() + "：" + vq::msg::os_error(errno).message());
}

}  // namespace tolva
