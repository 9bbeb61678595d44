/*
 * Feeds an entry's name and attributes byte by byte into one running hash, which is then summed
 * over a folder's entries or taken alone for a single object.
 */
#include "vq-fs/fingerprint.hpp"

namespace vq::fs {

namespace {

struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void byte(std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  void le(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

}  // namespace

std::uint64_t entry_hash(std::string_view name, const Attr& attr) {
  Fnv f;
  for (char c : name) f.byte(static_cast<std::uint8_t>(c));
  f.byte(0xff);
  f.byte(static_cast<std::uint8_t>(attr.kind));
  f.le(attr.mode, 4);
  f.le(attr.ino, 8);
  // A folder's size and times stay out, so changes among its children that move only those leave
  // its own hash as it was.
  if (attr.kind != Kind::dir) {
    f.le(attr.size, 8);
    f.le(static_cast<std::uint64_t>(attr.mtime), 8);
    f.le(static_cast<std::uint64_t>(attr.ctime), 8);
  }
  return f.h;
}

std::uint64_t dir_fingerprint(const std::vector<DirEntry>& entries) {
  std::uint64_t sum = 0;
  for (const DirEntry& e : entries) sum += entry_hash(e.name, e.attr);
  return sum ^ (static_cast<std::uint64_t>(entries.size()) * 0x9E3779B97F4A7C15ULL);
}

std::uint64_t path_fingerprint(const Attr& attr) {
  const std::uint64_t h = entry_hash({}, attr);
  return h == 0 ? 1 : h;
}

}  // namespace vq::fs
