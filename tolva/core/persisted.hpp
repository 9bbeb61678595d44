// The records the daemon keeps in its own JSON files: password hashes, connection-log lines,
// clipboard-history entries and the peer memory (known peers, peers by address, MAC addresses).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/msg_reply.hpp"
#include "vq-net/node_memory.hpp"
#include "vq-net/record.hpp"
#include "vq-net/record_json.hpp"

namespace tolva {

// Bytes kept in JSON as a string of hexadecimal digits; written back in lower case.
struct HexBytes {
  std::vector<std::uint8_t> bytes;

  bool operator==(const HexBytes&) const = default;
};

std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tolva

namespace vq::rec {

template <>
struct Codec<tolva::HexBytes> {
  static constexpr std::string_view expected = "a string";

  // A bad digit or an odd count is an error of the value just read, so a text reader places it
  // right after the string.
  template <class Src>
  static tolva::HexBytes read(Src& src) {
    std::string text = src.read_string(expected);
    Result<std::vector<std::uint8_t>> bytes = vq::msg::decode_hex(text);
    if (!bytes) src.fail_here(bytes.error().message());
    return tolva::HexBytes{std::move(*bytes)};
  }
  static void write(std::string& out, const tolva::HexBytes& v);
  static void debug(std::string& out, const tolva::HexBytes& v);
};

}  // namespace vq::rec

namespace tolva {

namespace rec = ::vq::rec;

// A password hash: in the password hash files and under `password` in tolva.json.
struct PwHash {
  HexBytes salt;
  std::uint32_t iters = 0;
  HexBytes key;

  static constexpr std::string_view record_name = "PwHash";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("salt", &PwHash::salt), rec::field("iters", &PwHash::iters),
                       rec::field("key", &PwHash::key));
  }
  bool operator==(const PwHash&) const = default;
};

// One line of connlog.jsonl.
struct ConnLogEntry {
  std::uint64_t t = 0;
  std::string dir;
  std::string id;
  std::string name;
  std::string claimed;
  std::vector<std::string> svcs;
  std::vector<std::string> denied;
  std::uint64_t secs = 0;
  std::string path;
  std::string addr;
  std::vector<std::string> via;

  static constexpr std::string_view record_name = "ConnLogEntry";
  static constexpr auto record_fields() {
    using E = ConnLogEntry;
    return rec::fields(rec::field("t", &E::t), rec::field("dir", &E::dir), rec::field("id", &E::id),
                       rec::field("name", &E::name), rec::field("claimed", &E::claimed).def(),
                       rec::field("svcs", &E::svcs), rec::field("denied", &E::denied).def(),
                       rec::field("secs", &E::secs), rec::field("path", &E::path).def(),
                       rec::field("addr", &E::addr).def(), rec::field("via", &E::via).def());
  }
  bool operator==(const ConnLogEntry&) const = default;
};

// One clipboard-history entry.
struct HistoryEntry {
  std::uint64_t id = 0;
  std::int64_t t = 0;
  std::string kind;
  std::string text;
  bool truncated = false;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint64_t bytes = 0;
  std::string sha;
  std::string from;
  std::vector<std::string> sent_to;

  static constexpr std::string_view record_name = "Entry";
  static constexpr auto record_fields() {
    using E = HistoryEntry;
    return rec::fields(rec::field("id", &E::id), rec::field("t", &E::t),
                       rec::field("kind", &E::kind), rec::field("text", &E::text).def(),
                       rec::field("truncated", &E::truncated).def(), rec::field("w", &E::w).def(),
                       rec::field("h", &E::h).def(), rec::field("bytes", &E::bytes),
                       rec::field("sha", &E::sha), rec::field("from", &E::from).def(),
                       rec::field("sent_to", &E::sent_to).def());
  }
  bool operator==(const HistoryEntry&) const = default;
};

// The peer memory records live with the node; re-exported so existing users keep their names.
using vq::net::DirectPeer;
using vq::net::Known;
using vq::net::MacEntry;

}  // namespace tolva

VQ_RECORD_EXTERN(tolva::PwHash);
VQ_RECORD_EXTERN(tolva::ConnLogEntry);
VQ_RECORD_EXTERN(tolva::HistoryEntry);
VQ_RECORD_VALUE_EXTERN(tolva::PwHash);
VQ_RECORD_VALUE_EXTERN(tolva::HistoryEntry);
