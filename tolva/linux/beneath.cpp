// Paths beneath a directory descriptor through openat2 with RESOLVE_BENEATH.
#include "tolva/files/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tolva/files/files_io.hpp"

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
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

}  // namespace

bool resolves_beneath(const fs::path& dir, const fs::path& path, bool follow_last) {
  const std::vector<std::string> base = components(dir);
  const std::vector<std::string> all = components(path);
  if (all.size() < base.size()) return false;
  // The directory's own part is compared as written: a ".." there would be walked from outside.
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (all[i] != base[i] || all[i] == "..") return false;
  }
  std::string rel = ".";
  for (std::size_t i = base.size(); i < all.size(); ++i) rel += "/" + all[i];

  UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;
  const std::uint64_t flags = O_PATH | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
  UniqueFd item(
      openat2_fd(root.get(), rel.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  return static_cast<bool>(item);
}

}  // namespace tolva
