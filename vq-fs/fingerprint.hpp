// The fingerprints of the change watch. Client and server compute them from the same records and
// must agree bit for bit: they are part of the protocol.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vq-fs/records.hpp"

namespace vq::fs {

// FNV-1a (64 bits) over the name, 0xff, the kind, mode, ino and, unless a directory, size, mtime
// and ctime (little-endian).
std::uint64_t entry_hash(std::string_view name, const Attr& attr);

// The wrapping sum of the entries' hashes XOR n × 0x9E3779B97F4A7C15; order does not matter.
std::uint64_t dir_fingerprint(const std::vector<DirEntry>& entries);

// The entry hash of the empty name, never 0: 0 stands for an absent object.
std::uint64_t path_fingerprint(const Attr& attr);

}  // namespace vq::fs
