// Password material: typed passwords made safe to use, the host's own password hash, and the keys
// that the connecting side remembers per peer in keys.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth_exchange.hpp"
#include "tolva/auth/auth_pool.hpp"
#include "tolva/core/persisted.hpp"
#include "vq-net/error.hpp"

namespace tolva {

struct AuthState;

inline constexpr std::string_view kClientKeysFile = "keys.json";

// Full-width forms U+FF01–U+FF5E become their ASCII characters and U+3000 a space; any other
// character outside U+0020–U+007E is refused (an input method left on, most likely).
vq::Result<std::string> normalize_password(std::string_view text);

// A fresh verifier of the host's fixed password: 16 random salt bytes, 100000 iterations. Runs the
// derivation on `pool`.
boost::asio::awaitable<vq::Result<PwHash>> make_password_hash(std::string password,
                                                              PasswordPool& pool);
// {"salt", "iters", "key"} in that order.
nlohmann::ordered_json serialize_pw_hash(const PwHash& hash);

// What the connecting side remembers after a peer accepted a password from this device.
struct ClientKey {
  std::string salt;  // exactly as the peer's challenge gave it
  std::uint32_t iters = 0;
  Bytes key;

  bool operator==(const ClientKey&) const = default;
};

using ClientKeys = std::map<std::string, ClientKey>;

// The whole text of keys.json; none when it is not an object of readable entries.
std::optional<ClientKeys> parse_client_keys(std::string_view text);
// Pretty-printed with two-space indentation, fields salt, iters, key; no final newline.
std::string serialize_client_keys(const ClientKeys& keys);
// An empty table when the file is missing or damaged; nothing is logged.
ClientKeys load_client_keys(const std::filesystem::path& dir);
// Writes the whole table through keys.json.tmp; one save at a time. A failure is logged only.
void save_client_keys(AuthState& state);

// A copy of the peer's remembered key; none without state or entry.
std::optional<ClientKey> remembered_key_for(const AuthState* state, std::string_view peer);
void remember_client_key(AuthState& state, const std::string& peer, ClientKey key);
// Removes the peer's entry and saves when there was one.
void forget_client_key(AuthState& state, const std::string& peer);
// A remembered key for the peer, or the own key pair: no need to ask the user.
bool can_authenticate_to(const AuthState& state, std::string_view peer);

}  // namespace tolva
