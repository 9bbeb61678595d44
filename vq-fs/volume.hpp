// A peer's directory mounted as a local folder: the narrow interface between the mount table and
// the kernel binding (FUSE 3 on Linux), plus the pure rules of the binding that tests read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "vq-fs/client.hpp"
#include "vq-net/error.hpp"

namespace vq::fs {

// The text that tells the user to install FUSE 3.
inline constexpr const char* kNoFuseText =
    "这台电脑没装 FUSE 3（挂目录用的驱动），挂不了别人的目录：sudo apt-get install fuse3，"
    "装完不用重启 tolva";

struct FuseCheckEnv {
  std::string device = "/dev/fuse";
  std::string path_var;  // $PATH, searched for fusermount3
  bool root = false;
};
// The environment of this process.
FuseCheckEnv fuse_check_env();
// Blocking. `/dev/fuse` opens read-write and, unless root, fusermount3 is on PATH; the answer is
// the library's version.
Result<std::string> fuse_check(const FuseCheckEnv& env);

struct VolumeOwner {
  unsigned uid = 0;
  unsigned gid = 0;
};

struct VolumeRequest {
  std::string mountpoint;  // the table's key as text
  FsTransport transport;
  boost::asio::any_io_executor ex;  // where the callbacks start their operations
  MountOpts opts;
  bool readonly = false;
  // Open to every user, with the kernel checking the modes (the service role).
  bool shared = false;
  VolumeOwner owner;  // of every file shown
};

// One mounted volume. Released once (later calls do nothing); the last reference releases too.
class Mount {
 public:
  virtual ~Mount() = default;
  virtual const std::string& mountpoint() const = 0;
  virtual bool readonly() const = 0;
  // The mount made its folder, and removes it when released.
  virtual bool made_folder() const = 0;
  // Blocking: stops the engine's pending requests, unmounts, removes a folder it made.
  virtual void release() = 0;
};

// Blocking; run on the blocking pool. A folder only: a drive form is refused.
Result<std::shared_ptr<Mount>> mount_volume(VolumeRequest request);

// ---- rules of the binding -------------------------------------------------------------------

// Whether a path (or a link's target) of the mount travels as it is: the records carry text, so
// a name that is not UTF-8 would arrive with its odd bytes replaced, as another name, and two
// such names as one file. The mount refuses such names with EILSEQ.
bool carries_name(std::string_view path);
// The create disposition of open flags: O_CREAT|O_EXCL 2, O_CREAT|O_TRUNC 5, O_CREAT 3,
// O_TRUNC 4, else 1.
std::uint32_t open_disposition(int flags);
// What `open` and `create` ask of open_or_create.
OpenArgs open_args(int flags, std::optional<mode_t> create_mode);
// The object's own kind and mode bits: a directory, a link, or else a regular file, owned by
// `owner`.
struct stat attr_stat(const Attr& attr, VolumeOwner owner);
// What the mount shows as the target of the link at `link` (a path of the mount) that leads to
// `target` on the peer, so that the kernel, following it, never leaves the mount: the target
// itself when it climbs no higher than the mount (".." only at its start); else the same place
// spelt from the link's folder; none when it leads out (absolute, or above the mount).
std::optional<std::string> shown_link_target(std::string_view link, std::string_view target);
// The text the mount answers for the link at `link`: what shown_link_target shows; a link that
// leads out shows its own target to a program that reads it (`reading`: readlink, as ls -l and
// tar do), and nothing to a path walk, which would follow it out. None also for a target that no
// link here can hold (empty, or with a NUL).
std::optional<std::string> link_text_shown(std::string_view link, std::string_view target,
                                           bool reading);

// The per-handle read cache with read-ahead.
struct ReadChunk {
  std::vector<std::uint8_t> data;
  std::uint64_t start = 0;
  FsClock::time_point fetched;
  bool ends_file = false;  // the peer had no more: the file ended where the data does
};
struct ReadCache {
  std::vector<ReadChunk> chunks;
  std::uint64_t next_offset = 0;
  std::uint32_t seq_reads = 0;
};
// A hit copies into `out` and answers its length; a miss answers none and sets `fetch` to the
// length to ask for. A read that reaches past the end of a chunk that ends the file is a hit
// up to that end (the kernel asks for whole pages).
std::optional<std::size_t> read_from_cache(ReadCache& cache, std::uint64_t offset, std::size_t len,
                                           std::uint8_t* out, std::uint64_t& fetch,
                                           FsClock::time_point now = FsClock::now());
void keep_in_cache(ReadCache& cache, std::uint64_t offset, std::vector<std::uint8_t> data,
                   std::size_t copied, FsClock::time_point now = FsClock::now(),
                   bool ends_file = false);

}  // namespace vq::fs
