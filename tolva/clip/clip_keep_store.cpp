// The always-sync digests of one data directory, cached by the run that owns them.
#include "tolva/clip/clip_keep_store.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/replace_file.hpp"

namespace tolva {

using vq::msg::ClipDigest;
using Digests = std::unordered_map<std::string, ClipDigest>;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<ClipDigest> parse_digest(const std::string& text) {
  ClipDigest digest{};
  if (text.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return digest;
}

std::filesystem::path file_of(const std::filesystem::path& dir) { return dir / "clip_keep.json"; }

void save_digests(const std::filesystem::path& dir, const Digests& digests) {
  const std::filesystem::path path = file_of(dir);
  vq::Result<void> written = vq::replace_file(path, write_clip_keep_json(digests));
  if (!written) {
    target_logger("tolva::clip")
        ->warn("剪贴板一直同步：写不了 {}：{}", path.string(), full_text(written.error()));
  }
}

}  // namespace

Digests parse_clip_keep_json(std::string_view text) {
  Digests out;
  nlohmann::json value = vq::parse_json_or_discarded(text);
  if (!value.is_object()) return out;
  for (const auto& [peer, member] : value.items()) {
    if (!member.is_string()) return {};
  }
  for (const auto& [peer, member] : value.items()) {
    if (std::optional<ClipDigest> digest = parse_digest(member.get_ref<const std::string&>())) {
      out.emplace(peer, *digest);
    }
  }
  return out;
}

std::string clip_digest_hex(const ClipDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string write_clip_keep_json(const Digests& digests) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [peer, digest] : digests) object[peer] = clip_digest_hex(digest);
  // A peer text is the user's: bytes that are not UTF-8 are written replaced, never thrown.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Digests& SyncedHashes::loaded() {
  if (digests_) return *digests_;
  std::string text;
  if (std::ifstream in(file_of(dir_), std::ios::binary); in) {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) text.clear();
  }
  return digests_.emplace(parse_clip_keep_json(text));
}

void SyncedHashes::save() const { save_digests(dir_, *digests_); }

std::optional<ClipDigest> SyncedHashes::get(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const Digests& digests = loaded();
  auto it = digests.find(peer);
  if (it == digests.end()) return std::nullopt;
  return it->second;
}

void SyncedHashes::record(const std::string& peer, const ClipDigest& digest) {
  std::lock_guard lock(mutex_);
  Digests& digests = loaded();
  auto it = digests.find(peer);
  if (it != digests.end() && it->second == digest) return;
  digests[peer] = digest;
  save();
}

void SyncedHashes::forget(const std::string& peer) {
  std::lock_guard lock(mutex_);
  if (loaded().erase(peer) == 0) return;
  save();
}

}  // namespace tolva
