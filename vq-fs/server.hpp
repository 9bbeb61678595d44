// The file-system server: one request against one exported directory, answered by one reply
// with its payload or by an error number. Blocking: the serving loop runs it on the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vq-fs/records.hpp"
#include "vq-fs/sealed.hpp"

namespace vq::fs {

// A directory held open: the export's root, opened once by the gate. Every request walks from
// it; nothing opens the root again by its name. Closed with the last reference.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Blocking. The directory that the absolute `path` names now, walked from "/" one name at a time
// with O_PATH|O_DIRECTORY|O_NOFOLLOW: a link or a non-directory anywhere on the way fails with
// ELOOP or ENOTDIR, so no link swapped in at any moment leads elsewhere. Else the errno.
std::variant<std::shared_ptr<const DirFd>, int> open_dir_nofollow(std::string_view path);

// The directory one file-system stream may reach.
struct ExportRoot {
  std::string root;  // absolute local path, for messages
  bool readonly = false;
  std::shared_ptr<const DirFd> dir;  // the root itself; none: every request fails with EIO
  // Set for a root kept from an earlier request's check: the serving loop first makes sure that
  // `root` still names `dir`; when it does not, it sets the flag and answers ENOENT.
  std::shared_ptr<std::atomic<bool>> stale;
  // No request reaches this directory or anything below it, and none moves a directory above
  // it (error 13); none: nothing is sealed.
  std::shared_ptr<const SealedDir> sealed = nullptr;
};
// Blocking. Whether the path `root` names the directory held in `dir` now.
bool root_still_named(const ExportRoot& root);
// Blocking. The export at `path` (absolute, no link on the way), or the errno.
std::variant<ExportRoot, int> open_export_root(std::string path, bool readonly);

// A payload read from or written to a stream; shared, never copied.
using FsData = std::shared_ptr<const std::vector<std::uint8_t>>;
FsData empty_data();

struct FsAnswer {
  FsResp reply;
  FsData data;
};
// A reply with its payload, or an error number sent as "err".
using FsOutcome = std::variant<FsAnswer, std::int32_t>;

// Longest path and name a request may give.
inline constexpr std::size_t kFsPathMax = 4096;
inline constexpr std::size_t kFsNameMax = 255;

// The names of a request path, in order (none: the root), or 13 (empty name, "." or "..", with
// a warning), 22 (a NUL byte) or 36 (too long).
std::variant<std::vector<std::string>, std::int32_t> check_fs_path(std::string_view path);

// Accepts one name, or gives the number check_fs_path gives for it. A name is refused only when
// it is unsafe or impossible here (empty, "." or "..", "/" or NUL inside, over 255 bytes), for
// lookups and new names alike.
std::optional<std::int32_t> check_name(std::string_view name, bool creating);

// The requests that change something, refused with 30 on a read-only export.
bool changes_something(const FsReq& request);

// Largest file range one "read" or "write" moves.
inline constexpr std::size_t kFsChunkMax = 1048576;

// The entries of a directory whose names sort bytewise after `after` (all without it), sorted by
// name, or an error number. No entry is opened; one that vanished since it was read is left out.
std::variant<std::vector<DirEntry>, std::int32_t> list_export_dir(
    const ExportRoot& root, std::string_view path, const std::optional<std::string>& after);

// The fingerprint of the object at `path` as it is now, 0 when it cannot be resolved or read.
std::uint64_t export_path_fingerprint(const ExportRoot& root, std::string_view path);

// Runs one request other than "changes" (an internal error here) against the export.
FsOutcome fs_server_handle(const ExportRoot& root, const FsReq& request, const FsData& payload);

}  // namespace vq::fs
