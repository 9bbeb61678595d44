// The requesting side of a mounted remote directory: the request engine that carries every
// request to the peer and repeats it across short losses of the connection, the per-mount
// attribute cache and link map, the attribute lookups and the file-system operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-asio/async_mutex.hpp"
#include "vq-asio/oneshot.hpp"
#include "vq-fs/records.hpp"
#include "vq-fs/server.hpp"
#include "vq-fs/stream.hpp"
#include "vq-net/error.hpp"

namespace vq::fs {

using FsClock = std::chrono::steady_clock;

struct MountOpts {
  std::string name;
  std::chrono::nanoseconds max_wait = std::chrono::seconds(30);
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(20);
};

// "{} (os error {})" with the kind of the number: the form io_error_errno reads back.
Error errno_error(std::int32_t errno_value);

// ---- caches and paths ------------------------------------------------------------------------

class AttrCache {
 public:
  static constexpr std::size_t kMaxEntries = 200000;
  std::optional<Attr> get(const std::string& path, FsClock::time_point now = FsClock::now());
  void put(const std::string& path, const Attr& attr, FsClock::time_point now = FsClock::now());
  void forget_path(const std::string& path);
  // The path, everything below it and its parent.
  void forget_tree(const std::string& path);
  std::size_t size() const;

 private:
  struct Entry {
    Attr attr;
    FsClock::time_point stored;
  };
  mutable std::mutex mutex_;
  // Ordered: the entries at and below a path are one range, removed without a scan.
  std::map<std::string, Entry> entries_;
};

class LinkMap {
 public:
  // none: not known; a none target inside: a dead link.
  std::optional<std::optional<std::string>> lookup(const std::string& path) const;
  void store(const std::string& path, std::optional<std::string> target);
  void forget_tree(const std::string& path);
  // The path with every known link substituted, or 2 (a dead link) or 40 (too many).
  std::variant<std::string, std::int32_t> resolve(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> links_;
};

std::string parent_dir(std::string_view path);
// A link's target as a path of the mount, none when absolute, holding NUL or leaving the mount.
std::optional<std::string> join_relative(std::string_view dir, std::string_view target);
bool valid_entry_name(std::string_view name);

struct ChangeOrderState;

// Changes of one path reach the peer in the order they were asked for: a write waits for the
// earlier writes to an overlapping range of its path, a truncation or a change of the namespace
// for everything earlier on its paths, until each of their attempts (abandoned ones included)
// has ended. A resend thus never passes a later change. Any thread.
class ChangeOrder {
 public:
  struct Claim {
    std::string path;
    std::uint64_t begin = 0;
    std::uint64_t end = UINT64_MAX;  // past the last byte
  };
  struct Entry {
    std::vector<Claim> claims;
    aio::ShutdownWatch done;  // set when the change and all its attempts have ended
  };
  // Held by the call and by each of its attempts; the last one gone ends the change.
  class Ticket {
   public:
    Ticket(std::shared_ptr<ChangeOrderState> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    std::shared_ptr<ChangeOrderState> state_;
    std::shared_ptr<Entry> entry_;
  };

  ChangeOrder();
  // What the request changes: none for a request that changes no file's data or name.
  static std::vector<Claim> claims_of(const FsReq& request, const FsData& payload);
  // Enters the change; `before` receives the earlier ones it waits for.
  std::shared_ptr<Ticket> enter(std::vector<Claim> claims,
                                std::vector<std::shared_ptr<Entry>>& before);
  std::size_t pending() const;

 private:
  std::shared_ptr<ChangeOrderState> state_;
};

// ---- the mount's context and the engine --------------------------------------------------------

struct FsCtx {
  MountOpts opts;
  FsTransport transport;
  bool readonly = false;
  AttrCache attrs;
  LinkMap links;
  aio::AsyncSemaphore transfer_permits{4};
  ChangeOrder changes;
  std::atomic<bool> reconnecting{false};
  std::atomic<bool> closing{false};
  aio::ShutdownWatch shutdown;

  void forget_tree(const std::string& path) {
    attrs.forget_tree(path);
    links.forget_tree(path);
  }
  // Pending calls end with 5 at once, later ones before sending anything.
  void release() {
    closing = true;
    shutdown.set();
  }
};

template <class T>
struct Called {
  std::variant<T, std::int32_t> value;
  bool retried = false;
  bool ok() const { return value.index() == 0; }
  std::int32_t err() const { return ok() ? 0 : std::get<1>(value); }
};

struct Unit {};

inline constexpr std::uint64_t kPermitAbove = 65535;
inline constexpr std::size_t kChunk = 1048576;
inline constexpr std::size_t kChunksPerBatch = 8;

// The size that decides the permit and the attempt's time limit.
std::uint64_t request_size(const FsReq& request, const FsData& payload);
// attempt_timeout + size / 16384 s.
std::chrono::nanoseconds attempt_limit(const MountOpts& opts, std::uint64_t size);
// "{} 秒没回" with the limit's seconds in shortest form.
std::string timeout_text(std::chrono::nanoseconds limit);
// 50 ms doubling up to 1 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff);

boost::asio::awaitable<Called<FsCallReply>> fs_request_engine(FsCtx& ctx, FsReq request,
                                                              FsData payload);
boost::asio::awaitable<Called<Unit>> call_ok(FsCtx& ctx, FsReq request);
boost::asio::awaitable<Called<Attr>> call_attr(FsCtx& ctx, FsReq request);

struct ChunkSpan {
  std::uint64_t offset = 0;  // from the start of the operation's range
  std::size_t len = 0;
};
// At most 8 consecutive chunks of at most 1 MiB from `planned` up to `total`.
std::vector<ChunkSpan> plan_batch(std::uint64_t planned, std::uint64_t total);
boost::asio::awaitable<std::vector<Called<FsCallReply>>> run_read_chunks(
    FsCtx& ctx, const std::string& path, std::uint64_t base, const std::vector<ChunkSpan>& chunks);
boost::asio::awaitable<std::vector<Called<FsCallReply>>> run_write_chunks(
    FsCtx& ctx, const std::string& path, std::uint64_t base, const FsData& data,
    const std::vector<ChunkSpan>& chunks);

// ---- lookups ---------------------------------------------------------------------------------

boost::asio::awaitable<std::variant<Attr, std::int32_t>> stat_path(FsCtx& ctx, std::string path);
boost::asio::awaitable<std::variant<Attr, std::int32_t>> getattr(FsCtx& ctx, std::string path);
struct Followed {
  std::string path;
  Attr attr;
};
boost::asio::awaitable<std::variant<Followed, std::int32_t>> stat_follow(FsCtx& ctx,
                                                                         std::string path);
// 0 when the path may be deleted.
boost::asio::awaitable<std::int32_t> check_delete(FsCtx& ctx, std::string path, bool is_dir);

// ---- operations ------------------------------------------------------------------------------

struct OpenArgs {
  std::uint32_t disposition = 1;  // 2: FILE_CREATE
  std::uint32_t mode = 0644;
  bool non_dir = false;
  bool truncate = false;
  bool delete_on_close = false;
  bool dir = false;
  bool write = false;
  bool read = true;
  bool may_create = false;
  // The name was looked up a moment ago and nothing was there (the kernel asks to create only
  // then): the lookup of the first step is not repeated.
  bool known_missing = false;
};
struct Opened {
  std::string path;
  Attr attr;
  bool existed = false;
};
template <class T>
using FsResult = std::variant<T, std::int32_t>;

boost::asio::awaitable<FsResult<Opened>> open_or_create(FsCtx& ctx, std::string path,
                                                        OpenArgs args);
boost::asio::awaitable<std::int32_t> delete_on_cleanup(FsCtx& ctx, std::string path, bool is_dir);
boost::asio::awaitable<FsResult<std::vector<std::uint8_t>>> read_range(FsCtx& ctx, std::string path,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t length);
boost::asio::awaitable<FsResult<std::uint64_t>> write_range(FsCtx& ctx, std::string path,
                                                            std::int64_t offset, FsData data,
                                                            bool write_to_eof, bool paging_io);
boost::asio::awaitable<std::int32_t> flush_file(FsCtx& ctx, std::string path);
boost::asio::awaitable<FsResult<Followed>> file_info(FsCtx& ctx, std::string path);
// `follow_links`: a link's entry carries the attributes of what it leads to, when it can be
// followed; otherwise its own.
boost::asio::awaitable<FsResult<std::vector<DirEntry>>> list_directory(FsCtx& ctx, std::string path,
                                                                       bool follow_links = true);
boost::asio::awaitable<std::int32_t> set_attributes(FsCtx& ctx, std::string path,
                                                    std::uint32_t win_attributes);
boost::asio::awaitable<std::int32_t> set_times(FsCtx& ctx, std::string path,
                                               std::optional<SetTime> atime,
                                               std::optional<SetTime> mtime);
boost::asio::awaitable<std::int32_t> may_delete(FsCtx& ctx, std::string path, bool is_dir);
boost::asio::awaitable<std::int32_t> rename_path(FsCtx& ctx, std::string path, std::string to,
                                                 bool replace);
boost::asio::awaitable<std::int32_t> set_size(FsCtx& ctx, std::string path, std::uint64_t size,
                                              bool allocation);
boost::asio::awaitable<FsResult<StatFs>> free_space(FsCtx& ctx);
// The permission bits of the object, as they are given.
boost::asio::awaitable<std::int32_t> set_mode(FsCtx& ctx, std::string path, std::uint32_t mode);
// A new link at `path` leading to `target` (the request's payload); a resend that finds a link
// there succeeded.
boost::asio::awaitable<FsResult<Attr>> make_symlink(FsCtx& ctx, std::string path,
                                                    std::string target);
// The target of the link at `path`, as the peer holds it.
boost::asio::awaitable<FsResult<std::vector<std::uint8_t>>> read_link(FsCtx& ctx, std::string path);

}  // namespace vq::fs
