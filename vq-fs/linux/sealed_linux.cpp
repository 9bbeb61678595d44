// The sealed directory on Linux: identities through fstat, parents through "..", and the
// directory a non-directory was opened in through its /proc/self/fd name.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "vq-fs/sealed.hpp"

namespace vq::fs {

namespace {

class Owned {
 public:
  explicit Owned(int fd = -1) : fd_(fd) {}
  Owned(Owned&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Owned parent_of(int dir) { return Owned(::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The name the kernel keeps for the object open at `fd`; empty when it has none.
std::string fd_name(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A directory by its absolute name, no link on the way: the name just read for an object must
// lead to where the object is, not to wherever a link swapped in since points.
Owned open_dir_exact(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int again = 0;; ++again) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Owned(static_cast<int>(fd));
    if (errno == EINTR || (errno == EAGAIN && again < 16)) continue;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
      return Owned(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return Owned();
  }
}

}  // namespace

std::shared_ptr<const SealedDir> SealedDir::open(const std::string& path) {
  auto sealed = std::make_shared<SealedDir>();
  Owned cur(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!cur.ok() || ::fstat(cur.get(), &st) != 0) return sealed;
  sealed->path_ = fd_name(cur.get());
  if (sealed->path_.empty()) sealed->path_ = path;
  for (;;) {
    sealed->chain_.emplace_back(st.st_dev, st.st_ino);
    Owned up = parent_of(cur.get());
    struct stat up_st {};
    if (!up.ok() || ::fstat(up.get(), &up_st) != 0 || same(up_st, st)) break;
    cur = std::move(up);
    st = up_st;
  }
  return sealed;
}

bool SealedDir::is_sealed(const struct stat& st) const {
  return !chain_.empty() && chain_.front() == std::pair{st.st_dev, st.st_ino};
}

bool SealedDir::is_above(const struct stat& st) const {
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    if (chain_[i] == std::pair{st.st_dev, st.st_ino}) return true;
  }
  return false;
}

bool SealedDir::holds_dir(int dir) const {
  if (empty()) return false;
  struct stat st {};
  if (::fstat(dir, &st) != 0) return true;
  Owned cur;
  int at = dir;
  for (;;) {
    if (is_sealed(st)) return true;
    // Up to a directory above the sealed one without passing it: not in it.
    if (is_above(st)) return false;
    Owned up = parent_of(at);
    struct stat up_st {};
    if (!up.ok() || ::fstat(up.get(), &up_st) != 0) return true;
    if (same(up_st, st)) return false;  // "/"
    cur = std::move(up);
    at = cur.get();
    st = up_st;
  }
}

bool SealedDir::holds(int fd) const {
  if (empty()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) return holds_dir(fd);
  // A file has no ".." of its own: the directory it was opened in, as the kernel names it, and
  // only while that directory still holds this very object under its name.
  const std::string name = fd_name(fd);
  const std::size_t slash = name.rfind('/');
  if (name.empty() || name.front() != '/' || slash == std::string::npos) return true;
  const std::string base = name.substr(slash + 1);
  Owned parent = open_dir_exact(slash == 0 ? std::string("/") : name.substr(0, slash));
  struct stat named {};
  if (!parent.ok() || base.empty() ||
      ::fstatat(parent.get(), base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same(named, st)) {
    return true;
  }
  return holds_dir(parent.get());
}

SealedReach SealedDir::reach(const std::string& path, bool follow_last) const {
  if (empty()) return SealedReach::apart;
  std::string at = path;
  bool last = true;
  for (;;) {
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    if (at.empty()) at = ".";
    const int flags = O_PATH | O_CLOEXEC | (last && !follow_last ? O_NOFOLLOW : 0);
    Owned fd(::open(at.c_str(), flags));
    if (fd.ok()) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return SealedReach::inside;
      if (last && is_sealed(st)) return SealedReach::self;
      if (holds(fd.get())) return SealedReach::inside;
      // Only an existing directory can hold the sealed one; a missing name is made fresh.
      if (last && S_ISDIR(st.st_mode) && is_above(st)) return SealedReach::above;
      return SealedReach::apart;
    }
    const std::size_t slash = at.rfind('/');
    if (at == "/" || at == ".") return SealedReach::inside;
    at = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : at.substr(0, slash);
    last = false;
  }
}

}  // namespace vq::fs
