// Metadata, name text and removal shared by file transfers and listings.
#include "tolva/files/files_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <nettle/sha2.h>

#include "vq-net/msg.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;

// Turns raw POSIX calls on paths and descriptors into results that transfers and listings can use.
// Failed system calls pass errno through os_error, and both metadata readers fill FileMeta through
// meta_of, so path and descriptor lookups classify an entry alike. File names are bytes that need
// not be UTF-8, so text bound for records or messages goes through lossy_text or escaped_text.
// LinkNotes is the one class here that gathers state over many calls.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

vq::Error os_error(int err) {
  return vq::msg::io_error(boost::system::error_code(err, boost::system::system_category()));
}

namespace {

// Sockets, FIFOs and devices match no branch and keep the default FileKind::other.
FileMeta meta_of(const struct stat& st) {
  FileMeta meta;
  if (S_ISREG(st.st_mode)) {
    meta.kind = FileKind::file;
  } else if (S_ISDIR(st.st_mode)) {
    meta.kind = FileKind::dir;
  } else if (S_ISLNK(st.st_mode)) {
    meta.kind = FileKind::link;
  }
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // Setuid, setgid and sticky bits are dropped: 04755 becomes 0755.
  meta.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
  return meta;
}

}  // namespace

vq::Result<FileMeta> file_meta(const fs::path& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return os_error(errno);
  return meta_of(st);
}

vq::Result<FileMeta> file_meta_at(int dir, const std::string& name, bool follow) {
  struct stat st {};
  // Without AT_EMPTY_PATH an empty name would fail with ENOENT instead of describing `dir` itself.
  const int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::fstatat(dir, name.c_str(), &st, flags) != 0) return os_error(errno);
  return meta_of(st);
}

vq::Result<std::string> link_target_at(int dir, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return os_error(errno);
    // A full buffer may have cut the target: read again with more room.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return lossy_text(buf);
    }
    // A 300-byte target fills the first 256 bytes exactly, so the buffer grows to 512 and the next
    // read, returning 300, is known to be whole.
    buf.resize(buf.size() * 2);
  }
}

UniqueFd reopen_fd(int fd, int flags) {
  // Opening the /proc entry yields a new open file description with its own access mode, so even
  // an O_PATH or write-only descriptor can lead to a readable one. It needs /proc mounted.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  return UniqueFd(::open(self.c_str(), flags | O_CLOEXEC));
}

vq::Result<std::string> sha256_prefix(int fd, std::uint64_t length) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  // At most 1 MiB is held at a time. A length of 0 skips the loop and gives the digest of empty
  // input.
  std::vector<std::uint8_t> buf(std::min<std::uint64_t>(length, 1 << 20));
  for (std::uint64_t done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    // pread leaves the descriptor's file position untouched.
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return vq::Error::msg(fmt::format("只有 {} / {} 字节", done, length));
    sha256_update(&ctx, static_cast<std::size_t>(n), buf.data());
    done += static_cast<std::uint64_t>(n);
  }
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string out;
  out.reserve(2 * sizeof digest);
  for (const std::uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

namespace {

// `text` cut to at most `max` bytes without splitting a character, "…" marking a cut.
std::string cut_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // `end` indexes the first byte dropped. If that is a continuation byte, the loop backs up to its
  // lead byte: "aé" cut to 2 gives "a…". The mark's own three bytes come on top of `max`.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

}  // namespace

void LinkNotes::add(std::string_view rel, std::string_view target) {
  // Once one link has been counted instead of kept, no later one is kept, so the lines are always
  // the first links in order.
  if (more_ == 0 && lines_.size() < kMaxLines) {
    std::string line =
        fmt::format("{} → {}", cut_text(rel, kShownPart), cut_text(target, kShownPart));
    if (bytes_ + line.size() <= kMaxBytes) {
      bytes_ += line.size();
      lines_.push_back(std::move(line));
      return;
    }
  }
  ++more_;
}

std::int64_t mtime_secs(const FileMeta& meta) { return meta.mtime_sec < 0 ? 0 : meta.mtime_sec; }

std::string lossy_text(std::string_view bytes) { return vq::lossy_utf8(bytes); }

std::string escaped_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (vq::decode_utf8(bytes, i, cp, len)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i]));
      // Only one byte is skipped, so decoding resumes at the very next one and a valid character
      // after a bad byte survives.
      ++i;
    }
  }
  return out;
}

vq::Result<void> remove_path(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, so a link to a directory is unlinked and the tree it points to
  // stays.
  fs::file_status st = fs::symlink_status(path, ec);
  if (!ec) {
    if (fs::is_directory(st)) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
  }
  if (ec) return os_error(ec.value()).context(path_text(path));
  return {};
}

}  // namespace tolva
