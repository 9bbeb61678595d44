// Peer memory: the three remembered tables and the saved device ID, read at start and written
// back whole on every change.
#include "vq-net/node_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "vq-net/lan.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/record_impl.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/sock_tables.hpp"
#include "vq-net/text.hpp"

VQ_RECORD_INSTANTIATE(vq::net::Known);
VQ_RECORD_INSTANTIATE(vq::net::DirectPeer);
VQ_RECORD_INSTANTIATE(vq::net::MacEntry);

namespace vq::net {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPeersFile = "peers.json";
constexpr std::string_view kDirectFile = "direct.json";
constexpr std::string_view kMacsFile = "macs.json";
constexpr std::string_view kIdFile = "id";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> read_saved(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The directory may hold identities, so only its owner may enter it.
void make_dirs(const fs::path& dir) {
  fs::path at;
  for (const fs::path& part : dir) {
    at /= part;
    if (at == at.root_path()) continue;
    ::mkdir(at.c_str(), 0700);  // an existing directory is the common case
  }
}

// The extension becomes "tmp" (peers.json -> peers.tmp, id -> id.tmp). These files hold whom
// this device trusts and how to reach and wake it, so they must outlive a power loss too. A
// failure leaves the old file; the next change writes the table again.
void write_memory_file(const fs::path& target, std::string_view bytes) {
  make_dirs(target.parent_path());
  static_cast<void>(vq::replace_file(target, bytes, TmpName::extension));
}

// The file form of a table: pretty JSON, two spaces, records' members in declaration order, no
// final newline. None when a value cannot be written (text that is not UTF-8).
template <class T>
std::optional<std::string> table_text(const std::map<std::string, T>& table) {
  using Json = nlohmann::ordered_json;
  Json doc = Json::object();
  for (const auto& [key, record] : table) {
    Result<std::string> compact = vq::rec::to_json(record);
    if (!compact) return std::nullopt;
    Json value = Json::parse(*compact, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    if constexpr (std::is_same_v<T, Known>) {
      if (value["addr"].is_null()) value.erase("addr");
    }
    doc[key] = std::move(value);
  }
  try {
    return doc.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}

template <class T>
void write_table(const fs::path& path, const std::map<std::string, T>& table) {
  if (std::optional<std::string> text = table_text(table)) write_memory_file(path, *text);
}

template <class T>
std::optional<std::map<std::string, T>> read_table(const fs::path& path) {
  std::optional<std::string> bytes = read_saved(path);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  Result<std::map<std::string, T>> table = vq::rec::from_json<std::map<std::string, T>>(*bytes);
  if (!table) return std::nullopt;
  return std::move(*table);
}

}  // namespace

PeerMemory::PeerMemory(fs::path data_dir, std::size_t incoming_direct_cap, std::size_t lan_macs_cap)
    : data_dir_(std::move(data_dir)),
      incoming_direct_cap_(incoming_direct_cap),
      lan_macs_cap_(lan_macs_cap),
      writer_(std::make_unique<boost::asio::thread_pool>(1)) {}

PeerMemory::~PeerMemory() { writer_->join(); }

fs::path PeerMemory::path_of(std::string_view file) const { return data_dir_ / file; }

void PeerMemory::load_peer_store() {
  {
    std::optional<KnownTable> table = read_table<Known>(path_of(kPeersFile));
    std::lock_guard lock(known_mutex_);
    known_ = table ? std::move(*table) : KnownTable{};
  }
  {
    std::optional<DirectTable> table = read_table<DirectPeer>(path_of(kDirectFile));
    std::lock_guard lock(direct_mutex_);
    direct_ = table ? std::move(*table) : DirectTable{};
    // Where a loaded entry came from is not in the file: it counts as incoming, used before
    // anything of this run, so a dial of this run protects it again.
    direct_meta_.clear();
    for (const auto& [id, peer] : direct_) direct_meta_[id] = DirectMeta{false, ++direct_clock_};
  }
  {
    std::optional<MacTable> table = read_table<MacEntry>(path_of(kMacsFile));
    std::lock_guard lock(macs_mutex_);
    macs_ = table ? std::move(*table) : MacTable{};
    // Loaded entries count as heard before anything of this run.
    mac_heard_.clear();
    for (const auto& [id, entry] : macs_) mac_heard_[id] = ++mac_clock_;
  }
}

std::optional<std::string> PeerMemory::load_saved_id() const {
  std::optional<std::string> bytes = read_saved(path_of(kIdFile));
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  std::string_view id = trim_white(*bytes);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

void PeerMemory::save_id(std::string_view id) const {
  if (load_saved_id() == id) return;
  write_memory_file(path_of(kIdFile), id);
}

// ---- known peers ----

std::optional<std::pair<std::string, Known>> PeerMemory::known_peer(std::string_view fp) const {
  std::lock_guard lock(known_mutex_);
  for (const auto& [id, known] : known_) {
    if (known.fp == fp) return std::pair{id, known};
  }
  return std::nullopt;
}

std::optional<Known> PeerMemory::known(std::string_view device_id) const {
  std::lock_guard lock(known_mutex_);
  auto it = known_.find(std::string(device_id));
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void PeerMemory::remember_known_peer(const msg::PeerInfo& peer) {
  std::lock_guard lock(known_mutex_);
  auto old = known_.find(peer.id);
  Known next{peer.fp, cut_chars(peer.name, kHelloNameMax), std::nullopt};
  // A device whose fingerprint changed is another machine: its old address is not its own.
  if (old != known_.end() && old->second.fp == peer.fp) next.addr = old->second.addr;
  if (old != known_.end() && old->second == next) return;
  known_.insert_or_assign(peer.id, std::move(next));
  write_table(path_of(kPeersFile), known_);
}

void PeerMemory::note_known_addr(std::string_view device_id, std::string_view addr) {
  std::lock_guard lock(known_mutex_);
  auto it = known_.find(std::string(device_id));
  if (it == known_.end() || it->second.addr == addr) return;
  it->second.addr = std::string(addr);
  write_table(path_of(kPeersFile), known_);
}

KnownTable PeerMemory::known_peers() const {
  std::lock_guard lock(known_mutex_);
  return known_;
}

std::optional<std::string> PeerMemory::known_id_by_addr(std::string_view addr) const {
  std::lock_guard lock(known_mutex_);
  for (const auto& [id, known] : known_) {
    if (known.addr == addr) return id;
  }
  return std::nullopt;
}

// ---- direct peers ----

std::optional<DirectPeer> PeerMemory::direct_peer(std::string_view peer_id) const {
  std::lock_guard lock(direct_mutex_);
  auto it = direct_.find(std::string(peer_id));
  if (it == direct_.end()) return std::nullopt;
  return it->second;
}

void PeerMemory::remember_direct_peer(std::string peer_id, DirectPeer peer, DirectOrigin origin) {
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(direct_mutex_);
    // Every call counts as a use, so a peer that keeps coming back is evicted last.
    DirectMeta& meta = direct_meta_[peer_id];
    meta.used = ++direct_clock_;
    if (origin == DirectOrigin::dialled) meta.own_dial = true;
    auto it = direct_.find(peer_id);
    if (it != direct_.end() && it->second == peer) return;
    const bool added = it == direct_.end();
    direct_.insert_or_assign(peer_id, std::move(peer));
    if (added && origin == DirectOrigin::incoming) evicted = evict_incoming_locked(peer_id);
    write_table(path_of(kDirectFile), direct_);
  }
  forget_macs(evicted);
}

std::vector<std::string> PeerMemory::evict_incoming_locked(std::string_view keep) {
  std::size_t count = 0;
  for (const auto& [id, meta] : direct_meta_) {
    if (!meta.own_dial) ++count;
  }
  std::vector<std::string> evicted;
  while (count > incoming_direct_cap_) {
    auto oldest = direct_meta_.end();
    for (auto it = direct_meta_.begin(); it != direct_meta_.end(); ++it) {
      if (it->second.own_dial || it->first == keep) continue;
      if (oldest == direct_meta_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == direct_meta_.end()) break;
    direct_.erase(oldest->first);
    evicted.push_back(oldest->first);
    direct_meta_.erase(oldest);
    --count;
  }
  return evicted;
}

// An evicted incoming peer's MACs came from its own hello; keeping them would let the same
// stream of certificates grow macs.json instead.
void PeerMemory::forget_macs(const std::vector<std::string>& peer_ids) {
  if (peer_ids.empty()) return;
  std::lock_guard lock(macs_mutex_);
  std::size_t erased = 0;
  for (const std::string& id : peer_ids) {
    erased += macs_.erase(id);
    mac_heard_.erase(id);
  }
  if (erased > 0) write_table(path_of(kMacsFile), macs_);
}

DirectTable PeerMemory::direct_peers() const {
  std::lock_guard lock(direct_mutex_);
  return direct_;
}

std::optional<std::string> PeerMemory::direct_id_by_addr(std::string_view addr) const {
  std::lock_guard lock(direct_mutex_);
  for (const auto& [id, peer] : direct_) {
    if (peer.addr == addr) return id;
  }
  return std::nullopt;
}

// ---- MAC memory ----

void PeerMemory::remember_macs(std::string peer_id, std::vector<std::string> macs, std::string ip,
                               std::string name) {
  std::lock_guard lock(macs_mutex_);
  if (merge_macs_locked(std::move(peer_id), std::move(macs), std::move(ip), std::move(name))) {
    write_table(path_of(kMacsFile), macs_);
  }
}

bool PeerMemory::merge_macs_locked(std::string peer_id, std::vector<std::string> macs,
                                   std::string ip, std::string name) {
  auto it = macs_.find(peer_id);
  const MacEntry old = it != macs_.end() ? it->second : MacEntry{};
  MacEntry next;
  next.macs = std::move(macs);
  for (const std::string& mac : old.macs) {
    if (std::find(next.macs.begin(), next.macs.end(), mac) == next.macs.end()) {
      next.macs.push_back(mac);
    }
  }
  if (next.macs.size() > max_remembered_macs) next.macs.resize(max_remembered_macs);
  next.ip = ip.empty() ? old.ip : std::move(ip);
  next.name = name.empty() ? old.name : std::move(name);
  if (next == old) return false;
  macs_.insert_or_assign(std::move(peer_id), std::move(next));
  return true;
}

// Only entries under a device ID that peer memory does not know can come from beacons alone;
// "fp:" entries come from hellos and go with their direct-peer entry.
bool PeerMemory::evict_lan_macs_locked(const std::vector<std::string>& known_ids) {
  auto beacon_only = [&](const std::string& id) {
    return !id.starts_with("fp:") && !std::binary_search(known_ids.begin(), known_ids.end(), id);
  };
  std::vector<std::pair<std::uint64_t, std::string>> candidates;
  for (const auto& [id, entry] : macs_) {
    if (!beacon_only(id)) continue;
    auto heard = mac_heard_.find(id);
    candidates.emplace_back(heard == mac_heard_.end() ? 0 : heard->second, id);
  }
  if (candidates.size() <= lan_macs_cap_) return false;
  const std::size_t excess = candidates.size() - lan_macs_cap_;
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess),
                    candidates.end());
  for (std::size_t i = 0; i < excess; ++i) {
    macs_.erase(candidates[i].second);
    mac_heard_.erase(candidates[i].second);
  }
  return true;
}

bool PeerMemory::merge_lan_macs(const std::vector<LanEntry>& heard) {
  std::vector<const LanEntry*> taken;
  std::vector<std::string> known_ids;
  {
    std::lock_guard lock(known_mutex_);
    for (const LanEntry& peer : heard) {
      if (!peer.mac) continue;
      // A beacon naming a known device with another certificate is not that device.
      auto it = known_.find(peer.id);
      if (it != known_.end() && it->second.fp != peer.fp) continue;
      taken.push_back(&peer);
    }
    known_ids.reserve(known_.size());
    for (const auto& [id, known] : known_) known_ids.push_back(id);  // sorted: a std::map
  }
  if (taken.empty()) return false;
  std::lock_guard lock(macs_mutex_);
  bool changed = false;
  for (const LanEntry* peer : taken) {
    changed |= merge_macs_locked(peer->id, {*peer->mac},
                                 ip_text(canonical_addr(peer->addr).address()), peer->name);
    mac_heard_[peer->id] = ++mac_clock_;
  }
  changed |= evict_lan_macs_locked(known_ids);
  return changed;
}

void PeerMemory::note_lan_macs(const std::vector<LanEntry>& heard) {
  if (!merge_lan_macs(heard)) return;
  std::lock_guard lock(macs_mutex_);
  write_table(path_of(kMacsFile), macs_);
}

void PeerMemory::note_lan_macs_later(const std::vector<LanEntry>& heard) {
  if (!merge_lan_macs(heard) || macs_write_queued_.exchange(true)) return;
  boost::asio::post(*writer_, [this] {
    // Cleared first: a change after this point queues a write of its own.
    macs_write_queued_.store(false);
    std::lock_guard lock(macs_mutex_);
    write_table(path_of(kMacsFile), macs_);
  });
}

std::optional<MacEntry> PeerMemory::mac_entry(std::string_view peer_id) const {
  std::lock_guard lock(macs_mutex_);
  auto it = macs_.find(std::string(peer_id));
  if (it == macs_.end()) return std::nullopt;
  return it->second;
}

MacTable PeerMemory::mac_memory() const {
  std::lock_guard lock(macs_mutex_);
  return macs_;
}

void PeerMemory::with_mac_memory(const std::function<void(const MacTable&)>& fn) const {
  std::lock_guard lock(macs_mutex_);
  fn(macs_);
}

}  // namespace vq::net
