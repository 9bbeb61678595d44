// The device's Ed25519 key pair in id_tolva and the trusted keys and devices of authorized_keys:
// their file formats, reading (with the authorized_keys cache), signing and checking, and the
// key actions that the settings command offers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/error.hpp"

namespace tolva {

inline constexpr std::string_view kPrivateKeyMarker = "tolva-ed25519-private";
inline constexpr std::string_view kKeyEntryKind = "tolva-ed25519";
inline constexpr std::string_view kDeviceEntryKind = "tolva";
inline constexpr std::string_view kPrivateKeyFile = "id_tolva";
inline constexpr std::string_view kAuthorizedKeysFile = "authorized_keys";

// ---- Base64 (standard alphabet, padding written and required) -------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Canonical form only: length a multiple of 4, padding where it belongs, zero trailing bits.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The trimmed text decoded.
std::optional<std::vector<std::uint8_t>> decode_base64_text(std::string_view text);

// ---- the key pair
// --------------------------------------------------------------------------------

struct KeyPair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
};

KeyPair key_pair_from_seed(std::span<const std::uint8_t, 32> seed);
// The 83-byte version-2 PKCS#8 document carrying seed and public key.
std::vector<std::uint8_t> pkcs8_document(const KeyPair& pair);
// Version 2, Ed25519, a 32-byte seed and the public key that belongs to it; none otherwise.
std::optional<KeyPair> parse_pkcs8(std::span<const std::uint8_t> document);

// None when id_tolva is missing, unreadable or not a valid key; nothing is logged.
std::optional<KeyPair> load_private_key(const std::filesystem::path& dir);
std::string public_key_base64(const KeyPair& pair);
std::string sign_base64(const KeyPair& pair, std::span<const std::uint8_t> message);
// The 32 key bytes when the trimmed key decodes to 32 bytes and the trimmed signature verifies
// over the message with it.
std::optional<std::array<std::uint8_t, 32>> verify_key_signature(
    std::string_view key_text, std::span<const std::uint8_t> message, std::string_view sig_text);

// ---- authorized_keys
// ------------------------------------------------------------------------------

enum class AuthorizedKind : std::uint8_t { key, device };

struct AuthorizedKey {
  AuthorizedKind kind = AuthorizedKind::key;
  std::array<std::uint8_t, 32> key{};  // kind key
  std::string device;                  // kind device: 64 lower-case hexadecimal characters
  std::string comment;

  bool operator==(const AuthorizedKey&) const = default;
};

// One line; none for blank, comment and malformed lines.
std::optional<AuthorizedKey> parse_authorized_key_line(std::string_view line);
// A whole file's text: lines split at "\n", one "\r" before it dropped, entries in file order.
std::vector<AuthorizedKey> parse_authorized_keys(std::string_view text);
// Through a cache that is read anew when the file's modification time changes.
std::vector<AuthorizedKey> load_authorized_keys(const std::filesystem::path& dir);
// The own public key, or a key entry of authorized_keys.
bool key_trusted(const std::filesystem::path& dir, std::span<const std::uint8_t> key);
// A device entry equal to the text byte for byte.
bool device_listed(const std::filesystem::path& dir, std::string_view fingerprint);
// The own key pair loads or authorized_keys holds a key entry: only then is a key proof offered.
bool key_mode_available(const std::filesystem::path& dir);
// "tolva-ed25519 <base64>" or "tolva <fingerprint>", without comment.
std::string public_key_line(const AuthorizedKey& entry);
// "设备 {16}…{8}" or "密钥 {16}…".
std::string authorized_entry_label(const AuthorizedKey& entry);

// ---- key actions of the settings command ------------------------------------------------------

// Name words joined with "_", then "@" and the device ID.
std::string key_comment(std::string_view device_name, std::string_view device_id);
std::string key_pair_line(const KeyPair& pair, std::string_view device_name,
                          std::string_view device_id);
std::string key_export_line(std::string_view fingerprint, std::string_view device_name,
                            std::string_view device_id);

vq::Result<std::string> generate_device_key(const std::filesystem::path& dir,
                                            std::string_view device_name,
                                            std::string_view device_id);
vq::Result<std::string> import_device_key(const std::filesystem::path& dir, std::string_view text,
                                          std::string_view device_name, std::string_view device_id);
// The trimmed text of a valid id_tolva; none otherwise.
std::optional<std::string> export_device_key(const std::filesystem::path& dir);
// True: removed; false: there was none.
vq::Result<bool> remove_device_key(const std::filesystem::path& dir);

}  // namespace tolva
