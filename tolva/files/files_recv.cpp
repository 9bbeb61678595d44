// Receiving files: targets, path checks, temporary and part files, resume and the final rename.
#include "tolva/files/files_recv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/files/files_io.hpp"
#include "tolva/files/files_send.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"

namespace tolva {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Result;
using vq::msg::FileMsg;
using vq::msg::PeerPath;
namespace fm = vq::msg::file_msg;

namespace {

// The refusal of a target that another transfer is writing; the target's path comes first.
constexpr std::string_view kBusyText = "正在由另一个传输写入";
// How long a transfer waits for the one it stopped to let go of the hidden file.
constexpr auto kTakeOverWait = std::chrono::seconds(10);

// `rel` of a record below the top item; only the top item has an empty one.
Result<fs::path> below_top(std::string_view rel) {
  return vq::msg::safe_relative_path(rel, rel.empty() ? PeerPath::root_name : PeerPath::rel);
}

Result<void> pwrite_full(int fd, std::span<const std::uint8_t> bytes, std::uint64_t pos) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ||
         (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// Blocks of zeros are left unwritten, as cp --sparse=auto leaves them.
constexpr std::size_t kSparseBlock = 4096;

// Writes `bytes` at `pos` of a file that ends at `pos`, leaving out its blocks of zeros: they
// stay holes, which read as zeros. The file then ends before trailing zeros; whoever knows
// where it ends sets its length (finish_length).
Result<void> write_sparse(int fd, std::span<const std::uint8_t> bytes, std::uint64_t pos) {
  std::size_t run = 0;  // start of the data not written yet
  bool in_run = false;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t len =
        std::min<std::size_t>(bytes.size() - at, kSparseBlock - (pos + at) % kSparseBlock);
    const bool zero = all_zero(bytes.subspan(at, len));
    if (!zero && !in_run) {
      run = at;
      in_run = true;
    } else if (zero && in_run) {
      if (Result<void> w = pwrite_full(fd, bytes.subspan(run, at - run), pos + run); !w) return w;
      in_run = false;
    }
    at += len;
  }
  if (in_run) return pwrite_full(fd, bytes.subspan(run), pos + run);
  return {};
}

// Blocking. A file written with write_sparse up to `end`: its length made `end` when holes at
// its end kept it shorter. Its length then.
Result<std::uint64_t> finish_length(int fd, std::uint64_t end) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length >= end) return length;
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return os_error(errno);
  return end;
}

// A name in a directory that this transfer made or opened: it is reached through the
// directory's descriptor only; the path names it in messages and in the table of hidden files.
struct Spot {
  std::shared_ptr<const UniqueFd> dir;
  std::string name;
  fs::path path;
  int fd() const { return dir->get(); }
};

// The hidden temporary or part file beside `target`.
Spot hidden_spot(const Spot& target, std::uint64_t size, std::int64_t mtime, bool resume) {
  fs::path p = temp_path(target.path, size, mtime, resume);
  std::string name = p.filename().native();
  return Spot{target.dir, std::move(name), std::move(p)};
}

// A hidden file as this transfer holds it: open for writing under its lock, with the length it
// had. No descriptor: another transfer holds it.
struct Held {
  UniqueFd fd;
  std::uint64_t length = 0;
};

// A regular file of this user's with no other name: one that a receiver made.
bool ours(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Blocking. The hidden file `p`, made when missing, opened for writing and locked for this
// transfer alone. The lock is an open file description's, so that two transfers of one process
// exclude each other as two processes do; the lock, not the name, decides who writes. Links are
// never followed: whatever else holds the name (a link planted in a shared directory, a second
// name of another file, somebody else's file) is removed and a new file made. The file keeps
// what it holds; the caller continues or truncates it.
// `fresh`, when given, is the file just made at `p` (open_fresh).
Result<Held> hold_hidden(const Spot& p, UniqueFd fresh = {}) {
  const int dir = p.fd();
  const char* name = p.name.c_str();
  // Each round that finds the name changed under it (removed, renamed into place, replaced)
  // looks again; a name that keeps changing is somebody else's doing.
  for (int round = 0; round < 16; ++round) {
    UniqueFd fd = std::move(fresh);
    if (!fd) {
      struct stat named {};
      if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(named.st_mode) && !ours(named)) {
          if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return os_error(errno);
          continue;
        }
      } else if (errno != ENOENT) {
        return os_error(errno);
      }
      // Private until it is in place: the data may be a private file's.
      int raw = ::openat(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      if (raw < 0) {
        if (errno == ELOOP || errno == ENXIO) continue;  // a link or a FIFO took the name
        return os_error(errno);
      }
      fd = UniqueFd(raw);
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
      if (errno == EAGAIN || errno == EACCES) return Held{};
      return os_error(errno);
    }
    struct stat opened {};
    struct stat now {};
    if (::fstat(fd.get(), &opened) != 0) return os_error(errno);
    if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != opened.st_ino ||
        now.st_dev != opened.st_dev) {
      continue;  // renamed into place or removed by the transfer that held it
    }
    if (!ours(opened)) {
      // Ours to replace: no transfer writes a file without its lock.
      if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return os_error(errno);
      continue;
    }
    return Held{std::move(fd), static_cast<std::uint64_t>(opened.st_size)};
  }
  return os_error(EBUSY);
}

// Blocking. The process's umask, read without changing it (umask(2) cannot be read alone, and
// setting it for a moment would race with the files other threads create).
mode_t process_umask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 022;
  char line[256];
  mode_t mask = 022;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(f);
  return mask;
}

// The permission bits of a received file: the sender's, masked by the umask, as scp and rsync
// give a new file; never more than the source has, so that a private file stays private. The
// service runs under umask 077; what it receives for a peer is readable like a user's.
// `umask` is the run's when it is known.
mode_t received_mode(std::uint32_t mode, std::optional<mode_t> umask) {
  const mode_t mask = running_as_service() ? 022 : umask ? *umask : process_umask();
  return static_cast<mode_t>(mode) & 0777 & ~mask;
}

// The last-write time, 1970-01-01 for 0 and below; the access time stays.
void set_mtime(int fd, std::int64_t mtime) {
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(std::max<std::int64_t>(mtime, 0));
  (void)::futimens(fd, times);
}

vq::Error make_dir_error(const vq::Error& e, const fs::path& dir) {
  return e.context(fmt::format("建目录 {}", path_text(dir)));
}

asio::awaitable<bool> is_dir(const fs::path& path, asio::any_io_executor blocking) {
  co_return co_await run_blocking(blocking, [&path] {
    Result<FileMeta> m = file_meta(path, true);
    return m && m->kind == FileKind::dir;
  });
}

}  // namespace

std::uint64_t ReceiveLocks::hold(const fs::path& hidden, Writer writer) {
  std::lock_guard lock(mutex_);
  const std::uint64_t token = next_++;
  held_.insert_or_assign(hidden.native(), Held{token, std::move(writer)});
  return token;
}

void ReceiveLocks::release(const fs::path& hidden, std::uint64_t token) {
  std::lock_guard lock(mutex_);
  // The file may already be another transfer's: it took the lock once this one let go of it.
  if (auto it = held_.find(hidden.native()); it != held_.end() && it->second.token == token) {
    held_.erase(it);
  }
}

bool ReceiveLocks::stop_gone(const fs::path& hidden, std::string_view peer) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(hidden.native());
  if (it == held_.end()) return false;
  const Writer& w = it->second.writer;
  if (peer.empty() || w.peer != peer || !w.gone || !w.stop || !w.gone()) return false;
  // Under the lock: the writer releases its entry before its stream can go. Stopping only
  // queues the end of its read, so that nothing of it runs here.
  w.stop();
  return true;
}

std::shared_ptr<ReceiveLocks> make_receive_locks() {
  return std::make_shared<ReceiveLocks>(process_umask());
}

bool is_busy_refusal(std::string_view text) {
  return text.find(kBusyText) != std::string_view::npos;
}

Result<bool> make_dirs(const fs::path& dir) {
  std::vector<fs::path> made;
  if (running_as_service()) {
    std::error_code missing;
    for (fs::path p = dir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      if (fs::symlink_status(p, missing).type() != fs::file_type::not_found) break;
      made.push_back(p);
    }
  }
  std::error_code ec;
  const bool created = fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  // As with files: the service's umask 077 would keep a peer's directories from their user.
  for (const fs::path& p : made) (void)::chmod(p.c_str(), 0755);
  return created;
}

Result<fs::path> put_target(const std::optional<std::string>& name, const fs::path& dest,
                            bool dest_is_dir) {
  Result<fs::path> checked =
      vq::msg::safe_relative_path(name.value_or("root"), PeerPath::root_name);
  if (!checked) return checked.error();
  if (dest_is_dir) return dest / *checked;
  return dest;
}

std::string unique_name(std::string_view name, const std::set<std::string, std::less<>>& taken) {
  if (!taken.contains(name)) return std::string(name);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = name.substr(dot);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (!taken.contains(candidate)) return candidate;
  }
}

namespace {

// Blocking. The hidden file `p` held for this transfer and placed where its data starts: after
// what a part file already holds when it may continue, else at 0 with anything it held cut
// off. No descriptor: another transfer holds it.
Result<Held> prepare_hidden(const Spot& p, bool resume, std::uint64_t size) {
  // Most hidden files are new: made at once.
  const int fresh =
      ::openat(p.fd(), p.name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  Result<Held> h = hold_hidden(p, UniqueFd(fresh));
  if (!h) return h.error().context(fmt::format("写 {}", path_text(p.path)));
  if (!h->fd) return h;
  // Data go in with pwrite: the file's position does not matter.
  const std::uint64_t from = resume && h->length <= size ? h->length : 0;
  if (from == 0 && h->length != 0 && ::ftruncate(h->fd.get(), 0) != 0) {
    return os_error(errno).context(fmt::format("写 {}", path_text(p.path)));
  }
  h->length = from;
  return h;
}

// Blocking. Only a file of exactly the announced size goes into place, and it is renamed while
// its lock is held, so that no other transfer can have opened it under its hidden name meanwhile.
Result<void> place_received(UniqueFd& fd, const Spot& p, const Spot& target, const fm::File& record,
                            bool replace, std::optional<mode_t> umask) {
  // Every byte has arrived: zeros at its end left holes that the length now covers.
  Result<std::uint64_t> length = finish_length(fd.get(), record.size);
  if (!length) return length.error();
  if (*length != record.size) {
    (void)::unlinkat(p.fd(), p.name.c_str(), 0);
    return vq::Error::msg(fmt::format("{} 收到的是 {} 字节，对方说是 {} 字节，没放到位",
                                      path_text(target.path), *length, record.size));
  }
  set_mtime(fd.get(), record.mtime);
  (void)::fchmod(fd.get(), received_mode(record.mode, umask));
  if (::renameat2(p.fd(), p.name.c_str(), target.fd(), target.name.c_str(),
                  replace ? 0 : RENAME_NOREPLACE) != 0) {
    return os_error(errno).context(fmt::format("改名到 {}", path_text(target.path)));
  }
  // A failed close can be a write that never reached the disk.
  if (::close(fd.release()) != 0) {
    return os_error(errno).context(fmt::format("写 {}", path_text(target.path)));
  }
  return {};
}

// The umask of the run a receive is for; without one the process's, read for each file.
std::optional<mode_t> run_umask(const ReceiveOwner& owner) {
  if (owner.locks) return owner.locks->umask();
  return std::nullopt;
}

// The refusals of a tree that leads elsewhere; the path comes first.
constexpr std::string_view kIsLinkText = "是符号链接，不往里写";
constexpr std::string_view kLinkOnWayText = "的路上有符号链接，不往里写";
constexpr std::string_view kNotSentText = "的上级目录不是这次传来的，不收";
// The directories of one transfer are known by parent and name; more than this and it stops.
constexpr std::size_t kTreeDirsMax = 1'000'000;

vq::Error link_refusal(const fs::path& path) {
  return vq::Error::msg(fmt::format("{} {}", path_text(path), kIsLinkText));
}

// Blocking. The directory `name` in the directory open at `parent`, made unless it exists
// (`must_make`: it may not exist) and opened without following a link; a link, a file or
// anything else there is refused. A directory it makes gets the sender's bits masked like a
// file's, so that a private folder stays private, but keeps the owner's rwx until the transfer
// ends (`shut` holds what to set then), or nothing could be written into a read-only one. A
// directory that was there keeps its bits, and a sender that gives no bits (0) gets the umask's
// default.
Result<UniqueFd> open_dir_at(int parent, const std::string& name, const fs::path& path,
                             std::uint32_t mode, std::optional<mode_t> umask, bool must_make,
                             std::optional<mode_t>& shut) {
  const bool made = ::mkdirat(parent, name.c_str(), 0777) == 0;
  if (!made && (errno != EEXIST || must_make)) return make_dir_error(os_error(errno), path);
  UniqueFd fd(::openat(parent, name.c_str(),
                       (made ? O_RDONLY | O_DIRECTORY : O_PATH) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return link_refusal(path);
    return make_dir_error(os_error(errno), path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_dir_error(os_error(errno), path);
  if (S_ISLNK(st.st_mode)) return link_refusal(path);
  if (!S_ISDIR(st.st_mode)) return make_dir_error(os_error(ENOTDIR), path);
  if (made && mode != 0) {
    const mode_t want = received_mode(mode, umask);
    (void)::fchmod(fd.get(), want | S_IRWXU);
    if ((want & S_IRWXU) != S_IRWXU) shut = want;
  } else if (made && running_as_service()) {
    // The service's umask 077 would keep a peer's directories from their user.
    (void)::fchmod(fd.get(), 0755);
  }
  return fd;
}

// The components of a checked relative path.
std::vector<std::string> parts_of(const fs::path& rel) {
  std::vector<std::string> out;
  for (const fs::path& part : rel) out.push_back(part.native());
  return out;
}

// The tree below a top directory as this transfer makes it: each directory is made or opened
// through the descriptor of its parent, which this transfer made or opened too, and no link is
// followed on the way down. A record whose parent the transfer did not send is refused, so that
// nothing lands in a directory that was there before unless the transfer named it.
class RecvTree {
 public:
  RecvTree(std::shared_ptr<const UniqueFd> top, fs::path top_path)
      : top_(std::move(top)), top_path_(std::move(top_path)) {
    nodes_.push_back(ids_.end());
  }

  // Blocking. The directory record of `rel` (checked, not empty).
  Result<void> add_dir(const fs::path& rel, std::uint32_t mode, std::optional<mode_t> umask) {
    const std::vector<std::string> parts = parts_of(rel);
    Result<std::shared_ptr<const UniqueFd>> parent = parent_of(rel, parts);
    if (!parent) return parent.error();
    const fs::path path = top_path_ / rel;
    std::optional<mode_t> shut;
    Result<UniqueFd> dir =
        open_dir_at((*parent)->get(), parts.back(), path, mode, umask, false, shut);
    if (!dir) return dir.error();
    auto [it, fresh] = ids_.try_emplace(Key{parent_id_, parts.back()}, 0);
    if (fresh) {
      if (nodes_.size() > kTreeDirsMax) {
        ids_.erase(it);
        return vq::Error::msg(fmt::format("目录超过 {} 个，这次不收", kTreeDirsMax));
      }
      it->second = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(it);
    }
    if (shut) shut_.emplace_back(it->second, *shut);
    return {};
  }

  // Blocking. Where the file record of `rel` (checked, not empty) goes.
  Result<Spot> file_spot(const fs::path& rel) {
    const std::vector<std::string> parts = parts_of(rel);
    Result<std::shared_ptr<const UniqueFd>> parent = parent_of(rel, parts);
    if (!parent) return parent.error();
    return Spot{std::move(*parent), parts.back(), top_path_ / rel};
  }

  // Blocking. The bits of the directories that shut their owner out, deepest first: a parent
  // shut earlier would keep its children's bits from being set.
  void finish() {
    for (auto it = shut_.rbegin(); it != shut_.rend(); ++it) {
      const std::string rel = it->first == 0 ? std::string(".") : rel_of(it->first);
      UniqueFd fd = open_below_top(rel, O_RDONLY | O_DIRECTORY);
      if (fd) (void)::fchmod(fd.get(), it->second);
    }
  }

  // The top directory's bits to set at the end.
  void shut_top(mode_t mode) { shut_.emplace_back(0, mode); }

 private:
  using Key = std::pair<std::uint32_t, std::string>;
  using Ids = std::map<Key, std::uint32_t>;

  // Blocking. `rel` below the top opened with `flags` one name at a time, none of them a link:
  // what the walk reaches is inside the top, whatever was renamed into the tree meanwhile.
  UniqueFd open_below_top(const std::string& rel, int flags) const {
    UniqueFd dir;
    for (std::size_t start = 0;;) {
      const std::size_t slash = rel.find('/', start);
      const bool last = slash == std::string::npos;
      const std::string name = rel.substr(start, last ? std::string::npos : slash - start);
      UniqueFd next(::openat(dir ? dir.get() : top_->get(), name.c_str(),
                             (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return next;
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return UniqueFd();
      // O_PATH opens a final link as itself.
      if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return UniqueFd();
      }
      if (last) return next;
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return UniqueFd();
      }
      dir = std::move(next);
      start = slash + 1;
    }
  }

  std::string rel_of(std::uint32_t id) const {
    std::vector<const std::string*> names;
    for (; id != 0; id = nodes_[id]->first.first) names.push_back(&nodes_[id]->first.second);
    std::string rel;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!rel.empty()) rel += '/';
      rel += **it;
    }
    return rel;
  }

  // The directory that holds `rel`, opened from the top without following a link, when every
  // directory above `rel` came as a record of this transfer; sets parent_id_.
  Result<std::shared_ptr<const UniqueFd>> parent_of(const fs::path& rel,
                                                    const std::vector<std::string>& parts) {
    std::uint32_t id = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = ids_.find(Key{id, parts[i]});
      if (it == ids_.end()) {
        return vq::Error::msg(fmt::format("{} {}", path_text(top_path_ / rel), kNotSentText));
      }
      id = it->second;
    }
    parent_id_ = id;
    if (id == 0) return top_;
    if (id == cached_id_ && cached_) return cached_;
    const fs::path parent = top_path_ / rel.parent_path();
    UniqueFd fd = open_below_top(rel_of(id), O_PATH | O_DIRECTORY);
    if (!fd) {
      if (errno == ELOOP) {
        return vq::Error::msg(fmt::format("{} {}", path_text(parent), kLinkOnWayText));
      }
      return os_error(errno).context(fmt::format("打开目录 {}", path_text(parent)));
    }
    cached_ = std::make_shared<const UniqueFd>(std::move(fd));
    cached_id_ = id;
    return cached_;
  }

  std::shared_ptr<const UniqueFd> top_;
  fs::path top_path_;
  Ids ids_;
  std::vector<Ids::const_iterator> nodes_;  // by id; the top's is none
  std::uint32_t parent_id_ = 0;
  // The directory of the last file: most files follow one another in one directory.
  std::shared_ptr<const UniqueFd> cached_;
  std::uint32_t cached_id_ = 0;
  std::vector<std::pair<std::uint32_t, mode_t>> shut_;
};

// Blocking. The directory `dir` named by the user (the destination or what holds the top item),
// links followed: they are the user's own.
Result<std::shared_ptr<const UniqueFd>> open_user_dir(const fs::path& dir) {
  const fs::path at = dir.empty() ? fs::path(".") : dir;
  UniqueFd fd(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno).context(fmt::format("打开目录 {}", path_text(at)));
  return std::make_shared<const UniqueFd>(std::move(fd));
}

// `path` as the directory that holds it and its last name ("a/b/" is "b" in "a").
std::pair<fs::path, std::string> split_last(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return {p.parent_path(), p.filename().native()};
}

// Blocking. Where the top item `target` goes: the directory that holds it, opened as the user
// named it (made with its parents when missing: the user asked for that place), and its name.
Result<Spot> top_spot(const fs::path& target) {
  auto [parent, name] = split_last(target);
  if (name.empty() || name == "." || name == "..") {
    return make_dir_error(os_error(EISDIR), target);
  }
  Result<std::shared_ptr<const UniqueFd>> dir = open_user_dir(parent);
  if (!dir && !parent.empty()) {
    if (Result<bool> made = make_dirs(parent); !made) return make_dir_error(made.error(), parent);
    dir = open_user_dir(parent);
  }
  if (!dir) return dir.error();
  return Spot{std::move(*dir), std::move(name), target};
}

// Blocking. The top item named `name` in (or as) the destination `dest`.
Result<Spot> named_spot(const std::optional<std::string>& name, const fs::path& dest,
                        bool dest_is_dir) {
  Result<fs::path> target = put_target(name, dest, dest_is_dir);
  if (!target) return target.error();
  return top_spot(*target);
}

// Blocking. The place `place` below the destination directory `dest`: its directories made or
// opened one by one from `dest` without following a link, then its last name.
Result<Spot> placed_spot(const fs::path& dest, const fs::path& place) {
  Result<std::shared_ptr<const UniqueFd>> dir = open_user_dir(dest);
  if (!dir) return dir.error();
  const std::vector<std::string> parts = parts_of(place);
  if (parts.empty()) return make_dir_error(os_error(EINVAL), dest);
  fs::path path = dest;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path /= parts[i];
    std::optional<mode_t> shut;
    Result<UniqueFd> next =
        open_dir_at((*dir)->get(), parts[i], path, 0, std::nullopt, false, shut);
    if (!next) return next.error();
    *dir = std::make_shared<const UniqueFd>(std::move(*next));
  }
  return Spot{std::move(*dir), parts.back(), path / parts.back()};
}

// A file that waits for no answer and fits in one piece.
bool small_file(const fm::File& record) { return !record.resume && record.size <= kFileCopyBuffer; }

// Such a file's bytes come off the stream first; then all its disk work, finding its target
// with `target_of` included, is one trip to the pool, which costs it more than its bytes do.
template <TransferStream S>
asio::awaitable<Result<fs::path>> receive_small_file(S& stream,
                                                     std::function<Result<Spot>()> target_of,
                                                     const fm::File& record,
                                                     asio::any_io_executor blocking, bool replace,
                                                     std::optional<mode_t> umask) {
  const std::uint64_t size = record.size;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  auto [ec, n] =
      co_await asio::async_read(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    Result<Spot> target = co_await run_blocking(blocking, target_of);
    if (!target) co_return target.error();
    if (ec == asio::error::connection_reset || ec == asio::error::eof) {
      co_return vq::Error::msg(
          fmt::format("{} 只收到 {} / {} 字节就断了", path_text(target->path), n, size));
    }
    co_return vq::msg::io_error(ec);
  }
  fs::path target;
  Result<void> stored = co_await run_blocking(blocking, [&]() -> Result<void> {
    Result<Spot> to = target_of();
    if (!to) return to.error();
    target = to->path;
    const Spot p = hidden_spot(*to, size, record.mtime, false);
    Result<Held> held = prepare_hidden(p, false, size);
    if (!held) return held.error();
    if (!held->fd) {
      return vq::Error::msg(fmt::format("{} {}，这次不收", path_text(target), kBusyText));
    }
    if (Result<void> w = write_sparse(held->fd.get(), bytes, 0); !w) {
      (void)::unlinkat(p.fd(), p.name.c_str(), 0);
      return w;
    }
    return place_received(held->fd, p, *to, record, replace, umask);
  });
  if (!stored) co_return stored.error();
  co_return target;
}

// Blocking. `target` when nothing holds its name (not even a link), else the first free
// "name (n)" beside it.
Spot free_target(const Spot& target) {
  std::set<std::string, std::less<>> taken;
  for (;;) {
    std::string candidate = unique_name(target.name, taken);
    struct stat st {};
    if (::fstatat(target.fd(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      fs::path path = target.path.parent_path() / candidate;
      return Spot{target.dir, std::move(candidate), std::move(path)};
    }
    taken.insert(std::move(candidate));
  }
}

// A file refused before its data: a resumable one's sender waits for an answer, and gets the
// cause there.
template <TransferStream S>
asio::awaitable<vq::Error> refuse_file(S& stream, const fm::File& record, vq::Error e) {
  if (record.resume) {
    FileMsg reply(fm::Error{e.text()});
    (void)co_await vq::msg::write_msg(stream, reply);
  }
  co_return e;
}

template <TransferStream S>
asio::awaitable<Result<std::uint64_t>> receive_file_into(S& stream, Spot target, fm::File record,
                                                         asio::any_io_executor blocking,
                                                         ReceiveNote note, bool replace,
                                                         std::function<void(std::uint64_t)> resumed,
                                                         ReceiveKept kept, ReceiveOwner owner) {
  const std::uint64_t size = record.size;
  const bool resume = record.resume;
  // A resumable file's sender waits for an answer before its data: a file that cannot be
  // received is refused there, so that nothing is sent for nothing. The cause is what counts,
  // also when that answer no longer gets through.
  auto refuse = [&](vq::Error e) -> asio::awaitable<Result<std::uint64_t>> {
    if (resume) {
      FileMsg reply(fm::Error{e.text()});
      (void)co_await vq::msg::write_msg(stream, reply);
    }
    co_return e;
  };
  const Spot p = hidden_spot(target, size, record.mtime, resume);
  const std::optional<mode_t> umask = run_umask(owner);
  if (small_file(record)) {
    Result<fs::path> got = co_await receive_small_file(
        stream, [&target]() -> Result<Spot> { return target; }, record, blocking, replace, umask);
    if (!got) co_return got.error();
    co_return 0;
  }
  // The hidden file and its position in one trip to the pool.
  Result<Held> held =
      co_await run_blocking(blocking, [&] { return prepare_hidden(p, resume, size); });
  if (!held) co_return co_await refuse(held.error());
  if (!held->fd && owner.locks && owner.locks->stop_gone(p.path, owner.self.peer)) {
    // The stopped transfer keeps what its part file holds and lets go of it in a moment.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + kTakeOverWait;
    while (held && !held->fd && std::chrono::steady_clock::now() < deadline) {
      wait.expires_after(std::chrono::milliseconds(20));
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      held = co_await run_blocking(blocking, [&] { return prepare_hidden(p, resume, size); });
    }
    if (!held) co_return co_await refuse(held.error());
  }
  if (!held->fd) {
    co_return co_await refuse(
        vq::Error::msg(fmt::format("{} {}，这次不收", path_text(target.path), kBusyText)));
  }
  UniqueFd fd = std::move(held->fd);
  // Known as this transfer's while it holds the lock, so that the same file from the same peer
  // can take its place once its peer is gone.
  struct Registered {
    std::shared_ptr<ReceiveLocks> locks;
    fs::path hidden;
    std::uint64_t token = 0;
    ~Registered() {
      if (locks) locks->release(hidden, token);
    }
  } registered{owner.locks, p.path, owner.locks ? owner.locks->hold(p.path, owner.self) : 0};
  std::uint64_t offset = held->length;
  if (resume) {
    auto tell = [&](const std::string& text) {
      if (note) {
        note(text);
      } else {
        target_logger("tolva::files")->info("{}", text);
      }
    };
    // A part file is named by the file's size and time alone, which a rewritten file keeps: a
    // sender that verifies gets the digest of what it holds and says where it sends from.
    const bool verified = record.verify && offset > 0;
    fm::Offset answer{offset};
    if (verified) {
      Result<std::string> digest =
          co_await run_blocking(blocking, [&fd, offset]() -> Result<std::string> {
            const UniqueFd r = reopen_fd(fd.get(), O_RDONLY);
            if (!r) return os_error(errno);
            return sha256_prefix(r.get(), offset);
          });
      if (!digest) {
        co_return co_await refuse(digest.error().context(fmt::format("读 {}", path_text(p.path))));
      }
      answer.sha256 = std::move(*digest);
    }
    FileMsg reply(std::move(answer));
    if (Result<void> w = co_await vq::msg::write_msg(stream, reply); !w) co_return w.error();
    if (verified) {
      Result<std::optional<FileMsg>> from =
          co_await vq::msg::read_msg_max<FileMsg>(stream, kFileRecordMax);
      if (!from) co_return from.error();
      const auto* o = *from ? std::get_if<fm::Offset>(&**from) : nullptr;
      if (o == nullptr || (o->offset != offset && o->offset != 0)) {
        if (const auto* e = *from ? std::get_if<fm::Error>(&**from) : nullptr) {
          co_return vq::Error::msg(e->why);
        }
        co_return vq::msg::bad_resume_reply(*from);
      }
      if (o->offset == 0) {
        Result<void> cut = co_await run_blocking(blocking, [&fd]() -> Result<void> {
          if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
          return {};
        });
        if (!cut) co_return cut.error().context(fmt::format("写 {}", path_text(p.path)));
        tell(fmt::format("续传 {}：已有的 {} 字节和对方的文件不一样，从头收",
                         path_text(target.path), offset));
        offset = 0;
      }
    }
    if (offset > 0) {
      if (resumed) resumed(offset);
      tell(fmt::format("续传 {}：已有 {} / {} 字节，接着收", path_text(target.path), offset, size));
    }
  }
  // The hidden file is removed while its lock is held: once unlocked, its name may already be
  // another transfer's.
  auto discard = [&]() -> asio::awaitable<void> {
    co_await run_blocking(blocking, [&p, &fd] {
      (void)::unlinkat(p.fd(), p.name.c_str(), 0);
      fd.reset();
    });
  };

  auto place = [&] { return place_received(fd, p, target, record, replace, umask); };

  // The next piece is read from the stream while this one is written on the pool, so that the
  // stream and the disk work at the same time.
  const std::uint64_t body = size - offset;
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(body, kFileCopyBuffer));
  std::vector<std::uint8_t> buf(piece);
  std::vector<std::uint8_t> ahead(body > piece ? piece : 0);
  using ReadEnd = std::tuple<boost::system::error_code, std::size_t>;
  auto read_piece = [&](std::vector<std::uint8_t>& into,
                        std::uint64_t done) -> asio::awaitable<ReadEnd> {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, body - done));
    co_return co_await asio::async_read(stream, asio::buffer(into.data(), want),
                                        asio::as_tuple(asio::use_awaitable));
  };
  auto write_piece = [&](std::size_t n, std::uint64_t pos) -> asio::awaitable<Result<void>> {
    co_return co_await run_blocking(blocking, [&buf, &fd, n, pos] {
      return write_sparse(fd.get(), std::span<const std::uint8_t>(buf.data(), n), pos);
    });
  };
  std::uint64_t got = 0;
  std::optional<ReadEnd> read_ahead;
  while (got < body) {
    std::size_t n = 0;
    boost::system::error_code ec;
    if (read_ahead) {
      std::tie(ec, n) = *read_ahead;
      read_ahead.reset();
    } else {
      std::tie(ec, n) = co_await read_piece(buf, got);
    }
    if (n > 0 && !ec && got + n == body) {
      // The last piece and the placing in one trip to the pool.
      Result<void> placed = co_await run_blocking(blocking, [&, n]() -> Result<void> {
        if (Result<void> w =
                write_sparse(fd.get(), std::span<const std::uint8_t>(buf.data(), n), offset + got);
            !w) {
          if (!resume) {
            (void)::unlinkat(p.fd(), p.name.c_str(), 0);
            fd.reset();
          }
          return w;
        }
        return place();
      });
      if (!placed) co_return placed.error();
      co_return offset;
    }
    if (n > 0) {
      Result<void> w;
      if (!ec && got + n < body) {
        std::tie(w, read_ahead) =
            co_await (write_piece(n, offset + got) && read_piece(ahead, got + n));
      } else {
        w = co_await write_piece(n, offset + got);
      }
      if (!w) {
        // A temporary file is never continued: left behind it would only hold the space that
        // the files after it need (a full disk stays full).
        if (!resume) co_await discard();
        co_return w.error();
      }
      got += n;
      if (read_ahead) std::swap(buf, ahead);
    }
    if (!ec) continue;
    const bool ended = ec == asio::error::eof;
    // A sender that fails inside a body resets the stream, so that the bytes after the failure
    // (its error record) never reach the file: nothing of such a body is kept.
    if (ec == asio::error::connection_reset || (ended && !resume)) {
      co_await discard();
      co_return vq::Error::msg(fmt::format("{} 只收到 {} / {} 字节就断了", path_text(target.path),
                                           resume ? offset + got : got, size));
    }
    if (!resume) {
      co_await discard();
      co_return vq::msg::io_error(ec);
    }
    // The sender went away (a client stopped half-way, a lost connection): every byte in the
    // part file came from the file.
    // Its length counts the zeros that arrived last, so that they are not sent again.
    co_await run_blocking(blocking, [&fd, end = offset + got] {
      (void)finish_length(fd.get(), end);
      (void)::fdatasync(fd.get());
    });
    if (kept) kept(p.path, offset + got);
    std::string broken = fmt::format("{} 收到 {} / {} 字节时断了，再跑一次 cp 从这里接着传",
                                     path_text(target.path), offset + got, size);
    if (ended) co_return vq::Error::msg(std::move(broken));
    co_return vq::msg::io_error(ec).context(std::move(broken));
  }

  Result<void> done = co_await run_blocking(blocking, place);
  if (!done) co_return done.error();
  co_return offset;
}

}  // namespace

template <TransferStream S>
asio::awaitable<Result<std::uint64_t>> receive_one_file(S& stream, fs::path target, fm::File record,
                                                        asio::any_io_executor blocking,
                                                        ReceiveNote note, ReceiveOwner owner) {
  Result<Spot> spot = co_await run_blocking(blocking, [&target] { return top_spot(target); });
  if (!spot) co_return co_await refuse_file(stream, record, spot.error());
  co_return co_await receive_file_into(stream, std::move(*spot), std::move(record),
                                       std::move(blocking), std::move(note), true, {}, {},
                                       std::move(owner));
}

template <TransferStream S>
asio::awaitable<Result<ReceiveTotals>> receive_files(S& stream, fs::path dest,
                                                     asio::any_io_executor blocking,
                                                     ReceiveNote note, ReceiveOptions options) {
  Result<std::optional<FileMsg>> first =
      co_await vq::msg::read_msg_max<FileMsg>(stream, kFileRecordMax);
  if (!first) co_return first.error();
  if (!*first) co_return vq::Error::msg("对方什么都没发");
  FileMsg& top = **first;
  const auto* small = std::get_if<fm::File>(&top);
  if (small != nullptr && !small_file(*small)) small = nullptr;
  // A small file alone finds out where it goes in the same trip as its writing.
  bool dest_is_dir = false;
  if (small == nullptr && !options.place) dest_is_dir = co_await is_dir(dest, blocking);

  const bool keep = options.keep_existing;
  const std::optional<fs::path>& place = options.place;
  // Blocking. The top item's place, once a free one when the user's files are kept.
  auto spot_of = [&dest, keep, &place](const std::optional<std::string>& name,
                                       bool in_dir) -> Result<Spot> {
    Result<Spot> spot = place ? placed_spot(dest, *place) : named_spot(name, dest, in_dir);
    if (!spot || !keep) return spot;
    return free_target(*spot);
  };
  auto tell_top = [&](const fs::path& path, std::optional<std::uint64_t> size) {
    if (options.on_top) options.on_top(path, size);
  };
  auto may_write = [&options](const fs::path& path) -> Result<void> {
    if (options.may_write) return options.may_write(path);
    return {};
  };
  fs::path base;
  ReceiveTotals totals;
  const std::optional<mode_t> run_mask = run_umask(options.owner);
  // Below a top directory; none below a top file or link, which end the tree.
  std::optional<RecvTree> tree;
  bool top_link = false;
  if (small != nullptr) {
    auto target_of = [&dest, &spot_of, &may_write, name = small->name]() -> Result<Spot> {
      Result<FileMeta> m = file_meta(dest, true);
      Result<Spot> spot = spot_of(name, m && m->kind == FileKind::dir);
      if (spot) {
        if (Result<void> ok = may_write(spot->path); !ok) return ok.error();
      }
      return spot;
    };
    Result<fs::path> got =
        co_await receive_small_file(stream, target_of, *small, blocking, !keep, run_mask);
    if (!got) co_return got.error();
    base = std::move(*got);
    tell_top(base, small->size);
  } else if (const auto* f = std::get_if<fm::File>(&top)) {
    Result<Spot> spot = co_await run_blocking(blocking, [&]() -> Result<Spot> {
      Result<Spot> got = spot_of(f->name, dest_is_dir);
      if (got) {
        if (Result<void> ok = may_write(got->path); !ok) return ok.error();
      }
      return got;
    });
    if (!spot) co_return co_await refuse_file(stream, *f, spot.error());
    tell_top(spot->path, f->size);
    base = spot->path;
    Result<std::uint64_t> r =
        co_await receive_file_into(stream, std::move(*spot), *f, blocking, note, !keep,
                                   options.on_resumed, options.on_kept, options.owner);
    if (!r) co_return r.error();
    totals.saved += *r;
  } else if (const auto* d = std::get_if<fm::Dir>(&top)) {
    Result<Spot> spot =
        co_await run_blocking(blocking, [&] { return spot_of(d->name, dest_is_dir); });
    if (!spot) co_return spot.error();
    tell_top(spot->path, std::nullopt);
    base = spot->path;
    Result<void> made = co_await run_blocking(blocking, [&]() -> Result<void> {
      if (Result<void> ok = may_write(spot->path); !ok) return ok.error();
      std::optional<mode_t> shut;
      Result<UniqueFd> dir =
          open_dir_at(spot->fd(), spot->name, spot->path, d->mode, run_mask, keep, shut);
      if (!dir) return dir.error();
      tree.emplace(std::make_shared<const UniqueFd>(std::move(*dir)), spot->path);
      if (shut) tree->shut_top(*shut);
      return {};
    });
    if (!made) co_return made.error();
  } else if (const auto* l = std::get_if<fm::Link>(&top)) {
    Result<fs::path> target =
        place ? Result<fs::path>(dest / *place) : put_target(l->name, dest, dest_is_dir);
    if (!target) co_return target.error();
    tell_top(*target, std::nullopt);
    totals.links.add(l->name.value_or("root"), l->target);
    base = std::move(*target);
    top_link = true;
  } else if (std::holds_alternative<fm::End>(top)) {
    co_return vq::Error::msg("对方一开头就结束了");
  } else if (const auto* e = std::get_if<fm::Error>(&top)) {
    co_return vq::Error::msg(e->why);
  } else {
    co_return vq::Error::msg("对方发了续传回复，格式乱了");
  }

  // Nothing goes below a top link (no receiver makes one), nor below a top file.
  auto outside_tree = [&](std::string_view rel) -> std::optional<vq::Error> {
    if (top_link) {
      return vq::Error::msg(fmt::format("顶层是符号链接，后面不该还有 {}", lossy_text(rel)));
    }
    if (!tree) {
      return vq::Error::msg(
          fmt::format("{} {}", path_text(base / fs::path(std::string(rel))), kNotSentText));
    }
    return std::nullopt;
  };
  // The folder whose files were last let in: the files of one directory come one after another.
  std::optional<fs::path> files_let_in;
  for (;;) {
    Result<std::optional<FileMsg>> next =
        co_await vq::msg::read_msg_max<FileMsg>(stream, kFileRecordMax);
    if (!next) co_return next.error();
    if (!*next) co_return vq::Error::msg("没收到结束就断了");
    FileMsg& msg = **next;
    if (const auto* d = std::get_if<fm::Dir>(&msg)) {
      Result<fs::path> rel = below_top(d->rel);
      if (!rel) co_return rel.error();
      if (std::optional<vq::Error> out = outside_tree(d->rel)) co_return *out;
      Result<void> made = co_await run_blocking(blocking, [&]() -> Result<void> {
        if (Result<void> ok = may_write(base / *rel); !ok) return ok.error();
        return tree->add_dir(*rel, d->mode, run_mask);
      });
      if (!made) co_return made.error();
    } else if (const auto* f = std::get_if<fm::File>(&msg)) {
      Result<fs::path> rel = below_top(f->rel);
      if (!rel) co_return co_await refuse_file(stream, *f, rel.error());
      if (std::optional<vq::Error> out = outside_tree(f->rel)) {
        co_return co_await refuse_file(stream, *f, *out);
      }
      if (const fs::path folder = (base / *rel).parent_path();
          options.may_write && files_let_in != folder) {
        Result<void> ok = co_await run_blocking(blocking, [&] { return may_write(folder); });
        if (!ok) co_return co_await refuse_file(stream, *f, ok.error());
        files_let_in = folder;
      }
      if (small_file(*f)) {
        Result<fs::path> got = co_await receive_small_file(
            stream, [&] { return tree->file_spot(*rel); }, *f, blocking, !keep, run_mask);
        if (!got) co_return got.error();
        continue;
      }
      Result<Spot> spot = co_await run_blocking(blocking, [&] { return tree->file_spot(*rel); });
      if (!spot) co_return co_await refuse_file(stream, *f, spot.error());
      Result<std::uint64_t> r =
          co_await receive_file_into(stream, std::move(*spot), *f, blocking, note, !keep,
                                     options.on_resumed, options.on_kept, options.owner);
      if (!r) co_return r.error();
      totals.saved += *r;
    } else if (const auto* l = std::get_if<fm::Link>(&msg)) {
      // Links are never created; the path is still checked.
      if (Result<fs::path> rel = below_top(l->rel); !rel) co_return rel.error();
      if (top_link) co_return *outside_tree(l->rel);
      totals.links.add(l->rel, l->target);
    } else if (auto* end = std::get_if<fm::End>(&msg)) {
      if (tree) co_await run_blocking(blocking, [&tree] { tree->finish(); });
      totals.files = end->files;
      totals.bytes = end->bytes;
      totals.skipped = end->skipped;
      totals.skipped_names = std::move(end->skipped_names);
      totals.top = base;
      co_return totals;
    } else if (const auto* e = std::get_if<fm::Error>(&msg)) {
      co_return vq::Error::msg(e->why);
    } else {
      co_return vq::Error::msg("对方发了续传回复，格式乱了");
    }
  }
}

template <TransferStream S>
asio::awaitable<Result<ReceiveTotals>> receive_files(S& stream, fs::path dest,
                                                     asio::any_io_executor blocking,
                                                     ReceiveNote note) {
  return receive_files(stream, std::move(dest), std::move(blocking), std::move(note),
                       ReceiveOptions{});
}

template <TransferStream S>
asio::awaitable<Result<std::uint64_t>> receive_one_file(S& stream, fs::path target, fm::File record,
                                                        asio::any_io_executor blocking,
                                                        ReceiveNote note) {
  return receive_one_file(stream, std::move(target), std::move(record), std::move(blocking),
                          std::move(note), ReceiveOwner{});
}

template asio::awaitable<Result<ReceiveTotals>> receive_files(vq::net::Stream&, fs::path,
                                                              asio::any_io_executor, ReceiveNote,
                                                              ReceiveOptions);
template asio::awaitable<Result<ReceiveTotals>> receive_files(CtlStream&, fs::path,
                                                              asio::any_io_executor, ReceiveNote,
                                                              ReceiveOptions);
template asio::awaitable<Result<std::uint64_t>> receive_one_file(vq::net::Stream&, fs::path,
                                                                 fm::File, asio::any_io_executor,
                                                                 ReceiveNote);
template asio::awaitable<Result<std::uint64_t>> receive_one_file(CtlStream&, fs::path, fm::File,
                                                                 asio::any_io_executor,
                                                                 ReceiveNote);
template asio::awaitable<Result<ReceiveTotals>> receive_files(vq::net::Stream&, fs::path,
                                                              asio::any_io_executor, ReceiveNote);
template asio::awaitable<Result<ReceiveTotals>> receive_files(CtlStream&, fs::path,
                                                              asio::any_io_executor, ReceiveNote);
template asio::awaitable<Result<std::uint64_t>> receive_one_file(vq::net::Stream&, fs::path,
                                                                 fm::File, asio::any_io_executor,
                                                                 ReceiveNote, ReceiveOwner);
template asio::awaitable<Result<std::uint64_t>> receive_one_file(CtlStream&, fs::path, fm::File,
                                                                 asio::any_io_executor, ReceiveNote,
                                                                 ReceiveOwner);

}  // namespace tolva
