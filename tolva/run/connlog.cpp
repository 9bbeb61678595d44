// The connection log: which peer used which service, allowed or refused, per connection.
#include "tolva/run/connlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/core/daemon_log.hpp"
#include "tolva/files/files_io.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/path_info.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vq::net::Connection;
using vq::net::PeerConn;

namespace {

std::shared_ptr<spdlog::logger> connlog_log() { return target_logger("tolva::connlog"); }

struct OpenConnEntry {
  std::string addr;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<PeerConn> conn;
  std::map<std::string, std::uint64_t> path_counts;
  // The one-second samples are counted when they are looked at, not taken by a timer: sample k
  // falls at tick0 + k s, `sampled` of them are in path_counts, and those after it see `selected`
  // (kind and address), the selection the watcher last saw.
  std::chrono::steady_clock::time_point tick0;
  std::uint64_t sampled = 0;
  std::optional<std::pair<std::string, std::string>> selected;
  std::uint64_t t = 0;
  std::set<std::string> svcs;
  std::set<std::string> denied;
  std::set<std::string> via;
  ConnDir dir = ConnDir::incoming;
};

struct EntryKey {
  std::uint64_t conn = 0;
  ConnDir dir = ConnDir::incoming;
  bool operator==(const EntryKey&) const = default;
};

struct EntryKeyHash {
  std::size_t operator()(const EntryKey& k) const {
    return std::hash<std::uint64_t>()(k.conn * 2 + (k.dir == ConnDir::outgoing ? 1 : 0));
  }
};

}  // namespace

struct ConnLog::State {
  std::mutex mutex;
  std::optional<fs::path> path;
  std::unordered_map<EntryKey, OpenConnEntry, EntryKeyHash> open;
  std::uint64_t lines = 0;
  // Serialises appends and trims of the file, so a line appended during a trim is never lost
  // by its rename.
  std::mutex file_mutex;
};

ConnLog::ConnLog() : state(std::make_unique<State>()) {}
ConnLog::~ConnLog() = default;

namespace {

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

// Samples that fell by `now`.
std::uint64_t samples_by(const OpenConnEntry& e, std::chrono::steady_clock::time_point now) {
  if (now < e.tick0) return 0;
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(now - e.tick0).count()) +
         1;
}

// Counts the samples that fell by `now` with the selection the entry holds.
void count_samples(OpenConnEntry& e, std::chrono::steady_clock::time_point now) {
  const std::uint64_t due = samples_by(e, now);
  if (due <= e.sampled) return;
  if (e.selected) {
    const auto& [kind, addr] = *e.selected;
    e.path_counts[kind] += due - e.sampled;
    if (e.addr.empty() && kind != "relay") e.addr = addr;
  }
  e.sampled = due;
}

ConnLogEntry conn_entry_snapshot(OpenConnEntry e) {
  count_samples(e, std::chrono::steady_clock::now());
  ConnLogEntry out;
  out.t = e.t;
  out.dir = e.dir == ConnDir::incoming ? "in" : "out";
  out.id = e.conn->peer().id;
  out.name = e.conn->peer().name;
  out.claimed = e.conn->claimed().value_or("");
  out.svcs = sorted(e.svcs);
  out.denied = sorted(e.denied);
  out.via = sorted(e.via);
  out.addr = e.addr;
  // Equal counts go to the name greatest in byte order.
  std::uint64_t best = 0;
  for (const auto& [kind, n] : e.path_counts) {
    if (n > 0 && n >= best) {
      best = n;
      out.path = kind;
    }
  }
  out.secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - e.started)
          .count());
  return out;
}

// The members of a line; `ordered` keeps the file's key order.
template <class Json>
Json entry_json(const ConnLogEntry& e) {
  Json j = Json::object();
  j["t"] = e.t;
  j["dir"] = e.dir;
  j["id"] = e.id;
  j["name"] = e.name;
  if (!e.claimed.empty()) j["claimed"] = e.claimed;
  j["svcs"] = e.svcs;
  if (!e.denied.empty()) j["denied"] = e.denied;
  j["secs"] = e.secs;
  j["path"] = e.path;
  if (!e.addr.empty()) j["addr"] = e.addr;
  if (!e.via.empty()) j["via"] = e.via;
  return j;
}

// Lines of the file as bytes; a final line without "\n" counts.
std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(bytes.substr(start));
      break;
    }
    out.push_back(bytes.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::uint64_t count_lines(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return 0;
  std::uint64_t lines = 0;
  bool partial = false;
  char buf[8192];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++lines;
        partial = false;
      } else {
        partial = true;
      }
    }
    if (n < sizeof buf) break;
  }
  std::fclose(f);
  return lines + (partial ? 1 : 0);
}

// A kill in the middle of an append can cut its line at a page boundary. The next line would
// be appended onto the piece, and a piece cut inside a character stops every later query at it,
// so the piece goes at start: the file ends with its last whole line.
void drop_torn_tail(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFd owned(fd);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  off_t end = size;
  char buf[4096];
  while (end > 0) {
    const off_t from = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
    const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(end - from), from);
    if (n != end - from) return;
    const char* nl = static_cast<const char*>(::memrchr(buf, '\n', static_cast<std::size_t>(n)));
    if (nl != nullptr) {
      end = from + (nl - buf) + 1;
      break;
    }
    end = from;
  }
  if (end < size) static_cast<void>(::ftruncate(fd, end));
}

vq::Result<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return os_error(errno);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return os_error(errno);
  return bytes;
}

// Keeps the last kConnLogKeep lines byte for byte, whatever they hold, so that one bad line
// cannot stop the trim and let the file grow without bound.
void trim_conn_log(ConnLog::State& s, const fs::path& path) {
  auto fail = [](const vq::Error& e) { connlog_log()->warn("连接日志整理不了：{}", e.text()); };
  auto bytes = read_all(path);
  if (!bytes) return fail(bytes.error());
  std::vector<std::string> lines = split_lines(*bytes);
  const std::size_t keep = std::min<std::size_t>(lines.size(), kConnLogKeep);
  std::string out;
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  // Synced before the rename, or a power loss could leave the name on an empty file. Losing the
  // trim itself only leaves the file longer, so the directory is not synced.
  const vq::ReplaceOptions options{vq::TmpName::suffix, 0600, vq::Durability::crash};
  if (auto w = vq::replace_file_staged(path, out, options); !w) return fail(w.error().cause);
  std::lock_guard lock(s.mutex);
  s.lines = keep;
}

std::optional<std::pair<std::string, std::string>> selected_path(const PeerConn& conn) {
  for (const auto& p : conn.paths()) {
    if (p.selected) return std::pair(std::string(vq::net::path_kind_text(p.kind)), p.addr);
  }
  return std::nullopt;
}

// The samples up to now go to the selection the entries held; later ones to `selected`. With
// `first`, the samples start now.
void note_selection(ConnLog& log, const Connection& conn,
                    const std::optional<std::pair<std::string, std::string>>& selected,
                    bool first) {
  ConnLog::State& s = *log.state;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(s.mutex);
  for (ConnDir dir : {ConnDir::incoming, ConnDir::outgoing}) {
    auto it = s.open.find({conn.id(), dir});
    if (it == s.open.end()) continue;
    OpenConnEntry& e = it->second;
    if (first) {
      e.tick0 = now;
      e.sampled = 0;
    } else {
      count_samples(e, now);
    }
    e.selected = selected;
  }
}

// Samples the selected path once a second without a timer: it wakes only when the selection
// changes or the connection closes.
asio::awaitable<void> watch_logged_conn(std::shared_ptr<ConnLog> log,
                                        std::shared_ptr<PeerConn> conn) {
  using namespace vq::aio::race_operators;
  // The version is read before the list, so a change in between wakes the wait at once.
  std::uint64_t seen = conn->selection_version();
  note_selection(*log, conn->main(), selected_path(*conn), true);
  for (;;) {
    auto ended = co_await (conn->main().closed() || conn->selection_changed(seen));
    if (ended.index() == 0) break;
    seen = conn->selection_version();
    note_selection(*log, conn->main(), selected_path(*conn), false);
  }
  for (const ConnLogEntry& e : take_conn_entries(*log, conn->main())) append_conn_log(*log, e);
}

}  // namespace

std::string conn_log_line(const ConnLogEntry& entry) {
  return entry_json<nlohmann::ordered_json>(entry).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<ConnLogEntry> parse_conn_log_line(std::string_view line) {
  vq::Result<ConnLogEntry> parsed = vq::rec::from_json<ConnLogEntry>(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void append_conn_event(ConnLog& log, const std::shared_ptr<PeerConn>& conn, ConnDir dir,
                       std::string_view service, bool allowed,
                       const std::function<std::vector<std::string>()>& admitted_by) {
  if (service == "ping" || service == "auth") return;
  std::vector<std::string> methods;
  if (allowed && dir == ConnDir::incoming && admitted_by) {
    methods = admitted_by();
  }
  bool watched = false;
  {
    ConnLog::State& s = *log.state;
    std::lock_guard lock(s.mutex);
    const std::uint64_t id = conn->main().id();
    watched = s.open.contains({id, ConnDir::incoming}) || s.open.contains({id, ConnDir::outgoing});
    auto [it, inserted] = s.open.try_emplace(EntryKey{id, dir});
    OpenConnEntry& e = it->second;
    if (inserted) {
      e.t = unix_now();
      e.started = std::chrono::steady_clock::now();
      e.conn = conn;
      e.dir = dir;
      // The other direction's watcher samples this entry too, from its next sample on.
      auto other =
          s.open.find({id, dir == ConnDir::incoming ? ConnDir::outgoing : ConnDir::incoming});
      if (other != s.open.end()) {
        e.tick0 = other->second.tick0;
        e.selected = other->second.selected;
        e.sampled = samples_by(e, e.started);
      } else {
        e.tick0 = e.started;
      }
    }
    e.via.insert(methods.begin(), methods.end());
    (allowed ? e.svcs : e.denied).insert(std::string(service));
  }
  if (!watched) {
    asio::co_spawn(asio::make_strand(conn->main().get_executor()),
                   watch_logged_conn(log.shared_from_this(), conn),
                   vq::aio::LogFailure("连接记录", connlog_log()));
  }
}

void open_conn_log(ConnLog& log, const fs::path& dir) {
  fs::path path = dir / "connlog.jsonl";
  drop_torn_tail(path);
  const std::uint64_t lines = count_lines(path);
  ConnLog::State& s = *log.state;
  std::lock_guard lock(s.mutex);
  s.path = std::move(path);
  s.lines = lines;
}

void note_conn_path(ConnLog& log, const Connection& conn, std::string_view kind,
                    std::string_view addr) {
  ConnLog::State& s = *log.state;
  std::lock_guard lock(s.mutex);
  for (ConnDir dir : {ConnDir::incoming, ConnDir::outgoing}) {
    auto it = s.open.find({conn.id(), dir});
    if (it == s.open.end()) continue;
    it->second.path_counts[std::string(kind)] += 1;
    if (it->second.addr.empty() && kind != "relay") it->second.addr = std::string(addr);
  }
}

std::vector<ConnLogEntry> take_conn_entries(ConnLog& log, const Connection& conn) {
  ConnLog::State& s = *log.state;
  std::lock_guard lock(s.mutex);
  std::vector<ConnLogEntry> out;
  for (ConnDir dir : {ConnDir::incoming, ConnDir::outgoing}) {
    auto it = s.open.find({conn.id(), dir});
    if (it == s.open.end()) continue;
    out.push_back(conn_entry_snapshot(it->second));
    s.open.erase(it);
  }
  return out;
}

void append_conn_log(ConnLog& log, const ConnLogEntry& entry) {
  ConnLog::State& s = *log.state;
  std::optional<fs::path> path;
  {
    std::lock_guard lock(s.mutex);
    path = s.path;
  }
  if (!path) return;
  std::string line = conn_log_line(entry) + "\n";
  std::lock_guard file_lock(s.file_mutex);
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  vq::Result<void> written;
  if (fd < 0) {
    written = os_error(errno);
  } else {
    UniqueFd owned(fd);
    ::fchmod(fd, 0600);  // a file an older version made readable to all is closed up too
    ssize_t k;
    do {
      k = ::write(fd, line.data(), line.size());
    } while (k < 0 && errno == EINTR);
    if (k < 0) {
      written = os_error(errno);
    } else if (static_cast<std::size_t>(k) != line.size()) {
      written = vq::Error::io(vq::IoKind::write_zero, "short write");
    }
  }
  if (!written) {
    connlog_log()->warn("连接日志写不进 {}：{}", path_text(*path), written.error().text());
    return;
  }
  std::uint64_t lines = 0;
  {
    std::lock_guard lock(s.mutex);
    lines = ++s.lines;
  }
  if (lines > kConnLogTrimAt) trim_conn_log(s, *path);
}

std::uint64_t conn_log_lines(ConnLog& log) {
  ConnLog::State& s = *log.state;
  std::lock_guard lock(s.mutex);
  return s.lines;
}

nlohmann::json query_conn_log(ConnLog& log, std::uint32_t limit) {
  const std::size_t n = limit == 0 ? 200 : std::min<std::uint32_t>(limit, kConnLogTrimAt);
  std::optional<fs::path> path;
  std::vector<ConnLogEntry> live;
  {
    ConnLog::State& s = *log.state;
    std::lock_guard lock(s.mutex);
    path = s.path;
    for (const auto& [key, e] : s.open) live.push_back(conn_entry_snapshot(e));
  }
  std::stable_sort(live.begin(), live.end(),
                   [](const ConnLogEntry& a, const ConnLogEntry& b) { return a.t > b.t; });
  nlohmann::json entries = nlohmann::json::array();
  for (const ConnLogEntry& e : live) {
    if (entries.size() >= n) break;
    nlohmann::json j = entry_json<nlohmann::json>(e);
    j["live"] = true;
    entries.push_back(std::move(j));
  }
  if (path && entries.size() < n) {
    std::vector<std::string> lines;
    if (auto bytes = read_all(*path)) {
      for (std::string& line : split_lines(*bytes)) {
        // What follows a line that is not text is not read.
        if (!vq::valid_utf8(line)) break;
        lines.push_back(std::move(line));
      }
    }
    for (auto it = lines.rbegin(); it != lines.rend() && entries.size() < n; ++it) {
      if (auto e = parse_conn_log_line(*it)) entries.push_back(entry_json<nlohmann::json>(*e));
    }
  }
  return nlohmann::json{{"ok", true}, {"entries", std::move(entries)}};
}

std::vector<std::string> live_denied_services(ConnLog& log, std::string_view peer) {
  std::set<std::string> out;
  ConnLog::State& s = *log.state;
  std::lock_guard lock(s.mutex);
  for (const auto& [key, e] : s.open) {
    if (e.dir != ConnDir::incoming || e.conn->peer().id != peer) continue;
    // A service refused first and allowed later on the connection (a password typed, Allow
    // clicked) is no longer refused to it.
    for (const std::string& d : e.denied) {
      if (!e.svcs.contains(d)) out.insert(d);
    }
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> live_used_services(ConnLog& log, std::string_view peer) {
  std::set<std::string> out;
  ConnLog::State& s = *log.state;
  std::lock_guard lock(s.mutex);
  for (const auto& [key, e] : s.open) {
    if (e.dir == ConnDir::incoming && e.conn->peer().id == peer) {
      out.insert(e.svcs.begin(), e.svcs.end());
    }
  }
  return {out.begin(), out.end()};
}

std::optional<std::vector<std::string>> live_connections(ConnLog& log, std::string_view peer) {
  std::vector<std::string> denied = live_denied_services(log, peer);
  if (denied.empty()) return std::nullopt;
  return denied;
}

}  // namespace tolva
