// Password material: typed passwords, the host's password hash, and the per-peer keys of keys.json.
#include "tolva/auth/auth_pw.hpp"

#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_pool.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

Result<std::string> normalize_password(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!vq::decode_utf8(text, i, cp, len)) cp = 0xFFFD;  // not text at all: refused below
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp == 0x3000) cp = U' ';
    if (cp < 0x20 || cp > 0x7E) {
      return Error::msg(
          "密码里有中文或别的文字，多半是中文输入法打出来的（密码框只显示圆点，看不出来）："
          "切到英文输入法再输");
    }
    out.push_back(static_cast<char>(cp));
    i += len;
  }
  return out;
}

asio::awaitable<Result<PwHash>> make_password_hash(std::string password, PasswordPool& pool) {
  Result<Bytes> salt = random_bytes(16);
  if (!salt) co_return salt.error();
  auto derive = [password = std::move(password), s = *salt] {
    return derive_password_key(password, s, kPasswordIters);
  };
  const Key32 key = co_await derive_on(&pool, std::move(derive));
  PwHash hash;
  hash.salt.bytes = std::move(*salt);
  hash.iters = kPasswordIters;
  hash.key.bytes.assign(key.begin(), key.end());
  co_return hash;
}

nlohmann::ordered_json serialize_pw_hash(const PwHash& hash) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["salt"] = to_hex(hash.salt.bytes);
  out["iters"] = hash.iters;
  out["key"] = to_hex(hash.key.bytes);
  return out;
}

std::optional<ClientKeys> parse_client_keys(std::string_view text) {
  nlohmann::json value = vq::parse_json_or_discarded(text);
  if (!value.is_object()) return std::nullopt;
  ClientKeys out;
  for (const auto& [peer, entry] : value.items()) {
    if (!entry.is_object()) return std::nullopt;
    auto salt = entry.find("salt");
    auto iters = entry.find("iters");
    auto key = entry.find("key");
    if (salt == entry.end() || iters == entry.end() || key == entry.end()) return std::nullopt;
    if (!salt->is_string() || !iters->is_number_unsigned() || !key->is_string()) {
      return std::nullopt;
    }
    if (iters->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    Result<Bytes> bytes = decode_hex(key->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    out[peer] = ClientKey{salt->get<std::string>(), iters->get<std::uint32_t>(), std::move(*bytes)};
  }
  return out;
}

std::string serialize_client_keys(const ClientKeys& keys) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [peer, key] : keys) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["salt"] = key.salt;
    entry["iters"] = key.iters;
    entry["key"] = to_hex(key.key);
    out[peer] = std::move(entry);
  }
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

ClientKeys load_client_keys(const std::filesystem::path& dir) {
  std::ifstream in(dir / kClientKeysFile, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<ClientKeys> keys = parse_client_keys(text.str());
  return keys ? std::move(*keys) : ClientKeys{};
}

void save_client_keys(AuthState& state) {
  // Held across the snapshot and the write: saves finish in the order they took their snapshot,
  // so the last one leaves the newest table.
  std::lock_guard save(state.client_keys_save_mutex);
  std::string text;
  {
    std::lock_guard lock(state.client_keys_mutex);
    text = serialize_client_keys(state.client_keys);
  }
  text += "\n";
  const std::filesystem::path path = state.dir / kClientKeysFile;
  if (Result<void> r = vq::replace_file(path, text); !r) {
    target_logger("tolva::auth")
        ->warn("记着的密码没存上（{}）：{}", path.string(), r.error().text());
  }
}

std::optional<ClientKey> remembered_key_for(const AuthState* state, std::string_view peer) {
  if (state == nullptr) return std::nullopt;
  std::lock_guard lock(state->client_keys_mutex);
  auto it = state->client_keys.find(std::string(peer));
  if (it == state->client_keys.end()) return std::nullopt;
  return it->second;
}

void remember_client_key(AuthState& state, const std::string& peer, ClientKey key) {
  {
    std::lock_guard lock(state.client_keys_mutex);
    state.client_keys[peer] = std::move(key);
  }
  save_client_keys(state);
}

void forget_client_key(AuthState& state, const std::string& peer) {
  {
    std::lock_guard lock(state.client_keys_mutex);
    state.client_keys.erase(peer);
  }
  save_client_keys(state);
}

bool can_authenticate_to(const AuthState& state, std::string_view peer) {
  if (remembered_key_for(&state, peer)) return true;
  return load_private_key(state.dir).has_value();
}

}  // namespace tolva
