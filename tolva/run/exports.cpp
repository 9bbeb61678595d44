// Exported directories, saved forwards, peers reached and the "~" paths.
#include "tolva/run/exports.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/run/console_session.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> ctl_log() { return target_logger("tolva::ctl"); }

bool home_form(std::string_view text) {
  return text == "~" || text.starts_with("~/") || text.starts_with("~\\");
}

}  // namespace

fs::path HomeCache::get(Clock::time_point now, const std::function<fs::path()>& lookup) {
  std::lock_guard lock(mutex_);
  if (last_ && now - last_->second < std::chrono::seconds(5)) return last_->first;
  fs::path answer = lookup();
  last_.emplace(answer, now);
  return answer;
}

namespace {

// Nobody at the console: the public directory when it is one (not a link), else the root.
fs::path console_home() {
  if (std::optional<fs::path> home = console_user_home(make_console_sessions()->read())) {
    return *home;
  }
  if (const char* pub = std::getenv("PUBLIC"); pub != nullptr && *pub != '\0') {
    struct stat st {};
    if (::lstat(pub, &st) == 0 && S_ISDIR(st.st_mode)) return pub;
  }
  return "/";
}

}  // namespace

fs::path home_dir() {
  if (running_as_service() || running_as_session_agent()) {
    // Root's own home is not the user's: ask who sits at the machine, at most every 5 s. No
    // process slot: the cache belongs to the run's context, and two runs in one process share it
    // until the context holds it.
    static auto* cache = new HomeCache;
    return cache->get(HomeCache::Clock::now(), console_home);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

fs::path expand_home(std::string_view text) {
  const fs::path home = home_dir();
  if (text.empty() || text == "~") return home;
  if (text.starts_with("~/") || text.starts_with("~\\")) return home / text.substr(2);
  const fs::path path(text);
  if (path.is_absolute()) return path;
  return home / path;
}

fs::path normalize_path(const fs::path& path) {
  fs::path out;
  for (const fs::path& part : path) {
    if (part == "/") {
      out /= part;
    } else if (part == "." || part.empty()) {
      continue;
    } else if (part == "..") {
      const bool rooted = out.has_root_directory();
      if (rooted && out.relative_path().empty()) continue;
      if (!out.relative_path().empty()) {
        out = out.parent_path();
      } else {
        out /= part;
      }
    } else {
      out /= part;
    }
  }
  return out;
}

bool export_path_accepted(std::string_view trimmed) {
  return home_form(trimmed) || trimmed.starts_with('/');
}

std::vector<ExportCfg> LiveExports::current(const Config& config) const {
  std::shared_lock lock(mutex_);
  return set_ ? *set_ : config.exports;
}

void LiveExports::replace(std::vector<ExportCfg> exports) {
  std::unique_lock lock(mutex_);
  set_ = std::move(exports);
}

vq::Result<std::vector<ExportCfg>> parse_exports(const nlohmann::json& elements) {
  std::vector<ExportCfg> out;
  if (!elements.is_array()) return out;
  for (const nlohmann::json& e : elements) {
    std::string_view path;
    bool has_text = false;
    if (e.is_object()) {
      if (auto it = e.find("path"); it != e.end() && it->is_string()) {
        path = vq::trim_white(it->get_ref<const std::string&>());
        has_text = true;
      }
    }
    if (!has_text || !export_path_accepted(path)) {
      return vq::Error::msg("允许挂的目录要写绝对路径（或者 ~ 开头），不认识「" +
                            std::string(path) + "」");
    }
    bool readonly = false;
    if (auto it = e.find("readonly"); it != e.end() && it->is_boolean()) readonly = it->get<bool>();
    auto same =
        std::find_if(out.begin(), out.end(), [&](const ExportCfg& x) { return x.path == path; });
    if (same != out.end()) {
      same->readonly = readonly;
    } else {
      out.push_back(ExportCfg{std::string(path), readonly});
    }
  }
  return out;
}

void remove_forward(nlohmann::json& array, std::string_view listen) {
  if (!array.is_array()) return;
  auto& items = array.get_ref<nlohmann::json::array_t&>();
  std::erase_if(items, [listen](const nlohmann::json& e) {
    if (!e.is_object()) return false;
    auto it = e.find("listen");
    return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == listen;
  });
}

namespace {

nlohmann::json& forwards_array(nlohmann::json& config) {
  nlohmann::json& fw = config["forwards"];
  if (!fw.is_array()) fw = nlohmann::json::array();
  return fw;
}

}  // namespace

void save_forward(const fs::path& dir, std::string_view listen, std::string_view peer,
                  std::string_view host, std::uint16_t port) {
  vq::Result<void> r = rewrite_config(dir, [&](nlohmann::json& config) {
    nlohmann::json& fw = forwards_array(config);
    remove_forward(fw, listen);
    fw.push_back({{"host", host}, {"listen", listen}, {"peer", peer}, {"port", port}});
  });
  if (!r) {
    ctl_log()->warn("转发 {} 没记进 tolva.json（重启后要重新加）：{}", listen,
                    full_text(r.error()));
  }
}

bool remove_saved_forward(const fs::path& dir, std::string_view listen) {
  const nlohmann::json config = read_config_json(dir);
  const nlohmann::json* fw = nullptr;
  if (config.is_object()) {
    if (auto it = config.find("forwards"); it != config.end() && it->is_array()) fw = &*it;
  }
  if (fw == nullptr) return false;
  nlohmann::json probe = *fw;
  remove_forward(probe, listen);
  if (probe.size() == fw->size()) return false;

  vq::Result<void> r = rewrite_config(dir, [&](nlohmann::json& c) {
    nlohmann::json& list = forwards_array(c);
    remove_forward(list, listen);
    if (list.empty()) c.erase("forwards");
  });
  if (!r) {
    ctl_log()->warn("tolva.json 里的转发 {} 没删掉：{}", listen, full_text(r.error()));
    return false;
  }
  return true;
}

// ---- peers reached ---------------------------------------------------------------------------

void note_peer_connected(PeersReached& reached, std::string_view peer) {
  std::lock_guard lock(reached.mutex);
  reached.last.insert_or_assign(std::string(peer), PeerClock::now());
}

bool peer_connected_since(PeersReached& reached, std::string_view peer,
                          PeerClock::time_point since) {
  std::lock_guard lock(reached.mutex);
  auto it = reached.last.find(peer);
  return it != reached.last.end() && it->second >= since;
}

void clear_peer_connections(PeersReached& reached) {
  std::lock_guard lock(reached.mutex);
  reached.last.clear();
}

}  // namespace tolva
