// Refusals of peer requests that would reach the daemon's data directory.
#include "tolva/run/data_guard.hpp"

#include <fmt/format.h>

#include "tolva/files/files_io.hpp"

namespace tolva {

namespace fs = std::filesystem;
using vq::fs::SealedReach;

std::string data_dir_refusal(const fs::path& path, SealedReach reach) {
  const std::string text = path_text(path);
  switch (reach) {
    case SealedReach::self:
      return fmt::format("{} 是本机 tolva 的数据目录，对方碰不到", text);
    case SealedReach::above:
      return fmt::format("{} 里有本机 tolva 的数据目录，对方删不了", text);
    case SealedReach::inside:
    case SealedReach::apart:
      break;
  }
  return fmt::format("{} 在本机 tolva 的数据目录里，对方碰不到", text);
}

std::optional<std::string> data_dir_refused(const DataGuard& guard, const fs::path& path,
                                            bool follow_last, bool above_too) {
  if (!guard) return std::nullopt;
  const SealedReach reach = guard->reach(path.native(), follow_last);
  if (reach == SealedReach::apart || (reach == SealedReach::above && !above_too)) {
    return std::nullopt;
  }
  return data_dir_refusal(path, reach);
}

std::optional<std::string> data_dir_refused_removal(const DataGuard& guard, const fs::path& path) {
  if (std::optional<std::string> why = data_dir_refused(guard, path, false, true)) return why;
  if (!guard || guard->empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return std::nullopt;
  // The removal walks the tree the same way: links as links, into other mounts.
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && guard->is_sealed(st)) {
      return data_dir_refusal(path, SealedReach::above);
    }
  }
  return std::nullopt;
}

std::optional<std::string> data_dir_refused_fd(const DataGuard& guard, const fs::path& path,
                                               int fd) {
  if (!guard || !guard->holds(fd)) return std::nullopt;
  struct stat st {};
  const bool self = ::fstat(fd, &st) == 0 && guard->is_sealed(st);
  return data_dir_refusal(path, self ? SealedReach::self : SealedReach::inside);
}

std::optional<std::string> data_dir_refused_any(const DataGuard& guard,
                                                const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (std::optional<std::string> why = data_dir_refused(guard, p, true)) return why;
  }
  return std::nullopt;
}

std::function<bool(const struct stat&)> data_dir_left_out(const DataGuard& guard) {
  if (!guard || guard->empty()) return {};
  return [guard](const struct stat& st) { return guard->is_sealed(st); };
}

std::function<vq::Result<void>(const fs::path&)> data_dir_write_check(const DataGuard& guard) {
  if (!guard || guard->empty()) return {};
  return [guard](const fs::path& target) -> vq::Result<void> {
    if (std::optional<std::string> why = data_dir_refused(guard, target, true)) {
      return vq::Error::msg(std::move(*why));
    }
    return {};
  };
}

}  // namespace tolva
