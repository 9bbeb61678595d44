// The session agent's X display and authority: the /proc scan that finds them and the careful
// read of the authority file.
#include "tolva/daemon/session_display.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;
using vq::Error;
using vq::Result;

namespace {

// Past this much of a /proc file the rest is not looked at.
constexpr std::size_t kProcReadCap = 256 * 1024;

std::optional<unsigned> parse_uid(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string read_capped(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return out;
  char buf[16384];
  while (out.size() < kProcReadCap) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kProcReadCap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class DisplayScan {
 public:
  explicit DisplayScan(const LoginSession& session)
      : session_(session), found_{session.display, std::nullopt} {}

  void consider(const ProcEntry& p) {
    const std::optional<ProcUids> uids = proc_uids(p.status);
    if (!uids) return;
    const bool root = uids->real == 0 && uids->effective == 0;
    const bool user = uids->real == session_.uid && uids->effective == session_.uid;
    if (!root && !user) return;
    const std::vector<std::string> env = user ? split_nul(p.environ) : std::vector<std::string>();
    const bool ours = user && in_session(p, env);
    if (!found_.display.empty() && !found_.xauthority && (root || ours)) {
      const std::vector<std::string> cmd = split_nul(p.cmdline);
      bool names_display = false;
      std::optional<std::string> auth;
      for (std::size_t i = 1; i < cmd.size(); ++i) {
        if (cmd[i] == found_.display) names_display = true;
        if (cmd[i] == "-auth" && i + 1 < cmd.size()) auth = cmd[i + 1];
      }
      if (names_display && auth) found_.xauthority = auth;
    }
    if (!ours || (env_display_ && env_xauth_)) return;
    for (const std::string& v : env) {
      if (!env_display_ && v.starts_with("DISPLAY=") && v.size() > 8) env_display_ = v.substr(8);
      if (!env_xauth_ && v.starts_with("XAUTHORITY=") && v.size() > 11) {
        env_xauth_ = v.substr(11);
      }
    }
  }

  std::optional<SessionDisplay> result() const {
    SessionDisplay out = found_;
    if (out.display.empty()) {
      if (!env_display_) return std::nullopt;
      out.display = *env_display_;
    }
    if (!out.xauthority) out.xauthority = env_xauth_;
    return out;
  }

 private:
  // The logind scope decides; only a process outside every scope is taken at its word.
  bool in_session(const ProcEntry& p, const std::vector<std::string>& env) const {
    if (std::optional<std::string> scope = cgroup_session(p.cgroup)) return *scope == session_.id;
    for (const std::string& v : env) {
      if (v.starts_with("XDG_SESSION_ID=")) return v.substr(15) == session_.id;
    }
    return false;
  }

  const LoginSession& session_;
  SessionDisplay found_;
  std::optional<std::string> env_display_;
  std::optional<std::string> env_xauth_;
};

}  // namespace

std::optional<ProcUids> proc_uids(std::string_view status) {
  while (!status.empty()) {
    const std::size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    std::vector<unsigned> ids;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
      std::optional<unsigned> id = parse_uid(line.substr(0, end));
      if (!id) return std::nullopt;
      ids.push_back(*id);
      line.remove_prefix(end);
    }
    if (ids.size() < 2) return std::nullopt;
    return ProcUids{ids[0], ids[1]};
  }
  return std::nullopt;
}

std::optional<std::string> cgroup_session(std::string_view cgroup) {
  while (!cgroup.empty()) {
    const std::size_t nl = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, nl);
    cgroup = nl == std::string_view::npos ? std::string_view() : cgroup.substr(nl + 1);
    // hierarchy-ID:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      constexpr std::string_view kPrefix = "session-";
      constexpr std::string_view kSuffix = ".scope";
      if (part.size() <= kPrefix.size() + kSuffix.size() || !part.starts_with(kPrefix) ||
          !part.ends_with(kSuffix)) {
        continue;
      }
      const std::string_view id =
          part.substr(kPrefix.size(), part.size() - kPrefix.size() - kSuffix.size());
      const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
      });
      if (plain) return std::string(id);
    }
  }
  return std::nullopt;
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<SessionDisplay> pick_session_display(const LoginSession& session,
                                                   std::span<const ProcEntry> processes) {
  DisplayScan scan(session);
  for (const ProcEntry& p : processes) scan.consider(p);
  return scan.result();
}

std::optional<SessionDisplay> session_display(const LoginSession& session) {
  DisplayScan scan(session);
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcEntry p;
    p.status = read_capped(e.path() / "status");
    p.cmdline = read_capped(e.path() / "cmdline");
    p.environ = read_capped(e.path() / "environ");
    p.cgroup = read_capped(e.path() / "cgroup");
    scan.consider(p);
  }
  return scan.result();
}

Result<std::string> read_session_xauthority(const std::string& path, unsigned uid) {
  const std::string shown = vq::debug_quoted(path);
  auto refuse = [&shown](std::string_view why) {
    return Error::msg(fmt::format("X 授权文件 {} 不用：{}", shown, why));
  };
  if (!path.starts_with('/')) return refuse("不是绝对路径");
  // Looked at before it is opened, so no device or FIFO is ever opened; checked again on the
  // descriptor, so what is read is what was looked at.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return refuse(std::strerror(errno));
  auto fault = [uid](const struct stat& st) -> std::optional<std::string> {
    if (!S_ISREG(st.st_mode)) return std::string("不是普通文件");
    if (st.st_uid != uid && st.st_uid != 0) {
      return fmt::format("属于用户 {}，不是会话的用户 {}，也不是 root", st.st_uid, uid);
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxXauthorityBytes) {
      return fmt::format("有 {} 字节，超过 {} 字节", st.st_size, kMaxXauthorityBytes);
    }
    return std::nullopt;
  };
  if (std::optional<std::string> why = fault(before)) return refuse(*why);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return refuse(std::strerror(errno));
  struct stat after {};
  std::optional<std::string> why;
  if (::fstat(fd, &after) != 0) {
    why = std::strerror(errno);
  } else if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    why = "看的时候和打开的时候不是同一个文件";
  } else {
    why = fault(after);
  }
  std::string bytes;
  char buf[16384];
  while (!why) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::strerror(errno);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxXauthorityBytes) {
      why = fmt::format("超过 {} 字节", kMaxXauthorityBytes);
    }
  }
  ::close(fd);
  if (why) return refuse(*why);
  return bytes;
}

}  // namespace tolva
