// Peer memory: what the node remembers about other devices across restarts (peers.json,
// direct.json, macs.json) and its own device ID from the last welcome (the file "id").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "vq-net/msg_rendezvous.hpp"
#include "vq-net/record.hpp"
#include "vq-net/text.hpp"

namespace vq::net {

struct LanEntry;

// A device the rendezvous server vouched for (peers.json, keyed by device ID).
struct Known {
  std::string fp;
  std::string name;
  std::optional<std::string> addr;  // the "IP:port" or "host:port" last typed to reach it

  static constexpr std::string_view record_name = "Known";
  static constexpr auto record_fields() {
    return vq::rec::fields(vq::rec::field("fp", &Known::fp), vq::rec::field("name", &Known::name),
                           vq::rec::field("addr", &Known::addr));
  }
  bool operator==(const Known&) const = default;
};

// A device without a known ID, reached by address (direct.json, keyed by "fp:" peer id).
struct DirectPeer {
  std::string addr;
  std::string claimed;  // the device ID its hello claimed, not vouched for; empty when none
  std::string name;

  static constexpr std::string_view record_name = "DirectPeer";
  static constexpr auto record_fields() {
    return vq::rec::fields(vq::rec::field("addr", &DirectPeer::addr).def(),
                           vq::rec::field("claimed", &DirectPeer::claimed).def(),
                           vq::rec::field("name", &DirectPeer::name).def());
  }
  bool operator==(const DirectPeer&) const = default;
};

// The network addresses of a device for wake-on-LAN (macs.json, keyed by peer id).
struct MacEntry {
  std::vector<std::string> macs;  // at most 4, the most recently learned first
  std::string ip;                 // last IP it was seen at; empty when none was learned
  std::string name;

  static constexpr std::string_view record_name = "MacEntry";
  static constexpr auto record_fields() {
    return vq::rec::fields(vq::rec::field("macs", &MacEntry::macs),
                           vq::rec::field("ip", &MacEntry::ip).def(),
                           vq::rec::field("name", &MacEntry::name).def());
  }
  bool operator==(const MacEntry&) const = default;
};

// White space at both ends removed, as Unicode counts it (ideographic space included).
using vq::trim_white;

using KnownTable = std::map<std::string, Known>;
using DirectTable = std::map<std::string, DirectPeer>;
using MacTable = std::map<std::string, MacEntry>;

inline constexpr std::size_t max_remembered_macs = 4;
// Direct-peer entries that unsolicited incoming peers may hold at once; a stream of fresh
// certificates must not grow direct.json without bound. Entries of our own dials never count.
inline constexpr std::size_t direct_incoming_cap = 256;
// MAC entries that LAN beacons alone may hold at once (devices not in peer memory): anybody on
// the LAN can send beacons under fresh device IDs. Entries of known devices never count.
inline constexpr std::size_t lan_mac_cap = 256;

// Who made a direct-peer entry: our own dial (kept for ever) or a peer that connected to us.
enum class DirectOrigin : std::uint8_t { dialled, incoming };

// The three tables, each under its own lock. Every change is written back at once, the whole
// table through a ".tmp" sibling and a rename; unchanged calls write nothing. Write failures
// are silent: the new content stays in memory and goes out with the next change. All members
// are safe to call from any thread; no two of the locks are ever held together here.
class PeerMemory {
 public:
  explicit PeerMemory(std::filesystem::path data_dir,
                      std::size_t incoming_direct_cap = direct_incoming_cap,
                      std::size_t lan_macs_cap = lan_mac_cap);
  ~PeerMemory();
  PeerMemory(const PeerMemory&) = delete;
  PeerMemory& operator=(const PeerMemory&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // At node start: each file that reads replaces its table; any failure leaves that table
  // empty, unreported.
  void load_peer_store();

  // The file "id", trimmed; none when missing, unreadable, not UTF-8 or blank.
  std::optional<std::string> load_saved_id() const;
  // Writes `id` as the whole file "id" unless the saved ID already equals it. Silent.
  void save_id(std::string_view id) const;

  // ---- known peers (peers.json) ----
  // The first device, in table order, with exactly this fingerprint.
  std::optional<std::pair<std::string, Known>> known_peer(std::string_view fp) const;
  std::optional<Known> known(std::string_view device_id) const;
  // What the server said about a device; a changed fingerprint drops the remembered address.
  void remember_known_peer(const msg::PeerInfo& peer);
  // The device was reached directly at the typed `addr`; nothing for an unknown device ID.
  void note_known_addr(std::string_view device_id, std::string_view addr);
  KnownTable known_peers() const;

  // ---- direct peers (direct.json) ----
  std::optional<DirectPeer> direct_peer(std::string_view peer_id) const;
  // Stores `peer` under the "fp:" id unless an equal record is there. Entries made by
  // incoming peers are capped: past the cap the incoming entry used longest ago goes, with its
  // MAC memory.
  void remember_direct_peer(std::string peer_id, DirectPeer peer, DirectOrigin origin);
  DirectTable direct_peers() const;

  // ---- MAC memory (macs.json) ----
  // Merges `macs` (newest first) in front of the remembered ones, cut to 4; an empty `ip` or
  // `name` keeps the old one.
  void remember_macs(std::string peer_id, std::vector<std::string> macs, std::string ip,
                     std::string name);
  // The MACs that LAN discovery heard, each under the announced device ID unless that ID is
  // known with another fingerprint. The node passes `lan_peers` of its LAN table (housekeeping);
  // nothing while it has no table. The whole batch is written at most once. Entries that only
  // beacons made are capped: past the cap the one heard longest ago goes.
  void note_lan_macs(const std::vector<LanEntry>& heard);
  // The same, with the file written on the memory's own writer thread, so that the write never
  // holds up the caller's (network) thread; the table itself changes before this returns.
  // Changes made while a write waits go out with it.
  void note_lan_macs_later(const std::vector<LanEntry>& heard);
  std::optional<MacEntry> mac_entry(std::string_view peer_id) const;
  MacTable mac_memory() const;
  // Runs `fn` on the table under its lock (the status snapshot reads more state inside it).
  void with_mac_memory(const std::function<void(const MacTable&)>& fn) const;

  // ---- wake-on-LAN target look-ups ----
  // The first direct peer, and the first known device, whose `addr` is exactly `addr`.
  std::optional<std::string> direct_id_by_addr(std::string_view addr) const;
  std::optional<std::string> known_id_by_addr(std::string_view addr) const;

 private:
  struct DirectMeta {
    bool own_dial = false;
    std::uint64_t used = 0;  // larger: used more recently
  };

  std::filesystem::path path_of(std::string_view file) const;
  // Both called with the direct-peer lock held.
  std::vector<std::string> evict_incoming_locked(std::string_view keep);
  void forget_macs(const std::vector<std::string>& peer_ids);
  // With the MAC-memory lock held: merges one learned list; true when the entry changed.
  bool merge_macs_locked(std::string peer_id, std::vector<std::string> macs, std::string ip,
                         std::string name);
  // With the MAC-memory lock held: drops beacon-only entries past the cap; true when any went.
  bool evict_lan_macs_locked(const std::vector<std::string>& known_ids);
  // Merges one batch of beacons (each lock taken in turn); true when the MAC table changed.
  bool merge_lan_macs(const std::vector<LanEntry>& heard);

  const std::filesystem::path data_dir_;
  const std::size_t incoming_direct_cap_;
  const std::size_t lan_macs_cap_;

  mutable std::mutex known_mutex_;
  KnownTable known_;
  mutable std::mutex direct_mutex_;
  DirectTable direct_;
  std::map<std::string, DirectMeta> direct_meta_;  // under direct_mutex_
  std::uint64_t direct_clock_ = 0;                 // under direct_mutex_
  mutable std::mutex macs_mutex_;
  MacTable macs_;
  std::map<std::string, std::uint64_t> mac_heard_;  // under macs_mutex_; larger: heard later
  std::uint64_t mac_clock_ = 0;                     // under macs_mutex_

  // Declared last, so that it is stopped and joined before anything its jobs touch goes.
  std::atomic<bool> macs_write_queued_{false};
  std::unique_ptr<boost::asio::thread_pool> writer_;
};

}  // namespace vq::net

VQ_RECORD_EXTERN(vq::net::Known);
VQ_RECORD_EXTERN(vq::net::DirectPeer);
VQ_RECORD_EXTERN(vq::net::MacEntry);
