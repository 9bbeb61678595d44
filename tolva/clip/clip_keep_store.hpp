// Per always-sync peer, the digest of the clipboard content last exchanged with it, kept in
// clip_keep.json of the data directory so that a reconnection or a restart can name it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Each reads the directory's file the first time it is named (again after another directory was),
// and writes it only when a value changes; a failed write is logged and the value still held.
std::optional<vq::msg::ClipDigest> synced_hash(const std::filesystem::path& dir,
                                               const std::string& peer);
void record_synced_hash(const std::filesystem::path& dir, const std::string& peer,
                        const vq::msg::ClipDigest& digest);
void forget_synced_hash(const std::filesystem::path& dir, const std::string& peer);

}  // namespace tolva
