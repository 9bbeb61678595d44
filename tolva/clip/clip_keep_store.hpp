// Per always-sync peer, the digest of the clipboard content last exchanged with it, kept in
// clip_keep.json of the data directory so that a reconnection or a restart can name it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"
#include "vq-net/msg_clip.hpp"

namespace tolva {

// The members of clip_keep.json: empty when the text is not one object of texts; members whose
// value is not 64 hexadecimal characters are dropped.
std::unordered_map<std::string, vq::msg::ClipDigest> parse_clip_keep_json(std::string_view text);
// Compact, digests in lowercase.
std::string write_clip_keep_json(
    const std::unordered_map<std::string, vq::msg::ClipDigest>& digests);

// 64 lowercase hexadecimal characters.
std::string clip_digest_hex(const vq::msg::ClipDigest& digest);

// The whole always-sync list into tolva.json, in one locked rewrite of the file; an empty list
// removes `clip_keep` (tolva/daemon/cfg_rewrite.cpp).
vq::Result<nlohmann::json> save_clip_keep(const std::filesystem::path& dir,
                                          const std::vector<std::string>& peers);

// One data directory's digests, owned by the run that syncs from it. The file is read at the first
// use and written only when a value changes; a failed write is logged and the value still held.
class SyncedHashes {
 public:
  explicit SyncedHashes(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::optional<vq::msg::ClipDigest> get(const std::string& peer);
  void record(const std::string& peer, const vq::msg::ClipDigest& digest);
  void forget(const std::string& peer);

 private:
  // Under the mutex.
  std::unordered_map<std::string, vq::msg::ClipDigest>& loaded();
  void save() const;

  const std::filesystem::path dir_;
  std::mutex mutex_;
  std::optional<std::unordered_map<std::string, vq::msg::ClipDigest>> digests_;
};

}  // namespace tolva
