// What file transfers and listings share: blocking calls on a pool, file metadata as the
// transfer records carry it, names as text, and removing a path.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/core/blocking.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-net/error.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// The streams a transfer runs on: a peer's QUIC stream in the daemon, the daemon's relayed
// control stream in the command-line client. The routines are built for exactly these two.
template <class S>
concept TransferStream = std::same_as<S, vq::net::Stream> || std::same_as<S, CtlStream>;

enum class FileKind : std::uint8_t { file, dir, link, other };

// An entry's own metadata (a link is not followed unless asked).
struct FileMeta {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;  // may lie before 1970
  std::uint32_t mode = 0644;   // permission bits
};

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// An errno value as an error: "No such file or directory (os error 2)".
vq::Error os_error(int err);

// Blocking. lstat (follow false) or stat (follow true).
vq::Result<FileMeta> file_meta(const std::filesystem::path& path, bool follow);
// Blocking. The same for the entry `name` of the directory open at `dir`; an empty name: what
// `dir` itself is (an O_PATH descriptor of a link describes the link).
vq::Result<FileMeta> file_meta_at(int dir, const std::string& name, bool follow);
// Blocking. The stored target of the link `name` in the directory open at `dir` as text; an
// empty name: the link that `dir` is (opened with O_PATH|O_NOFOLLOW).
vq::Result<std::string> link_target_at(int dir, const std::string& name);
// Blocking. The file behind a descriptor (O_PATH too) opened anew with `flags`: the same file,
// whatever its name leads to now.
UniqueFd reopen_fd(int fd, int flags);

// Whole seconds since 1970-01-01 UTC, truncated; 0 before 1970.
std::int64_t mtime_secs(const FileMeta& meta);

// Bytes of a file name as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& p) { return lossy_text(p.native()); }
// Bytes of a file name as UTF-8 text for a message, each byte outside a valid sequence shown as
// "\xff", so that two names that differ only there stay apart.
std::string escaped_text(std::string_view bytes);

// Blocking. The SHA-256 of the first `length` bytes of the file open for reading at `fd`, in
// lower-case hex; fails when the file holds fewer.
vq::Result<std::string> sha256_prefix(int fd, std::uint64_t length);

// The links a transfer names in its totals, "rel → target": links are never created, and a
// peer's tree may hold any number of them, so only the first ones are kept, each cut short,
// and the rest counted.
class LinkNotes {
 public:
  static constexpr std::size_t kMaxLines = 100;
  static constexpr std::size_t kMaxBytes = 65536;
  // Each of rel and target is cut to this many bytes, at a character boundary, with "…".
  static constexpr std::size_t kShownPart = 300;

  void add(std::string_view rel, std::string_view target);
  const std::vector<std::string>& lines() const { return lines_; }
  // Links beyond the lines kept.
  std::uint64_t more() const { return more_; }
  std::uint64_t count() const { return lines_.size() + more_; }

 private:
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t more_ = 0;
};

// Blocking. Deletes a plain file or a symbolic link as a file, a directory with its whole
// tree; the failure names the path.
vq::Result<void> remove_path(const std::filesystem::path& path);

}  // namespace tolva
