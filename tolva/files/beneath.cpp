// Paths beneath a directory descriptor through openat2 with RESOLVE_BENEATH.
#include "tolva/files/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tolva {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

int openat2_fd(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  // EAGAIN: a rename anywhere raced a ".." of the walk and the kernel asks for another try;
  // a few, so that renames in a loop cannot hold the caller.
  for (int again = 0;; ++again) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && again < 16)) continue;
    return -1;
  }
}

}  // namespace

UniqueFd open_below(int dir, const std::string& rel, int flags) {
  return UniqueFd(openat2_fd(dir, rel.c_str(), static_cast<std::uint64_t>(flags | O_CLOEXEC),
                             RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
}

std::optional<Beneath> open_beneath(const fs::path& dir, const fs::path& path, bool follow_last) {
  const std::vector<std::string> base = components(dir);
  const std::vector<std::string> all = components(path);
  if (all.size() < base.size()) return std::nullopt;
  // The directory's own part is compared as written: a ".." there would be walked from outside.
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (all[i] != base[i] || all[i] == "..") return std::nullopt;
  }
  std::string rel = ".";
  for (std::size_t i = base.size(); i < all.size(); ++i) rel += "/" + all[i];

  auto root =
      std::make_shared<const UniqueFd>(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!*root) return std::nullopt;
  UniqueFd item = open_below(root->get(), rel, O_PATH | (follow_last ? 0 : O_NOFOLLOW));
  if (!item) return std::nullopt;
  return Beneath{std::move(root), std::move(rel), std::move(item)};
}

}  // namespace tolva
