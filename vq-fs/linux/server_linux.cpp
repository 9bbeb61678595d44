// The file-system server on Linux. Every path is walked from the descriptor of the export root
// that the gate opened, one name at a time and never through a link, and the last name is only used
// through calls on its parent's descriptor that do not follow it: a link swapped in at any moment
// cannot lead out of the export.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "vq-fs/errors.hpp"
#include "vq-fs/fingerprint.hpp"
#include "vq-fs/log.hpp"
#include "vq-fs/server.hpp"
#include "vq-net/text.hpp"

namespace vq::fs {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The errno of the call that just failed, as a reply carries it.
std::int32_t last_errno() { return reply_errno(errno); }

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A resolved path: the parent's descriptor and the last name ("." for the root itself).
struct Place {
  Fd parent;
  std::string name;
  bool is_root = false;
};

// The outcome of one step: 0 or the error number to answer.
using Step = std::int32_t;

// The errno of a failed step of the walk, as a reply carries it.
Step walk_failure(std::string_view path, std::size_t step, int e) {
  if (e == ENOENT) return 2;
  if (e == ENOTDIR) return 20;
  fs_log("vq_fs::server")->debug("目录映射：{} 第 {} 段 {}", path, step, std::strerror(e));
  return reply_errno(e);
}

// The directory at `names[0, count)` beneath `root` in one call: the kernel walks it and refuses
// a link anywhere on the way (ELOOP), a non-directory (ENOTDIR) and anything that would leave the
// root. 0 with `out` set, -1 where the kernel has no such call, else the step's number.
Step walk_in_kernel(int root, std::string_view path, const std::vector<std::string>& names,
                    std::size_t count, Fd& out) {
  std::string rel;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) rel.push_back('/');
    rel += names[i];
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out = Fd(static_cast<int>(fd));
      return 0;
    }
    const int e = errno;
    // A rename elsewhere at this moment: the kernel asks for another go.
    if ((e == EAGAIN || e == EINTR) && tries < 8) continue;
    // No such call here (an old kernel, a filter): the caller walks name by name. Nothing is
    // remembered: the failed call costs one system call where the kernel has none.
    if (e == ENOSYS || e == EPERM || e == E2BIG) return -1;
    // A link on the way is refused like any other non-directory in the middle.
    if (e == ELOOP || e == EXDEV) return 20;
    return walk_failure(path, count, e);
  }
}

// The sealed directory stays out of reach: neither the place's directory nor anything it lies in
// is the sealed one, nor is its last name. The walk to the place took no link, so the
// directories above it are retraced through "..".
Step sealed_step(const ExportRoot& root, const Place& place) {
  if (!root.sealed || root.sealed->empty()) return 0;
  if (root.sealed->holds_dir(place.parent.get())) return 13;
  struct stat st {};
  if (!place.is_root &&
      ::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      root.sealed->is_sealed(st)) {
    return 13;
  }
  return 0;
}

Step resolve_walk(const ExportRoot& root, std::string_view path, bool creating, Place& out);

Step resolve(const ExportRoot& root, std::string_view path, bool creating, Place& out) {
  if (Step e = resolve_walk(root, path, creating, out)) return e;
  return sealed_step(root, out);
}

Step resolve_walk(const ExportRoot& root, std::string_view path, bool creating, Place& out) {
  auto checked = check_fs_path(path);
  if (const auto* err = std::get_if<std::int32_t>(&checked)) return *err;
  const auto& names = std::get<std::vector<std::string>>(checked);
  if (!root.dir) return 5;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (std::optional<std::int32_t> bad = check_name(names[i], false)) return *bad;
  }
  if (!names.empty()) {
    if (std::optional<std::int32_t> bad = check_name(names.back(), creating)) return *bad;
  }
  if (names.size() > 1) {
    Fd parent;
    const Step walked = walk_in_kernel(root.dir->get(), path, names, names.size() - 1, parent);
    if (walked == 0) {
      out = Place{std::move(parent), names.back(), false};
      return 0;
    }
    if (walked > 0) return walked;
  }
  Fd dir(::fcntl(root.dir->get(), F_DUPFD_CLOEXEC, 0));
  if (!dir.ok()) return last_errno();
  if (names.empty()) {
    out = Place{std::move(dir), ".", true};
    return 0;
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(::openat(dir.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.ok() && ::fstat(next.get(), &st) != 0) next = Fd();
    if (!next.ok()) return walk_failure(path, i + 1, errno);
    // A link, a file or anything else in the middle ends the walk: only real directories lead on.
    if (!S_ISDIR(st.st_mode)) return 20;
    dir = std::move(next);
  }
  out = Place{std::move(dir), names.back(), false};
  return 0;
}

Step info(const Place& place, struct stat& st) {
  if (::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_errno();
  }
  return 0;
}

std::int64_t time_ns(const struct timespec& t) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), 1000000000LL, &ns)) {
    return t.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  std::int64_t out = 0;
  if (__builtin_add_overflow(ns, static_cast<std::int64_t>(t.tv_nsec), &out)) return INT64_MAX;
  return out;
}

Kind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return Kind::dir;
    case S_IFLNK:
      return Kind::symlink;
    case S_IFIFO:
      return Kind::fifo;
    case S_IFSOCK:
      return Kind::socket;
    case S_IFCHR:
      return Kind::chr;
    case S_IFBLK:
      return Kind::block;
    default:
      return Kind::file;
  }
}

// A pipe, socket or device: opening or reading one could hold a pool thread for ever.
bool special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

bool read_only(mode_t mode) { return (mode & S_IWUSR) == 0; }

// What a peer may ask for a new or changed object: read, write and execute, never a set-id bit.
mode_t permission_bits(std::uint32_t mode) { return static_cast<mode_t>(mode & 0777); }

Attr attr_from_stat(const struct stat& st) {
  Attr a;
  a.kind = kind_of(st.st_mode);
  a.size = static_cast<std::uint64_t>(st.st_size);
  a.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  a.nlink = static_cast<std::uint32_t>(st.st_nlink);
  a.uid = 0;
  a.gid = 0;
  a.atime = time_ns(st.st_atim);
  a.mtime = time_ns(st.st_mtim);
  a.ctime = a.mtime;
  a.blocks = static_cast<std::uint64_t>(st.st_blocks);
  a.ino = 0;
  return a;
}

FsOutcome attr_answer(const struct stat& st) {
  return FsAnswer{FsResp{resp::AttrReply{attr_from_stat(st)}}, empty_data()};
}

FsOutcome ok_answer() { return FsAnswer{FsResp{resp::Ok{}}, empty_data()}; }

// Opens the existing regular file at `place` whose information is `st`. A read-only file (owner
// write bit clear) is opened for writing only with `override`, and stays read-only.
Step open_existing(const Place& place, const struct stat& st, bool rd, bool wr, bool trunc,
                   bool override, Fd& out) {
  if (S_ISLNK(st.st_mode)) return 40;
  if (S_ISDIR(st.st_mode)) return 21;
  if (special(st.st_mode)) return 6;
  if (wr && read_only(st.st_mode) && !override) return 13;
  int flags = rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  if (wr && trunc) flags |= O_TRUNC;
  flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  Fd fd(::openat(place.parent.get(), place.name.c_str(), flags));
  if (!fd.ok() && errno == EACCES && wr && override && read_only(st.st_mode)) {
    // The owner may write once the bit is back; the file's own descriptor, not its name, is
    // changed and reopened, and its mode restored.
    Fd path_fd(::openat(place.parent.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path_fd.ok()) return last_errno();
    struct stat again {};
    if (::fstat(path_fd.get(), &again) != 0) return last_errno();
    if (!S_ISREG(again.st_mode)) return S_ISLNK(again.st_mode) ? 40 : 6;
    const std::string via = proc_fd_path(path_fd.get());
    if (::chmod(via.c_str(), (again.st_mode & 07777) | S_IWUSR) != 0) return last_errno();
    fd = Fd(::open(via.c_str(), flags & ~O_NOFOLLOW));
    const int open_errno = errno;
    const int restored = ::chmod(via.c_str(), again.st_mode & 07777);
    const int restore_errno = errno;
    if (!fd.ok()) return reply_errno(open_errno);
    if (restored != 0) return reply_errno(restore_errno);
  }
  if (!fd.ok()) return last_errno();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return last_errno();
  // Swapped for something else after the look: a regular file only.
  if (!S_ISREG(opened.st_mode)) return S_ISDIR(opened.st_mode) ? 21 : 6;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return last_errno();
  out = std::move(fd);
  return 0;
}

// Sets the permission bits of the object at `place` through a descriptor of it, never by name.
Step change_mode(const Place& place, const struct stat& st, mode_t mode) {
  if (S_ISREG(st.st_mode)) {
    Fd fd(::openat(place.parent.get(), place.name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    if (fd.ok() && ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
      if (::fchmod(fd.get(), mode) != 0) return last_errno();
      return 0;
    }
  }
  Fd path_fd(::openat(place.parent.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path_fd.ok()) return last_errno();
  struct stat opened {};
  if (::fstat(path_fd.get(), &opened) != 0) return last_errno();
  if (S_ISLNK(opened.st_mode)) return 95;
  if (::chmod(proc_fd_path(path_fd.get()).c_str(), mode) != 0) return last_errno();
  return 0;
}

struct timespec set_time(const std::optional<SetTime>& t) {
  struct timespec ts {};
  if (!t) {
    ts.tv_nsec = UTIME_OMIT;
  } else if (!t->at) {
    ts.tv_nsec = UTIME_NOW;
  } else {
    // Whole 100-nanosecond units, towards 1970, as the other servers keep them.
    const std::int64_t ns = *t->at / 100 * 100;
    std::int64_t sec = ns / 1000000000;
    std::int64_t rest = ns % 1000000000;
    if (rest < 0) {
      rest += 1000000000;
      sec -= 1;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rest);
  }
  return ts;
}

// Reads into `buf` from `offset` on until it is full or the file ends; `got` the bytes read.
Step read_at(int fd, std::uint64_t offset, std::vector<std::uint8_t>& buf, std::size_t& got) {
  got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes all of `data` at `offset` on; a write that writes nothing is an I/O error.
Step write_at(int fd, std::uint64_t offset, const std::vector<std::uint8_t>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    if (n == 0) return 5;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// ---- operations ----------------------------------------------------------------------------

class Server {
 public:
  Server(const ExportRoot& root, const FsData& payload) : root_(root), payload_(payload) {}

  FsOutcome operator()(const req::Stat& r) {
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    return attr_answer(st);
  }

  FsOutcome operator()(const req::Open& r) {
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    if (S_ISLNK(st.st_mode)) return 40;
    if (S_ISDIR(st.st_mode)) {
      if (r.write) return 21;
      return attr_answer(st);
    }
    Fd fd;
    if (Step e = open_existing(p, st, r.read || !r.write, r.write, r.truncate, false, fd)) return e;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return last_errno();
    return attr_answer(now);
  }

  FsOutcome operator()(const req::Access& r) {
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    if (S_ISLNK(st.st_mode)) return ok_answer();
    if ((r.mask & 2) != 0 && (st.st_mode & S_IWUSR) == 0) return 13;
    if ((r.mask & 1) != 0 && (st.st_mode & S_IXUSR) == 0) return 13;
    return ok_answer();
  }

  FsOutcome operator()(const req::Readlink& r) {
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    if (!S_ISLNK(st.st_mode)) return 22;
    std::vector<std::uint8_t> target(kFsPathMax + 1);
    const ssize_t n = ::readlinkat(p.parent.get(), p.name.c_str(),
                                   reinterpret_cast<char*>(target.data()), target.size());
    if (n < 0) return last_errno();
    if (static_cast<std::size_t>(n) > kFsPathMax) return 36;
    target.resize(static_cast<std::size_t>(n));
    return FsAnswer{FsResp{resp::Data{}},
                    std::make_shared<const std::vector<std::uint8_t>>(std::move(target))};
  }

  // The link's target travels as the payload (the record holds the path alone); a request
  // without one is refused as before.
  FsOutcome operator()(const req::Symlink& r) {
    const std::vector<std::uint8_t>& target = *payload_;
    if (target.empty()) return 1;
    if (std::find(target.begin(), target.end(), 0) != target.end()) return 22;
    if (target.size() >= kFsPathMax) return 36;
    if (r.path.empty()) return 17;
    Place p;
    if (Step e = resolve(root_, r.path, true, p)) return e;
    const std::string text(target.begin(), target.end());
    if (::symlinkat(text.c_str(), p.parent.get(), p.name.c_str()) != 0) return last_errno();
    struct stat st {};
    if (Step e = info(p, st)) return e;
    return attr_answer(st);
  }

  FsOutcome operator()(const req::Statfs& r) {
    Place p;
    if (Step e = resolve(root_, r.path, false, p)) return e;
    struct stat st {};
    Fd dir;
    if (info(p, st) == 0 && S_ISDIR(st.st_mode)) {
      dir = Fd(
          ::openat(p.parent.get(), p.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir.ok()) dir = Fd(::fcntl(root_.dir->get(), F_DUPFD_CLOEXEC, 0));
    if (!dir.ok()) return last_errno();
    struct statvfs vfs {};
    if (::fstatvfs(dir.get(), &vfs) != 0) return last_errno();
    auto units = [&](fsblkcnt_t count) {
      const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * vfs.f_frsize;
      return static_cast<std::uint64_t>(bytes / 4096);
    };
    StatFs out;
    out.blocks = units(vfs.f_blocks);
    out.bfree = units(vfs.f_bfree);
    out.bavail = units(vfs.f_bavail);
    out.files = vfs.f_files;
    out.ffree = vfs.f_ffree;
    out.bsize = 4096;
    out.frsize = 4096;
    out.namelen = 255;
    out.readonly = root_.readonly;
    return FsAnswer{FsResp{resp::Statfs{out}}, empty_data()};
  }

  FsOutcome operator()(const req::Fsync& r) {
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return ok_answer();
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    Fd fd(::openat(p.parent.get(), p.name.c_str(), O_RDONLY | kFlags));
    if (!fd.ok() && errno == EACCES)
      fd = Fd(::openat(p.parent.get(), p.name.c_str(), O_WRONLY | kFlags));
    // Neither readable nor writable for this account: nothing of ours to flush.
    if (!fd.ok() && errno == EACCES) return ok_answer();
    if (!fd.ok()) return last_errno();
    if (::fsync(fd.get()) != 0) return last_errno();
    return ok_answer();
  }

  FsOutcome operator()(const req::Unlink& r) {
    if (r.path.empty()) return 21;
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    if (S_ISDIR(st.st_mode)) return 21;
    if (::unlinkat(p.parent.get(), p.name.c_str(), 0) != 0) return last_errno();
    return ok_answer();
  }

  FsOutcome operator()(const req::Rmdir& r) {
    if (r.path.empty()) return 16;
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    if (!S_ISDIR(st.st_mode)) return 20;
    if (::unlinkat(p.parent.get(), p.name.c_str(), AT_REMOVEDIR) != 0) return last_errno();
    return ok_answer();
  }

  FsOutcome operator()(const req::Mkdir& r) {
    if (r.path.empty()) return 17;
    Place p;
    if (Step e = resolve(root_, r.path, true, p)) return e;
    if (::mkdirat(p.parent.get(), p.name.c_str(), 0700) != 0) return last_errno();
    // The asked bits whatever the process's umask, set once it is open: a mode without the
    // owner's bits would not let it be opened.
    Fd dir(
        ::openat(p.parent.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return last_errno();
    if (::fchmod(dir.get(), permission_bits(r.mode)) != 0) return last_errno();
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return last_errno();
    return attr_answer(st);
  }

  FsOutcome operator()(const req::Create& r) {
    if (r.path.empty()) return 21;
    Place p;
    if (Step e = resolve(root_, r.path, true, p)) return e;
    Fd fd(::openat(p.parent.get(), p.name.c_str(),
                   O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (fd.ok()) {
      // The asked bits (the asking side's umask is applied there) whatever this process's umask.
      if (::fchmod(fd.get(), permission_bits(r.mode)) != 0) return last_errno();
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return last_errno();
      return attr_answer(st);
    }
    if (errno != EEXIST || r.exclusive) return last_errno();
    struct stat st {};
    if (Step e = info(p, st)) return e;
    Fd existing;
    if (Step e = open_existing(p, st, true, r.write, r.truncate, false, existing)) return e;
    struct stat now {};
    if (::fstat(existing.get(), &now) != 0) return last_errno();
    return attr_answer(now);
  }

  FsOutcome operator()(const req::Rename& r) {
    if (r.from.empty()) return 16;
    Place from;
    if (Step e = resolve(root_, r.from, false, from)) return e;
    if (r.to.empty()) return 16;
    Place to;
    if (Step e = resolve(root_, r.to, true, to)) return e;
    struct stat from_st {};
    if (Step e = info(from, from_st)) return e;
    // A directory above the sealed one would take it along.
    if (root_.sealed && root_.sealed->is_above(from_st)) return 13;
    const int fp = from.parent.get();
    const int tp = to.parent.get();
    if (r.noreplace) {
      if (::renameat2(fp, from.name.c_str(), tp, to.name.c_str(), RENAME_NOREPLACE) == 0) {
        return ok_answer();
      }
      if (errno != EINVAL && errno != ENOSYS) return last_errno();
      // A file system without the flag: look, then move.
      struct stat to_st {};
      if (info(to, to_st) == 0) return 17;
      if (::renameat(fp, from.name.c_str(), tp, to.name.c_str()) != 0) return last_errno();
      return ok_answer();
    }
    struct stat to_st {};
    if (info(to, to_st) == 0 && r.from != r.to) {
      const bool from_dir = S_ISDIR(from_st.st_mode);
      const bool to_dir = S_ISDIR(to_st.st_mode);
      if (from_dir && !to_dir) return 20;
      if (!from_dir && to_dir) return 21;
    }
    // One atomic move: an empty directory or a read-only file is replaced, nothing changes when
    // it fails.
    if (::renameat(fp, from.name.c_str(), tp, to.name.c_str()) != 0) return last_errno();
    return ok_answer();
  }

  FsOutcome operator()(const req::Setattr& r) {
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    const bool link = S_ISLNK(st.st_mode);
    if (link && (r.size || r.mode)) return 95;
    if (r.size) {
      if (S_ISDIR(st.st_mode)) return 21;
      Fd fd;
      if (Step e = open_existing(p, st, false, true, false, r.handle, fd)) return e;
      if (::ftruncate(fd.get(), static_cast<off_t>(*r.size)) != 0) return last_errno();
    }
    if (r.mode) {
      // The permission bits as asked; a set-id or sticky bit stays only when asked to, and is
      // never added.
      const mode_t now = st.st_mode & 07777;
      const mode_t want = permission_bits(*r.mode) | (now & *r.mode & 07000);
      if (want != now) {
        if (Step e = change_mode(p, st, want)) return e;
      }
    }
    if (r.atime || r.mtime) {
      const struct timespec times[2] = {set_time(r.atime), set_time(r.mtime)};
      if (::utimensat(p.parent.get(), p.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return last_errno();
      }
    }
    if (Step e = info(p, st)) return e;
    return attr_answer(st);
  }

  FsOutcome operator()(const req::Hello&) {
    const char* caps = std::getenv("TOLVA_FS_WIN_CAPS");
    resp::Hello hello;
    if (caps == nullptr || std::string_view(caps) != "0") {
      hello.caps = {"read_file", "write_file", "changes"};
    }
    return FsAnswer{FsResp{std::move(hello)}, empty_data()};
  }

  FsOutcome operator()(const req::Readdir& r) {
    auto listed = list_export_dir(root_, r.path, r.after);
    if (const auto* e = std::get_if<std::int32_t>(&listed)) return *e;
    const auto& entries = std::get<std::vector<DirEntry>>(listed);
    std::string page;
    page.reserve(4096);
    page.push_back('[');
    bool more = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0 && page.size() > kPageMax) {
        more = true;
        break;
      }
      std::string text = write_entry(entries[i]);
      if (text.empty()) return 5;
      if (i > 0) page.push_back(',');
      page += text;
    }
    page.push_back(']');
    return FsAnswer{FsResp{resp::Entries{more}},
                    std::make_shared<const std::vector<std::uint8_t>>(page.begin(), page.end())};
  }

  FsOutcome operator()(const req::Read& r) {
    if (r.len > kFsChunkMax || r.offset >= kOffsetLimit) return 22;
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    Fd fd;
    if (Step e = open_existing(p, st, true, false, false, false, fd)) return e;
    std::vector<std::uint8_t> buf(r.len);
    std::size_t got = 0;
    if (Step e = read_at(fd.get(), r.offset, buf, got)) return e;
    buf.resize(got);
    return FsAnswer{FsResp{resp::Data{}},
                    std::make_shared<const std::vector<std::uint8_t>>(std::move(buf))};
  }

  FsOutcome operator()(const req::Write& r) {
    const std::vector<std::uint8_t>& data = *payload_;
    if (data.size() > kFsChunkMax) return 22;
    // Past 2^63 - 1 the offset cannot be an off_t (and the sum cannot wrap below 2^64 here).
    if (r.offset >= kOffsetLimit || data.size() >= kOffsetLimit - r.offset) return 27;
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    Fd fd;
    if (Step e = open_existing(p, st, false, true, false, true, fd)) return e;
    if (Step e = write_at(fd.get(), r.offset, data)) return e;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return last_errno();
    return written_answer(data.size(), now);
  }

  FsOutcome operator()(const req::ReadFile& r) {
    Place p;
    struct stat st {};
    if (Step e = resolve(root_, r.path, false, p)) return e;
    if (Step e = info(p, st)) return e;
    if (S_ISLNK(st.st_mode)) return 40;
    const std::size_t limit = std::min<std::size_t>(r.max, kFsChunkMax);
    const Attr seen = attr_from_stat(st);
    if (S_ISDIR(st.st_mode) || seen.size > limit) return file_data(seen, false, empty_data());
    if (r.unless && r.unless->ino == seen.ino && r.unless->mtime == seen.mtime &&
        r.unless->size == seen.size) {
      return file_data(seen, false, empty_data());
    }
    Fd fd;
    if (Step e = open_existing(p, st, true, false, false, false, fd)) return e;
    std::vector<std::uint8_t> buf(limit + 1);
    std::size_t got = 0;
    if (Step e = read_at(fd.get(), 0, buf, got)) return e;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return last_errno();
    const Attr after = attr_from_stat(now);
    // Grown past the limit or changed while it was read: the client asks again by ranges.
    if (got > limit || got != after.size) return file_data(after, false, empty_data());
    buf.resize(got);
    return file_data(after, true,
                     std::make_shared<const std::vector<std::uint8_t>>(std::move(buf)));
  }

  FsOutcome operator()(const req::WriteFile& r) {
    const std::vector<std::uint8_t>& data = *payload_;
    if (data.size() > kFsChunkMax) return 22;
    if (r.path.empty()) return 21;
    Place p;
    if (Step e = resolve(root_, r.path, true, p)) return e;
    Fd fd(::openat(p.parent.get(), p.name.c_str(),
                   O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    const bool created = fd.ok();
    if (!created) {
      if (errno != EEXIST || r.exclusive) return last_errno();
      struct stat st {};
      if (Step e = info(p, st)) return e;
      if (Step e = open_existing(p, st, false, true, false, true, fd)) return e;
      if (::ftruncate(fd.get(), 0) != 0) return last_errno();
    } else if (::fchmod(fd.get(), 0644) != 0) {
      // 0644 whatever the process's umask, as "create" makes files.
      return last_errno();
    }
    if (Step e = write_at(fd.get(), 0, data)) return e;
    if (created && (r.mode & 0200) == 0) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return last_errno();
      if (::fchmod(fd.get(), st.st_mode & 07777 & ~0222) != 0) return last_errno();
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return last_errno();
    return written_answer(data.size(), now);
  }

  FsOutcome operator()(const req::Changes&) {
    fs_log("vq_fs::server")->warn("目录映射：changes 不该到这里");
    return 5;
  }

 private:
  static constexpr std::size_t kPageMax = 262143;
  static constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 63;

  static FsOutcome written_answer(std::size_t n, const struct stat& st) {
    return FsAnswer{FsResp{resp::Written{static_cast<std::uint32_t>(n), attr_from_stat(st)}},
                    empty_data()};
  }
  static FsOutcome file_data(const Attr& a, bool whole, FsData data) {
    return FsAnswer{FsResp{resp::FileData{a, whole}}, std::move(data)};
  }

  const ExportRoot& root_;
  const FsData& payload_;
};

}  // namespace

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<std::shared_ptr<const DirFd>, int> open_dir_nofollow(std::string_view path) {
  if (path.empty() || path.front() != '/') return EINVAL;
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errno;
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string name(path.substr(pos, slash - pos));
    pos = slash + 1;
    if (name.empty() || name == ".") continue;
    // ".." would climb above what was checked: the gate hands over canonical paths only.
    if (name == "..") return EINVAL;
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      // A final link opened with O_PATH|O_NOFOLLOW|O_DIRECTORY reports ENOTDIR: say it is a link.
      const int e = errno;
      struct stat st {};
      if (e == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return ELOOP;
      }
      return e;
    }
    dir = std::move(next);
  }
  return std::make_shared<const DirFd>(dir.release());
}

std::variant<ExportRoot, int> open_export_root(std::string path, bool readonly) {
  auto dir = open_dir_nofollow(path);
  if (const int* e = std::get_if<int>(&dir)) return *e;
  return ExportRoot{std::move(path), readonly, std::get<0>(std::move(dir)), nullptr};
}

bool root_still_named(const ExportRoot& root) {
  if (!root.dir) return false;
  struct stat held {};
  struct stat named {};
  if (::fstat(root.dir->get(), &held) != 0) return false;
  if (::fstatat(AT_FDCWD, root.root.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

FsOutcome fs_server_handle(const ExportRoot& root, const FsReq& request, const FsData& payload) {
  const std::shared_ptr<spdlog::logger> log = fs_log("vq_fs::server");
  if (log->should_log(spdlog::level::debug)) log->debug("目录映射 {}", describe_request(request));
  const FsData data = payload ? payload : empty_data();
  return std::visit(Server(root, data), static_cast<const FsReq::variant&>(request));
}

std::variant<std::vector<DirEntry>, std::int32_t> list_export_dir(
    const ExportRoot& root, std::string_view path, const std::optional<std::string>& after) {
  Place p;
  struct stat st {};
  if (Step e = resolve(root, path, false, p)) return e;
  if (Step e = info(p, st)) return e;
  if (!S_ISDIR(st.st_mode)) return 20;
  Fd fd(::openat(p.parent.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return errno == ELOOP ? 20 : last_errno();
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return last_errno();
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<DirEntry> out;
  std::size_t not_utf8 = 0;
  while (true) {
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) return last_errno();
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    // A JSON string holds only UTF-8.
    if (!vq::valid_utf8(name)) {
      ++not_utf8;
      continue;
    }
    if (after && !(name > std::string_view(*after))) continue;
    struct stat est {};
    // Removed or renamed since it was read: left out, the listing goes on.
    if (::fstatat(::dirfd(dir), d->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(DirEntry{std::string(name), attr_from_stat(est)});
  }
  if (not_utf8 > 0) {
    fs_log("vq_fs::server")
        ->debug("目录映射：{} 里有 {} 个名字转不成 UTF-8，没列出来", path, not_utf8);
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::uint64_t export_path_fingerprint(const ExportRoot& root, std::string_view path) {
  Place p;
  struct stat st {};
  if (resolve(root, path, false, p) != 0 || info(p, st) != 0) return 0;
  return path_fingerprint(attr_from_stat(st));
}

}  // namespace vq::fs
