// The mounted folder through FUSE 3: the check for the driver, the callbacks of the path API, the
// worker threads that read the kernel's requests and the mount and its release.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-fs/log.hpp"
#include "vq-fs/volume.hpp"

namespace vq::fs {

namespace asio = boost::asio;

namespace {

constexpr long kFuseMagic = 0x65735546;
constexpr int kWorkers = 8;
// How long the kernel keeps a name and its attributes. An attribute is handed to it only while
// it stays younger than the attribute cache's 5 s for this long, so that nothing is shown older
// than the cache itself would show it. Missing names are never kept.
constexpr double kKernelKeepSeconds = 1.0;
constexpr auto kKernelKeep = std::chrono::milliseconds(1000);
// Files below this size come whole with their open for reading. It stays below the size of the
// large transfers, so that an open never waits behind a large copy for a permit.
constexpr std::uint64_t kOpenReadAhead = 65535;

Error os_failure(int err, std::string_view what = {}) {
  const std::string text = std::error_code(err, std::system_category()).message() + " (os error " +
                           std::to_string(err) + ")";
  return Error::io(errno_kind(err), what.empty() ? text : fmt::format("{}: {}", what, text),
                   std::error_code(err, std::system_category()));
}

std::shared_ptr<spdlog::logger> client_log() { return fs_log("vq_fs::client"); }

bool debug_on() {
  static const bool on = std::getenv("VQFS_WINDBG") != nullptr;
  return on;
}

std::string thread_tag() { return fmt::format("ThreadId({})", static_cast<long>(::gettid())); }

void trace_line(const std::string& text) {
  if (debug_on()) std::fprintf(stderr, "[fuse] %s\n", text.c_str());
}

// ---- waiting for an operation -----------------------------------------------------------------

// Every callback of one mount waits under this, each on its own condition: an answer wakes only
// the callback it is for. `dead` wakes them all at the release.
struct Gate {
  std::mutex m;
  bool dead = false;
  std::set<std::condition_variable*> waiting;
};

template <class T>
struct Slot {
  std::optional<T> value;
  bool done = false;
  std::condition_variable cv;
};

// Dropped without a value (the task never finished), it closes the slot.
template <class T>
class SlotSender {
 public:
  SlotSender(std::shared_ptr<Gate> gate, std::shared_ptr<Slot<T>> slot)
      : gate_(std::move(gate)), slot_(std::move(slot)) {}
  SlotSender(SlotSender&&) noexcept = default;
  SlotSender& operator=(SlotSender&&) noexcept = default;
  ~SlotSender() { finish(std::nullopt); }
  void send(T value) { finish(std::optional<T>(std::move(value))); }

 private:
  void finish(std::optional<T> value) {
    if (!slot_) return;
    {
      std::lock_guard lk(gate_->m);
      if (!slot_->done) {
        slot_->value = std::move(value);
        slot_->done = true;
      }
    }
    slot_->cv.notify_one();
    slot_.reset();
    gate_.reset();
  }
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Slot<T>> slot_;
};

template <class T, class Op>
asio::awaitable<void> run_op(std::shared_ptr<FsCtx> fs, Op op, SlotSender<T> done) {
  try {
    T value = co_await op(*fs);
    done.send(std::move(value));
  } catch (const std::exception& e) {
    client_log()->warn("目录映射：操作没做完：{}", e.what());
  }
}

// ---- one open handle
// -----------------------------------------------------------------------------

struct OpenFile {
  std::string get_path() {
    std::lock_guard lk(path_mutex);
    return path;
  }
  std::mutex path_mutex;
  std::string path;  // reached after following links; a rename moves it
  std::mutex cache_mutex;
  ReadCache cache;
  bool is_dir = false;
  bool append = false;
};

std::string remote_path(const char* fuse_path) {
  std::string_view p = fuse_path == nullptr ? "" : fuse_path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

// The remote path of a kernel path, or EILSEQ when it cannot travel as it is (see carries_name).
std::variant<std::string, int> carried_path(const char* fuse_path) {
  std::string out = remote_path(fuse_path);
  if (!carries_name(out)) return EILSEQ;
  return out;
}

std::int64_t saturating_ns(std::int64_t sec, long nsec) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (sec > kMax / 1000000000) return kMax;
  if (sec < kMin / 1000000000) return kMin;
  const std::int64_t base = sec * 1000000000;
  if (nsec > 0 && base > kMax - nsec) return kMax;
  return base + nsec;
}

std::optional<SetTime> set_time(const timespec& ts) {
  if (ts.tv_nsec == UTIME_OMIT) return std::nullopt;
  if (ts.tv_nsec == UTIME_NOW) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return SetTime::at_ns(saturating_ns(now.tv_sec, now.tv_nsec));
  }
  return SetTime::at_ns(saturating_ns(ts.tv_sec, ts.tv_nsec));
}

// ---- the volume
// ----------------------------------------------------------------------------------

class FuseVolume final : public Mount {
 public:
  FuseVolume(VolumeRequest request, std::optional<std::string> created_dir)
      : fs_(std::make_shared<FsCtx>()),
        ex_(std::move(request.ex)),
        mountpoint_(std::move(request.mountpoint)),
        created_dir_(std::move(created_dir)),
        readonly_(request.readonly),
        shared_(request.shared),
        owner_(request.owner) {
    fs_->opts = std::move(request.opts);
    fs_->transport = std::move(request.transport);
    fs_->readonly = readonly_;
  }
  ~FuseVolume() override { release(); }

  const std::string& mountpoint() const override { return mountpoint_; }
  bool readonly() const override { return readonly_; }
  bool made_folder() const override { return created_dir_.has_value(); }
  void release() override;

  Result<void> start();

  // ---- what the callbacks use ----
  FsCtx& fs() { return *fs_; }
  VolumeOwner owner() const { return owner_; }
  const std::string& name() const { return fs_->opts.name; }

  // Starts the operation on the daemon's executor and waits for it in 10 s steps; 5 when the
  // task ended without an answer, 107 once the mount is being released.
  template <class T, class Op>
  std::optional<T> wait_op(Op op, int& lost) {
    auto slot = std::make_shared<Slot<T>>();
    {
      std::lock_guard lk(gate_->m);
      if (gate_->dead) {
        lost = ENOTCONN;
        return std::nullopt;
      }
    }
    asio::co_spawn(ex_, run_op<T, Op>(fs_, std::move(op), SlotSender<T>(gate_, slot)),
                   vq::aio::LogFailure("挂载的操作", client_log()));
    std::unique_lock lk(gate_->m);
    gate_->waiting.insert(&slot->cv);
    while (!slot->done && !gate_->dead) slot->cv.wait_for(lk, std::chrono::seconds(10));
    gate_->waiting.erase(&slot->cv);
    if (slot->value) return std::move(slot->value);
    lost = slot->done ? EIO : ENOTCONN;
    return std::nullopt;
  }

  // The operation's own errno (0: done) or the wait's.
  template <class Op>
  int call_errno(Op op) {
    int lost = 0;
    std::optional<std::int32_t> got = wait_op<std::int32_t>(std::move(op), lost);
    return got ? *got : lost;
  }
  template <class T, class Op>
  FsResult<T> call(Op op) {
    int lost = 0;
    std::optional<FsResult<T>> got = wait_op<FsResult<T>>(std::move(op), lost);
    if (!got) return FsResult<T>(std::in_place_index<1>, lost);
    return std::move(*got);
  }

  std::uint64_t add_handle(std::shared_ptr<OpenFile> file) {
    std::lock_guard lk(handles_mutex_);
    const std::uint64_t fh = next_fh_++;
    handles_.emplace(fh, std::move(file));
    return fh;
  }
  std::shared_ptr<OpenFile> handle(std::uint64_t fh) {
    std::lock_guard lk(handles_mutex_);
    auto it = handles_.find(fh);
    return it == handles_.end() ? nullptr : it->second;
  }
  bool drop_handle(std::uint64_t fh) {
    std::lock_guard lk(handles_mutex_);
    return handles_.erase(fh) == 1;
  }
  // Open handles follow a rename of their object or of a folder above it.
  void moved(const std::string& from, const std::string& to) {
    std::lock_guard lk(handles_mutex_);
    for (auto& [fh, file] : handles_) {
      std::lock_guard plk(file->path_mutex);
      std::string& p = file->path;
      if (p == from) {
        p = to;
      } else if (p.size() > from.size() && p.compare(0, from.size(), from) == 0 &&
                 p[from.size()] == '/') {
        p = to + p.substr(from.size());
      }
    }
  }

  // A cached statfs younger than 1 s.
  std::optional<StatFs> cached_space() {
    std::lock_guard lk(space_mutex_);
    if (!space_ || FsClock::now() - space_at_ >= std::chrono::seconds(1)) return std::nullopt;
    return space_;
  }
  void keep_space(const StatFs& st) {
    std::lock_guard lk(space_mutex_);
    space_ = st;
    space_at_ = FsClock::now();
  }

  // Changes made through this mount, counted as each starts and as it ends.
  std::uint64_t changes() const { return changes_.load(); }
  void count_change() { changes_.fetch_add(1); }

  // A folder listed again within kKernelKeep of the peer's listing, with nothing changed through
  // the mount since it was asked for, is answered from that listing (rm -r lists every folder
  // twice in a row): as fresh as the names the kernel keeps for as long.
  std::shared_ptr<const std::vector<DirEntry>> kept_listing(const std::string& path,
                                                            std::uint64_t changes) {
    const FsClock::time_point now = FsClock::now();
    std::lock_guard lk(listings_mutex_);
    for (const KeptListing& k : listings_) {
      if (k.path == path && k.changes == changes && now - k.at < kKernelKeep) return k.entries;
    }
    return nullptr;
  }
  std::shared_ptr<const std::vector<DirEntry>> keep_listing(const std::string& path,
                                                            std::uint64_t changes,
                                                            FsClock::time_point asked,
                                                            std::vector<DirEntry> entries) {
    auto kept = std::make_shared<const std::vector<DirEntry>>(std::move(entries));
    if (kept->size() > kListingKeptEntries) return kept;
    std::lock_guard lk(listings_mutex_);
    std::erase_if(listings_, [&](const KeptListing& k) { return k.path == path; });
    if (listings_.size() >= kListingsKept) listings_.erase(listings_.begin());
    listings_.push_back(KeptListing{path, changes, asked, kept});
    return kept;
  }

 private:
  void worker();
  void stop_workers();

  std::shared_ptr<FsCtx> fs_;
  asio::any_io_executor ex_;
  std::string mountpoint_;
  std::optional<std::string> created_dir_;
  bool readonly_;
  bool shared_;
  VolumeOwner owner_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  std::mutex handles_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<OpenFile>> handles_;
  std::uint64_t next_fh_ = 1;

  std::mutex space_mutex_;
  std::optional<StatFs> space_;
  FsClock::time_point space_at_;

  struct KeptListing {
    std::string path;
    std::uint64_t changes = 0;
    FsClock::time_point at;  // when it was asked for
    std::shared_ptr<const std::vector<DirEntry>> entries;
  };
  static constexpr std::size_t kListingsKept = 8;
  static constexpr std::size_t kListingKeptEntries = 10000;
  std::atomic<std::uint64_t> changes_{0};
  std::mutex listings_mutex_;
  std::vector<KeptListing> listings_;

  std::mutex release_mutex_;
  struct fuse* fuse_ = nullptr;
  int stop_fd_ = -1;
  std::vector<std::thread> workers_;
};

FuseVolume& vol() { return *static_cast<FuseVolume*>(fuse_get_context()->private_data); }

// Held by a callback that changes something on the peer: a listing asked for while it runs is
// not answered again from what was kept of it.
class Changing {
 public:
  explicit Changing(FuseVolume& v) : v_(v) { v_.count_change(); }
  ~Changing() { v_.count_change(); }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;

 private:
  FuseVolume& v_;
};

// The trace line of a callback as it returns.
class Traced {
 public:
  explicit Traced(const char* name) : name_(name), start_(FsClock::now()) {}
  int done(int result) {
    if (debug_on()) {
      const double ms = std::chrono::duration<double, std::milli>(FsClock::now() - start_).count();
      trace_line(fmt::format("{} {} → errno {} ({:.1f} ms)", thread_tag(), name_,
                             result < 0 ? -result : 0, ms));
    }
    return result;
  }

 private:
  const char* name_;
  FsClock::time_point start_;
};

// The remote path of a kernel path. Links are the kernel's to follow: it hands over paths whose
// folders are real folders, and a link's own path when the call is about the link.
std::variant<std::string, int> resolve_path(FuseVolume&, const char* path) {
  std::variant<std::string, int> out = carried_path(path);
  if (out.index() == 0) trace_line(fmt::format("{}   路径 {}", thread_tag(), std::get<0>(out)));
  return out;
}

// The handle's path, else the remote path.
std::variant<std::string, int> callback_path(FuseVolume& v, const char* path, fuse_file_info* fi,
                                             std::shared_ptr<OpenFile>* record = nullptr) {
  if (fi != nullptr && fi->fh != 0) {
    std::shared_ptr<OpenFile> file = v.handle(fi->fh);
    if (!file) return EBADF;
    if (record != nullptr) *record = file;
    return file->get_path();
  }
  return resolve_path(v, path);
}

// Whether the thread the kernel asks a link's text for is reading it (readlink) rather than
// following it in a path walk: the kernel asks the same question for both. That thread waits in
// its system call meanwhile, whose number /proc shows. When it cannot be told, it is taken to be
// following.
bool caller_reads_link(pid_t tid) {
  if (tid <= 0) return false;
  std::FILE* f = std::fopen(fmt::format("/proc/{}/syscall", tid).c_str(), "re");
  if (f == nullptr) return false;
  long nr = -1;
  const int got = std::fscanf(f, "%ld", &nr);
  std::fclose(f);
  if (got != 1) return false;
#ifdef SYS_readlink
  if (nr == SYS_readlink) return true;
#endif
  return nr == SYS_readlinkat;
}

// ---- operations of several steps ---------------------------------------------------------------

asio::awaitable<std::int32_t> remove_path(FsCtx& ctx, std::string path, bool is_dir) {
  // The peer's rmdir refuses a folder with something in it (ENOTEMPTY) by itself: the listing
  // that tells it first is for a system that promises a deletion before it makes it.
  const std::int32_t refused = co_await may_delete(ctx, path, false);
  if (refused != 0) co_return refused;
  const std::int32_t got = co_await delete_on_cleanup(ctx, path, is_dir);
  ctx.forget_tree(path);
  co_return got;
}

// The open and, at the same time, the file's first bytes: the kernel's first read of a file
// opened for reading follows the open, and is then answered without a second wait for the peer.
struct OpenedAhead {
  FsResult<Opened> opened;
  FsResult<std::vector<std::uint8_t>> first;
};
asio::awaitable<OpenedAhead> open_reading_ahead(FsCtx& ctx, std::string path, OpenArgs args,
                                                std::uint64_t ahead) {
  using namespace vq::aio::race_operators;
  auto [opened, first] =
      co_await (open_or_create(ctx, path, args) && read_range(ctx, path, 0, ahead));
  co_return OpenedAhead{std::move(opened), std::move(first)};
}

asio::awaitable<std::int32_t> move_path(FsCtx& ctx, std::string from, std::string to,
                                        bool replace) {
  const std::int32_t got = co_await rename_path(ctx, from, to, replace);
  ctx.forget_tree(from);
  ctx.forget_tree(to);
  co_return got;
}

// ---- the callbacks ------------------------------------------------------------------------------

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->use_ino = 0;
  cfg->entry_timeout = kKernelKeepSeconds;
  cfg->attr_timeout = kKernelKeepSeconds;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->direct_io = 0;
  conn->max_write = 1048576;
  if ((conn->capable & FUSE_CAP_AUTO_INVAL_DATA) != 0) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
  // Direct reads reach the read cache as the program issued them.
  conn->want &=
      ~static_cast<unsigned>(FUSE_CAP_ASYNC_DIO | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE |
                             FUSE_CAP_SPLICE_MOVE | FUSE_CAP_WRITEBACK_CACHE);
  return fuse_get_context()->private_data;
}

void op_destroy(void* data) {
  auto* v = static_cast<FuseVolume*>(data);
  client_log()->info("目录映射：FUSE 说 {} 卸掉了", v->name());
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Traced t("getattr");
  FuseVolume& v = vol();
  std::variant<std::string, int> p = callback_path(v, path, fi);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  // Answered here when the cache can: the kernel keeps what it is given for kKernelKeep more.
  if (std::optional<Attr> hit = v.fs().attrs.get(std::get<0>(p), FsClock::now() + kKernelKeep)) {
    *st = attr_stat(*hit, v.owner());
    return t.done(0);
  }
  FsResult<Attr> got = v.call<Attr>([p = std::get<0>(p)](FsCtx& c) { return stat_path(c, p); });
  if (got.index() == 1) return t.done(-std::get<1>(got));
  *st = attr_stat(std::get<0>(got), v.owner());
  return t.done(0);
}

int op_readlink(const char* path, char* buf, size_t size) {
  Traced t("readlink");
  FuseVolume& v = vol();
  if (size == 0) return t.done(-EINVAL);
  std::variant<std::string, int> carried = carried_path(path);
  if (carried.index() == 1) return t.done(-std::get<1>(carried));
  const std::string p = std::get<0>(carried);
  FsResult<std::vector<std::uint8_t>> got =
      v.call<std::vector<std::uint8_t>>([p](FsCtx& c) { return read_link(c, p); });
  if (got.index() == 1) return t.done(-std::get<1>(got));
  const std::vector<std::uint8_t>& bytes = std::get<0>(got);
  const std::string target(bytes.begin(), bytes.end());
  std::optional<std::string> shown =
      link_text_shown(p, target, caller_reads_link(fuse_get_context()->pid));
  if (!shown) {
    // Followed here it would lead out of the mount, into this machine's own files.
    client_log()->debug("目录映射：{} 指向挂载以外的 {:?}，不让跟", p, target);
    return t.done(-EACCES);
  }
  const std::size_t n = std::min(shown->size(), size - 1);
  std::memcpy(buf, shown->data(), n);
  buf[n] = '\0';
  return t.done(0);
}

int op_symlink(const char* target, const char* path) {
  Traced t("symlink");
  FuseVolume& v = vol();
  Changing changing(v);
  if (v.readonly()) return t.done(-EROFS);
  std::variant<std::string, int> carried = carried_path(path);
  if (carried.index() == 1) return t.done(-std::get<1>(carried));
  const std::string p = std::get<0>(carried);
  if (p.empty()) return t.done(-EEXIST);
  // The target travels as text too: another one would be stored.
  if (!carries_name(target)) return t.done(-EILSEQ);
  FsResult<Attr> got =
      v.call<Attr>([p, to = std::string(target)](FsCtx& c) { return make_symlink(c, p, to); });
  if (got.index() == 1) return t.done(-std::get<1>(got));
  return t.done(0);
}

// How much of a file opened for reading is asked for with the open: one more byte than the size
// last seen, so that the answer tells where the file ends. None for a file not known to be a
// small plain one with something in it, and for direct reads, which reach the peer as the
// program issued them.
std::uint64_t read_ahead_at_open(FuseVolume& v, const std::string& path, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_TRUNC | O_DIRECT)) != 0) return 0;
  std::optional<Attr> known = v.fs().attrs.get(path);
  if (!known || known->kind != Kind::file || known->size == 0 || known->size >= kOpenReadAhead) {
    return 0;
  }
  return known->size + 1;
}

int open_common(const char* name, const char* path, fuse_file_info* fi, OpenArgs args,
                bool read_ahead = false) {
  Traced t(name);
  FuseVolume& v = vol();
  std::optional<Changing> changing;
  if (args.may_create || args.truncate || args.write) changing.emplace(v);
  std::variant<std::string, int> p = resolve_path(v, path);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  const std::uint64_t ahead = read_ahead ? read_ahead_at_open(v, std::get<0>(p), fi->flags) : 0;
  FsResult<Opened> got(std::in_place_index<1>, EIO);
  std::optional<std::vector<std::uint8_t>> first;
  if (ahead == 0) {
    got =
        v.call<Opened>([p = std::get<0>(p), args](FsCtx& c) { return open_or_create(c, p, args); });
  } else {
    int lost = 0;
    std::optional<OpenedAhead> both =
        v.wait_op<OpenedAhead>([p = std::get<0>(p), args,
                                ahead](FsCtx& c) { return open_reading_ahead(c, p, args, ahead); },
                               lost);
    if (!both) return t.done(-lost);
    got = std::move(both->opened);
    // Kept only for the object the open reached: a link would have led elsewhere.
    if (both->first.index() == 0 && got.index() == 0 && std::get<0>(got).path == std::get<0>(p)) {
      first = std::move(std::get<0>(both->first));
    }
  }
  if (got.index() == 1) return t.done(-std::get<1>(got));
  auto file = std::make_shared<OpenFile>();
  if (first) {
    const bool ends_file = first->size() < ahead;
    keep_in_cache(file->cache, 0, std::move(*first), 0, FsClock::now(), ends_file);
  }
  file->path = std::get<0>(got).path;
  file->is_dir = std::get<0>(got).attr.kind == Kind::dir;
  file->append = (fi->flags & O_APPEND) != 0;
  fi->fh = v.add_handle(file);
  fi->keep_cache = 0;
  fi->direct_io = 0;
  trace_line(fmt::format("{}   打开 fh={}", thread_tag(), fi->fh));
  return t.done(0);
}

int op_open(const char* path, fuse_file_info* fi) {
  return open_common("open", path, fi, open_args(fi->flags, std::nullopt), true);
}

// The kernel asks to create only after its lookup of the name found nothing.
int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  OpenArgs args = open_args(fi->flags | O_CREAT, mode);
  args.known_missing = true;
  return open_common("create", path, fi, args);
}

int op_opendir(const char* path, fuse_file_info* fi) {
  return open_common("opendir", path, fi, open_args(O_RDONLY | O_DIRECTORY, std::nullopt));
}

int op_mkdir(const char* path, mode_t mode) {
  Traced t("mkdir");
  FuseVolume& v = vol();
  Changing changing(v);
  std::variant<std::string, int> p = resolve_path(v, path);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  OpenArgs args = open_args(O_CREAT | O_EXCL | O_DIRECTORY, mode);
  args.known_missing = true;
  FsResult<Opened> got =
      v.call<Opened>([p = std::get<0>(p), args](FsCtx& c) { return open_or_create(c, p, args); });
  if (got.index() == 1) return t.done(-std::get<1>(got));
  return t.done(0);
}

int release_common(const char* name, fuse_file_info* fi) {
  Traced t(name);
  trace_line(fmt::format("{}   关 fh={}", thread_tag(), fi->fh));
  return t.done(vol().drop_handle(fi->fh) ? 0 : -EBADF);
}

int op_release(const char*, fuse_file_info* fi) { return release_common("release", fi); }
int op_releasedir(const char*, fuse_file_info* fi) { return release_common("releasedir", fi); }

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
               fuse_readdir_flags flags) {
  Traced t("readdir");
  FuseVolume& v = vol();
  std::variant<std::string, int> p = callback_path(v, path, fi);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  const std::uint64_t changes = v.changes();
  std::shared_ptr<const std::vector<DirEntry>> entries = v.kept_listing(std::get<0>(p), changes);
  if (!entries) {
    const FsClock::time_point asked = FsClock::now();
    FsResult<std::vector<DirEntry>> got = v.call<std::vector<DirEntry>>(
        [p = std::get<0>(p)](FsCtx& c) { return list_directory(c, p, false); });
    if (got.index() == 1) return t.done(-std::get<1>(got));
    entries = v.keep_listing(std::get<0>(p), changes, asked, std::move(std::get<0>(got)));
  }
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const DirEntry& e : *entries) {
    if (!valid_entry_name(e.name) || e.name.find('\0') != std::string::npos) {
      client_log()->debug("目录映射：{} 里的名字 {:?} 不能用，跳过", std::get<0>(p), e.name);
      continue;
    }
    const struct stat st = attr_stat(e.attr, v.owner());
    // Asked for, the names go to the kernel with their attributes (the cache holds them now):
    // a program that looks at each entry then asks nothing more.
    const auto plus =
        static_cast<fuse_fill_dir_flags>((flags & FUSE_READDIR_PLUS) != 0 ? FUSE_FILL_DIR_PLUS : 0);
    if (filler(buf, e.name.c_str(), &st, 0, plus) != 0) break;
  }
  return t.done(0);
}

int remove_common(const char* name, const char* path, bool is_dir) {
  Traced t(name);
  FuseVolume& v = vol();
  Changing changing(v);
  std::variant<std::string, int> p = callback_path(v, path, nullptr);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  trace_line(fmt::format("{}   能不能删 {} 目录={}", thread_tag(), std::get<0>(p), is_dir));
  const int err =
      v.call_errno([p = std::get<0>(p), is_dir](FsCtx& c) { return remove_path(c, p, is_dir); });
  return t.done(-err);
}

int op_unlink(const char* path) { return remove_common("unlink", path, false); }
int op_rmdir(const char* path) { return remove_common("rmdir", path, true); }

int op_rename(const char* from, const char* to, unsigned int flags) {
  Traced t("rename");
  FuseVolume& v = vol();
  Changing changing(v);
  if ((flags & RENAME_EXCHANGE) != 0) return t.done(-EINVAL);
  if (v.readonly()) return t.done(-EROFS);
  std::variant<std::string, int> f = callback_path(v, from, nullptr);
  if (f.index() == 1) return t.done(-std::get<1>(f));
  std::variant<std::string, int> d = callback_path(v, to, nullptr);
  if (d.index() == 1) return t.done(-std::get<1>(d));
  if (std::get<0>(f).empty() || std::get<0>(d).empty()) return t.done(-EACCES);
  const bool replace = (flags & RENAME_NOREPLACE) == 0;
  const int err = v.call_errno([f = std::get<0>(f), d = std::get<0>(d), replace](FsCtx& c) {
    return move_path(c, f, d, replace);
  });
  if (err == 0) v.moved(std::get<0>(f), std::get<0>(d));
  return t.done(-err);
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  Traced t("truncate");
  FuseVolume& v = vol();
  Changing changing(v);
  if (v.readonly()) return t.done(-EROFS);
  std::shared_ptr<OpenFile> file;
  std::variant<std::string, int> p = callback_path(v, path, fi, &file);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  if (file) {
    std::lock_guard lk(file->cache_mutex);
    file->cache = ReadCache{};
  }
  v.fs().attrs.forget_path(std::get<0>(p));
  const std::uint64_t to = static_cast<std::uint64_t>(std::max<off_t>(size, 0));
  const int err =
      v.call_errno([p = std::get<0>(p), to](FsCtx& c) { return set_size(c, p, to, false); });
  return t.done(-err);
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  Traced t("chmod");
  FuseVolume& v = vol();
  Changing changing(v);
  std::variant<std::string, int> p = callback_path(v, path, fi);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  if (v.readonly()) return t.done(-EROFS);
  const std::uint32_t bits = mode & 07777;
  // Programs that unpack files set the mode they were just created with: nothing to change.
  if (std::optional<Attr> now = v.fs().attrs.get(std::get<0>(p));
      now && now->kind != Kind::symlink && (now->mode & 07777) == bits) {
    return t.done(0);
  }
  v.fs().attrs.forget_path(std::get<0>(p));
  const int err =
      v.call_errno([p = std::get<0>(p), bits](FsCtx& c) { return set_mode(c, p, bits); });
  return t.done(-err);
}

int op_chown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }

int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  Traced t("utimens");
  FuseVolume& v = vol();
  Changing changing(v);
  timespec now_both[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  const timespec* times = tv == nullptr ? now_both : tv;
  std::optional<SetTime> atime = set_time(times[0]);
  std::optional<SetTime> mtime = set_time(times[1]);
  if (!atime && !mtime) return t.done(0);
  std::variant<std::string, int> p = callback_path(v, path, fi);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  v.fs().attrs.forget_path(std::get<0>(p));
  const int err = v.call_errno(
      [p = std::get<0>(p), atime, mtime](FsCtx& c) { return set_times(c, p, atime, mtime); });
  return t.done(-err);
}

int op_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  Traced t("read");
  FuseVolume& v = vol();
  if (size == 0 || offset < 0) return t.done(0);
  std::shared_ptr<OpenFile> file;
  std::variant<std::string, int> p = callback_path(v, path, fi, &file);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  const std::uint64_t at = static_cast<std::uint64_t>(offset);
  std::uint64_t fetch = size;
  auto* out = reinterpret_cast<std::uint8_t*>(buf);
  if (file) {
    std::lock_guard lk(file->cache_mutex);
    if (std::optional<std::size_t> hit = read_from_cache(file->cache, at, size, out, fetch)) {
      return t.done(static_cast<int>(*hit));
    }
  }
  const std::uint64_t want = std::max<std::uint64_t>(size, fetch);
  FsResult<std::vector<std::uint8_t>> got = v.call<std::vector<std::uint8_t>>(
      [p = std::get<0>(p), at, want](FsCtx& c) { return read_range(c, p, at, want); });
  if (got.index() == 1) return t.done(-std::get<1>(got));
  std::vector<std::uint8_t>& data = std::get<0>(got);
  const std::size_t copied = std::min(size, data.size());
  std::memcpy(out, data.data(), copied);
  if (file) {
    const bool ends_file = data.size() < want;
    std::lock_guard lk(file->cache_mutex);
    keep_in_cache(file->cache, at, std::move(data), copied, FsClock::now(), ends_file);
  }
  return t.done(static_cast<int>(copied));
}

int op_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  Traced t("write");
  FuseVolume& v = vol();
  Changing changing(v);
  if (v.readonly()) return t.done(-EROFS);
  std::shared_ptr<OpenFile> file;
  std::variant<std::string, int> p = callback_path(v, path, fi, &file);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  bool append = (fi != nullptr && (fi->flags & O_APPEND) != 0);
  if (file) {
    append = append || file->append;
    std::lock_guard lk(file->cache_mutex);
    file->cache = ReadCache{};
  }
  v.fs().attrs.forget_path(std::get<0>(p));
  FsData data = std::make_shared<const std::vector<std::uint8_t>>(
      reinterpret_cast<const std::uint8_t*>(buf),
      reinterpret_cast<const std::uint8_t*>(buf) + size);
  const std::int64_t at = static_cast<std::int64_t>(offset);
  FsResult<std::uint64_t> got =
      v.call<std::uint64_t>([p = std::get<0>(p), at, data, append](FsCtx& c) {
        return write_range(c, p, at, data, append, false);
      });
  if (got.index() == 1) return t.done(-std::get<1>(got));
  return t.done(static_cast<int>(std::get<0>(got)));
}

int op_flush(const char*, fuse_file_info*) { return 0; }
int op_fsyncdir(const char*, int, fuse_file_info*) { return 0; }

int op_fsync(const char* path, int, fuse_file_info* fi) {
  Traced t("fsync");
  FuseVolume& v = vol();
  std::shared_ptr<OpenFile> file;
  std::variant<std::string, int> p = callback_path(v, path, fi, &file);
  if (p.index() == 1) return t.done(-std::get<1>(p));
  if ((file && file->is_dir) || std::get<0>(p).empty()) return t.done(0);
  const int err = v.call_errno([p = std::get<0>(p)](FsCtx& c) { return flush_file(c, p); });
  return t.done(-err);
}

int op_statfs(const char*, struct statvfs* st) {
  Traced t("statfs");
  FuseVolume& v = vol();
  std::optional<StatFs> space = v.cached_space();
  if (!space) {
    FsResult<StatFs> got = v.call<StatFs>([](FsCtx& c) { return free_space(c); });
    if (got.index() == 1) return t.done(-std::get<1>(got));
    space = std::get<0>(got);
    v.keep_space(*space);
  }
  const std::uint32_t unit = space->frsize != 0  ? space->frsize
                             : space->bsize != 0 ? space->bsize
                                                 : 4096;
  *st = {};
  st->f_bsize = unit;
  st->f_frsize = unit;
  st->f_blocks = space->blocks;
  st->f_bfree = space->bavail;
  st->f_bavail = space->bavail;
  st->f_files = space->files;
  st->f_ffree = space->ffree;
  st->f_favail = space->ffree;
  st->f_namemax = 255;
  return t.done(0);
}

fuse_operations make_operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.destroy = op_destroy;
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.symlink = op_symlink;
  ops.open = op_open;
  ops.create = op_create;
  ops.opendir = op_opendir;
  ops.mkdir = op_mkdir;
  ops.release = op_release;
  ops.releasedir = op_releasedir;
  ops.readdir = op_readdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.truncate = op_truncate;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.utimens = op_utimens;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.fsync = op_fsync;
  ops.fsyncdir = op_fsyncdir;
  ops.statfs = op_statfs;
  return ops;
}

const fuse_operations kOperations = make_operations();

// "," and "\" of a mount option's value.
std::string option_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// ---- starting and stopping ----------------------------------------------------------------------

// The kernel reads ahead of a sequential reader by this much, sent as requests of up to a chunk
// each and so several at once; its own default of 128 KiB asks for one small piece at a time.
constexpr const char* kReadAheadKb = "4096";

// Best effort: the knob of the mount's device is the superuser's to turn.
void raise_read_ahead(const std::string& mountpoint) {
  struct statx sx {};
  // Without a sync the kernel answers from what it holds: no request reaches the workers.
  if (::statx(AT_FDCWD, mountpoint.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) return;
  const std::string knob =
      fmt::format("/sys/class/bdi/{}:{}/read_ahead_kb", sx.stx_dev_major, sx.stx_dev_minor);
  const int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    client_log()->debug("目录映射：{} 的预读调不了（{}）", mountpoint, std::strerror(errno));
    return;
  }
  const std::size_t n = std::strlen(kReadAheadKb);
  if (::write(fd, kReadAheadKb, n) != static_cast<ssize_t>(n)) {
    client_log()->debug("目录映射：{} 的预读调不了（{}）", mountpoint, std::strerror(errno));
  }
  ::close(fd);
}

Result<void> FuseVolume::start() {
  std::string opts = "subtype=tolva,fsname=" + option_value(name());
  if (readonly_) opts += ",ro";
  if (shared_) opts += ",allow_other,default_permissions";
  std::vector<std::string> argv_text = {"tolva", "-o", opts};
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse* f = fuse_new(&args, &kOperations, sizeof(kOperations), this);
  if (f == nullptr) return Error::io(IoKind::other, "FUSE 不接受挂载选项 " + opts);
  errno = 0;
  if (fuse_mount(f, mountpoint_.c_str()) != 0) {
    const int err = errno != 0 ? errno : EIO;
    fuse_destroy(f);
    return os_failure(err, "FUSE");
  }
  fuse_session* se = fuse_get_session(f);
  const int fd = fuse_session_fd(se);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    const int err = errno;
    fuse_unmount(f);
    fuse_destroy(f);
    return os_failure(err, "eventfd");
  }
  fuse_ = f;
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker(); });
  raise_read_ahead(mountpoint_);
  return {};
}

// Reads the kernel's requests until the release signals or the connection ends. Each worker
// waits on its own epoll set holding the device exclusively: a request wakes one idle worker,
// not all of them (with poll, eight wake-ups and seven empty reads for every request).
void FuseVolume::worker() {
  ::pthread_setname_np(::pthread_self(), "tolva-fuse");
  fuse_session* se = fuse_get_session(fuse_);
  const int fd = fuse_session_fd(se);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep >= 0) {
    epoll_event device{};
    device.events = EPOLLIN | EPOLLEXCLUSIVE;
    device.data.fd = fd;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = stop_fd_;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &device) != 0 ||
        ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd_, &stop) != 0) {
      ::close(ep);
      ep = -1;
    }
  }
  if (ep < 0) client_log()->debug("目录映射：epoll 用不了（{}），改用 poll", std::strerror(errno));
  // 1: a request may be there; 0: stop; -1: ask again.
  auto wait_ready = [&]() -> int {
    if (ep >= 0) {
      epoll_event ready[2];
      const int n = ::epoll_wait(ep, ready, 2, -1);
      if (n < 0) return errno == EINTR ? -1 : 0;
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == stop_fd_) return 0;
      }
      return n > 0 ? 1 : -1;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return errno == EINTR ? -1 : 0;
    return fds[1].revents != 0 ? 0 : 1;
  };
  fuse_buf buf{};
  while (!fuse_session_exited(se)) {
    const int ready = wait_ready();
    if (ready == 0) break;
    if (ready < 0) continue;
    const int res = fuse_session_receive_buf(se, &buf);
    if (res == -EAGAIN || res == -EINTR) continue;
    if (res <= 0) break;
    fuse_session_process_buf(se, &buf);
  }
  if (ep >= 0) ::close(ep);
  std::free(buf.mem);
}

void FuseVolume::stop_workers() {
  fuse_session_exit(fuse_get_session(fuse_));
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  for (std::thread& w : workers_) w.join();
  workers_.clear();
}

void FuseVolume::release() {
  std::lock_guard lk(release_mutex_);
  if (fuse_ == nullptr) return;
  client_log()->info("目录映射：卸载 {}", mountpoint_);
  fs_->release();
  {
    std::lock_guard glk(gate_->m);
    gate_->dead = true;
    for (std::condition_variable* waiter : gate_->waiting) waiter->notify_all();
  }
  stop_workers();
  // Closing the device ends every request still queued (ENOTCONN), then the folder is detached.
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  ::close(stop_fd_);
  stop_fd_ = -1;
  if (created_dir_) ::rmdir(created_dir_->c_str());
}

// ---- the folder ---------------------------------------------------------------------------------

bool drive_form(std::string_view mp) {
  if (mp.empty()) return true;
  while (!mp.empty() && (mp.back() == '/' || mp.back() == '\\')) mp.remove_suffix(1);
  if (mp.size() != 2 || mp[1] != ':') return false;
  const char c = mp[0];
  return c == '*' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string full_of(const std::string& path) {
  return fmt::format("{} 里有东西，挂不上（要一个不存在的或空的文件夹，或者盘符 Z:）", path);
}

// The folder ready to be mounted on: created (its path returned) or empty.
Result<std::optional<std::string>> prepare_folder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOTCONN) {
    client_log()->warn("目录映射：{} 是上次留下的挂载点（卷已经没了），去掉重建", path);
    if (::umount2(path.c_str(), MNT_DETACH) != 0) return os_failure(errno, path);
  }
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return os_failure(err, path);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return os_failure(ec.value(), path);
    return std::optional<std::string>(path);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::os(
        EEXIST,
        fmt::format("{} 已经有了、不是空文件夹（要一个不存在的或空的文件夹，或者盘符 Z:）", path));
  }
  // A live mount left there answers: refused like a folder with something in it.
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) == 0 && sfs.f_type == kFuseMagic) {
    return Error::os(EEXIST, full_of(path));
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_failure(errno, path);
  bool something = false;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    something = true;
    break;
  }
  if (errno != 0) something = true;
  ::closedir(dir);
  if (something) return Error::os(EEXIST, full_of(path));
  return std::optional<std::string>();
}

bool on_path(const std::string& path_var, const char* program) {
  std::string_view rest = path_var;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string full = dir + "/" + program;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

FuseCheckEnv fuse_check_env() {
  FuseCheckEnv env;
  const char* path = std::getenv("PATH");
  env.path_var = path != nullptr ? path : "/usr/bin:/bin";
  env.root = ::geteuid() == 0;
  return env;
}

Result<std::string> fuse_check(const FuseCheckEnv& env) {
  const int fd = ::open(env.device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENODEV || err == ENXIO)
      return Error::io(IoKind::not_found, kNoFuseText);
    // There but not ours to open: the cause tells which.
    return os_failure(err, env.device).context(kNoFuseText);
  }
  ::close(fd);
  if (!env.root && !on_path(env.path_var, "fusermount3")) {
    return Error::io(IoKind::not_found, kNoFuseText);
  }
  return std::string(fuse_pkgversion());
}

Result<std::shared_ptr<Mount>> mount_volume(VolumeRequest request) {
  if (drive_form(request.mountpoint)) {
    return Error::io(
        IoKind::invalid_input,
        fmt::format("{} 是盘符：这里要挂到一个文件夹（不存在的或空的）", request.mountpoint));
  }
  Result<std::optional<std::string>> created = prepare_folder(request.mountpoint);
  if (!created) return created.error();
  const std::string mp = request.mountpoint;
  auto volume = std::make_shared<FuseVolume>(std::move(request), *created);
  if (Result<void> started = volume->start(); !started) {
    if (*created) ::rmdir((*created)->c_str());
    return Error::io(IoKind::other, fmt::format("挂到 {} 失败：{}", mp, started.error().text()));
  }
  client_log()->info("目录映射：{} 挂到 {}（FUSE）{}", volume->name(), mp,
                     volume->readonly() ? "（只读）" : "");
  return std::shared_ptr<Mount>(std::move(volume));
}

}  // namespace vq::fs
