// Small state shared by the settings and the local control commands: the exported directories,
// the saved port forwards in tolva.json, the table of peers reached, and the "~" paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/core/config.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// The interactive user's home directory. A console daemon: $HOME, else the password database's
// entry, else "/". The service (and a session agent): the home of the user at seat0's active
// session, else $PUBLIC when it is a real directory, else "/"; the answer is kept 5 s.
std::filesystem::path home_dir();

// The service's answer cache: one lookup serves every call for less than 5 s. Any thread; the
// lookup runs under the lock, so concurrent callers wait for it instead of repeating it.
class HomeCache {
 public:
  using Clock = std::chrono::steady_clock;
  std::filesystem::path get(Clock::time_point now,
                            const std::function<std::filesystem::path()>& lookup);

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::filesystem::path, Clock::time_point>> last_;
};

// "~", "" → home; "~/x" or "~\x" → home/x; an absolute ("/"-rooted) path unchanged; any other
// text relative to home.
std::filesystem::path expand_home(std::string_view text);

// "." dropped, ".." taken back lexically (never above the root); the file system is not read.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// Whether an export path may be saved: "~", "~/…", "~\…" or "/"-rooted (the text is trimmed).
bool export_path_accepted(std::string_view trimmed);

// The elements of the `exports` array: trimmed paths in order of first appearance, a repeated
// path taking the later `readonly`. Error: "允许挂的目录要写绝对路径（或者 ~ 开头），不认识「{}」".
vq::Result<std::vector<ExportCfg>> parse_exports(const nlohmann::json& elements);

// The exported directories of one daemon run as the settings command last set them. Any thread.
class LiveExports {
 public:
  // The list set last, even an empty one; before any, the configuration's `exports`.
  std::vector<ExportCfg> current(const Config& config) const;
  void replace(std::vector<ExportCfg> exports);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::vector<ExportCfg>> set_;
};

// Removes, in place, every element that is an object whose "listen" is exactly this text.
void remove_forward(nlohmann::json& array, std::string_view listen);

// Saves a forward in `forwards` of tolva.json in `dir` (the data directory of the authorisation
// state), replacing one with the same listen text; the new entry comes last. A failure is
// logged ("转发 {} 没记进 tolva.json（重启后要重新加）：{}") and not returned.
void save_forward(const std::filesystem::path& dir, std::string_view listen, std::string_view peer,
                  std::string_view host, std::uint16_t port);

// Removes the saved forwards with this listen text; true when one was there and the file was
// rewritten without it. Nothing saved: no rewrite, false. A failed rewrite is logged ("tolva.json
// 里的转发 {} 没删掉：{}") and gives false.
bool remove_saved_forward(const std::filesystem::path& dir, std::string_view listen);

// ---- peers reached ---------------------------------------------------------------------------

using PeerClock = std::chrono::steady_clock;

// The peers one daemon reached and when, last time each.
struct PeersReached {
  std::mutex mutex;
  std::map<std::string, PeerClock::time_point, std::less<>> last;
};

// Any thread: the peer (the text its connection knows it by) was reached now.
void note_peer_connected(PeersReached& reached, std::string_view peer);
// True when the peer was noted at `since` or later.
bool peer_connected_since(PeersReached& reached, std::string_view peer,
                          PeerClock::time_point since);
inline bool peer_used_since(PeersReached& reached, std::string_view peer,
                            PeerClock::time_point since) {
  return peer_connected_since(reached, peer, since);
}
// Forgets every peer.
void clear_peer_connections(PeersReached& reached);

}  // namespace tolva
