// Receiving files: targets, path checks, temporary and part files, resume and the final rename.
#include "tolva/files/files_recv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/files/files_io.hpp"
#include "tolva/files/files_send.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"

namespace tolva {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vq::Result;
using vq::msg::FileMsg;
using vq::msg::PeerPath;
namespace fm = vq::msg::file_msg;

namespace {

// `rel` of a record below the top item; only the top item has an empty one.
Result<fs::path> below_top(std::string_view rel) {
  return vq::msg::safe_relative_path(rel, rel.empty() ? PeerPath::root_name : PeerPath::rel);
}

Result<void> write_full(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A part file to continue: its length, and the file opened for appending or why it could not be.
struct PartFile {
  std::uint64_t length = 0;
  Result<UniqueFd> fd;
};

// The part file when it can be continued: a regular file of this user's with no other name, no
// longer than the file. Links are never followed, so that a name planted in a shared directory
// cannot make a download append to somebody else's file; what cannot be continued starts afresh.
std::optional<PartFile> open_part(const fs::path& part, std::uint64_t size) {
  auto ours = [size](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           static_cast<std::uint64_t>(st.st_size) <= size;
  };
  struct stat named {};
  if (::lstat(part.c_str(), &named) != 0 || !ours(named)) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(named.st_size);
  int fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PartFile{length, os_error(errno)};
  UniqueFd owned(fd);
  // The name may have been swapped since it was looked at.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !ours(opened) || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev) {
    return std::nullopt;
  }
  return PartFile{static_cast<std::uint64_t>(opened.st_size), std::move(owned)};
}

// A new, empty file at `path` that nobody else holds: whatever had the name (an old temporary
// file, a part file that cannot be continued, a planted link) is removed first, and the file is
// created exclusively without following links.
Result<UniqueFd> create_fresh(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  // The service runs under umask 077; what it receives for a peer is readable like a user's.
  if (running_as_service()) (void)::fchmod(fd, 0644);
  return UniqueFd(fd);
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

fs::path temp_path(const fs::path& target, std::uint64_t size, std::int64_t mtime, bool resume) {
  const std::string name = target.filename().native();
  std::string hidden = resume ? fmt::format(".{}.tolva-part-{}-{}", name, size, mtime)
                              : fmt::format(".{}.tolva-tmp", name);
  return target.parent_path() / hidden;
}

Result<void> make_dirs(const fs::path& dir) {
  std::vector<fs::path> made;
  if (running_as_service()) {
    std::error_code missing;
    for (fs::path p = dir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      if (fs::symlink_status(p, missing).type() != fs::file_type::not_found) break;
      made.push_back(p);
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  // As with files: the service's umask 077 would keep a peer's directories from their user.
  for (const fs::path& p : made) (void)::chmod(p.c_str(), 0755);
  return {};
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

template <TransferStream S>
asio::awaitable<Result<void>> receive_one_file(S& stream, fs::path target, std::uint64_t size,
                                               std::int64_t mtime, bool resume,
                                               asio::any_io_executor blocking) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    Result<void> made = co_await run_blocking(blocking, [&parent] { return make_dirs(parent); });
    if (!made) co_return make_dir_error(made.error(), parent);
  }
  const fs::path p = temp_path(target, size, mtime, resume);

  std::uint64_t offset = 0;
  UniqueFd fd;
  if (resume) {
    std::optional<PartFile> part =
        co_await run_blocking(blocking, [&p, size] { return open_part(p, size); });
    if (part) offset = part->length;
    FileMsg reply(fm::Offset{offset});
    if (Result<void> w = co_await vq::msg::write_msg(stream, reply); !w) co_return w.error();
    if (offset > 0) {
      if (!part->fd) co_return part->fd.error().context(fmt::format("续写 {}", path_text(p)));
      fd = std::move(*part->fd);
      target_logger("tolva::files")
          ->info("续传 {}：已有 {} / {} 字节，接着收", path_text(target), offset, size);
    }
  }
  if (!fd) {
    Result<UniqueFd> opened = co_await run_blocking(blocking, [&p] { return create_fresh(p); });
    if (!opened) co_return opened.error().context(fmt::format("写 {}", path_text(p)));
    fd = std::move(*opened);
  }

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
  auto write_piece = [&](std::size_t n) -> asio::awaitable<Result<void>> {
    co_return co_await run_blocking(blocking, [&buf, &fd, n] {
      return write_full(fd.get(), std::span<const std::uint8_t>(buf.data(), n));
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
    if (n > 0) {
      Result<void> w;
      if (!ec && got + n < body) {
        std::tie(w, read_ahead) = co_await (write_piece(n) && read_piece(ahead, got + n));
      } else {
        w = co_await write_piece(n);
      }
      if (!w) co_return w.error();
      got += n;
      if (read_ahead) std::swap(buf, ahead);
    }
    if (!ec) continue;
    const bool ended = ec == asio::error::eof;
    // A sender that fails inside a body resets the stream, so that the bytes after the failure
    // (its error record) never reach the file: nothing of such a body is kept.
    if (ec == asio::error::connection_reset || (ended && !resume)) {
      fd.reset();
      co_await run_blocking(blocking, [&p] { (void)::unlink(p.c_str()); });
      co_return vq::Error::msg(fmt::format("{} 只收到 {} / {} 字节就断了", path_text(target),
                                           resume ? offset + got : got, size));
    }
    if (!resume) co_return vq::msg::io_error(ec);
    // The sender went away (a client stopped half-way, a lost connection): every byte in the
    // part file came from the file.
    co_await run_blocking(blocking, [&fd] { (void)::fdatasync(fd.get()); });
    std::string broken = fmt::format("{} 收到 {} / {} 字节时断了，再跑一次 cp 从这里接着传",
                                     path_text(target), offset + got, size);
    if (ended) co_return vq::Error::msg(std::move(broken));
    co_return vq::msg::io_error(ec).context(std::move(broken));
  }

  Result<void> closed = co_await run_blocking(blocking, [&fd, mtime]() -> Result<void> {
    set_mtime(fd.get(), mtime);
    if (::close(fd.release()) != 0) return os_error(errno);
    return {};
  });
  if (!closed) co_return closed.error();
  Result<void> renamed = co_await run_blocking(blocking, [&p, &target]() -> Result<void> {
    if (std::rename(p.c_str(), target.c_str()) != 0) return os_error(errno);
    return {};
  });
  if (!renamed) co_return renamed.error().context(fmt::format("改名到 {}", path_text(target)));
  co_return Result<void>{};
}

template <TransferStream S>
asio::awaitable<Result<ReceiveTotals>> receive_files(S& stream, fs::path dest,
                                                     asio::any_io_executor blocking) {
  Result<std::optional<FileMsg>> first =
      co_await vq::msg::read_msg_max<FileMsg>(stream, kFileRecordMax);
  if (!first) co_return first.error();
  if (!*first) co_return vq::Error::msg("对方什么都没发");
  const bool dest_is_dir = co_await is_dir(dest, blocking);
  FileMsg& top = **first;

  fs::path base;
  if (const auto* f = std::get_if<fm::File>(&top)) {
    Result<fs::path> target = put_target(f->name, dest, dest_is_dir);
    if (!target) co_return target.error();
    Result<void> r =
        co_await receive_one_file(stream, *target, f->size, f->mtime, f->resume, blocking);
    if (!r) co_return r.error();
    base = std::move(*target);
  } else if (const auto* d = std::get_if<fm::Dir>(&top)) {
    Result<fs::path> target = put_target(d->name, dest, dest_is_dir);
    if (!target) co_return target.error();
    const fs::path& dir = *target;
    Result<void> made = co_await run_blocking(blocking, [&dir] { return make_dirs(dir); });
    if (!made) co_return make_dir_error(made.error(), dir);
    base = std::move(*target);
  } else if (const auto* l = std::get_if<fm::Link>(&top)) {
    Result<fs::path> target = put_target(l->name, dest, dest_is_dir);
    if (!target) co_return target.error();
    base = std::move(*target);
  } else if (std::holds_alternative<fm::End>(top)) {
    co_return vq::Error::msg("对方一开头就结束了");
  } else if (const auto* e = std::get_if<fm::Error>(&top)) {
    co_return vq::Error::msg(e->why);
  } else {
    co_return vq::Error::msg("对方发了续传回复，格式乱了");
  }

  for (;;) {
    Result<std::optional<FileMsg>> next =
        co_await vq::msg::read_msg_max<FileMsg>(stream, kFileRecordMax);
    if (!next) co_return next.error();
    if (!*next) co_return vq::Error::msg("没收到结束就断了");
    FileMsg& msg = **next;
    if (const auto* d = std::get_if<fm::Dir>(&msg)) {
      Result<fs::path> rel = below_top(d->rel);
      if (!rel) co_return rel.error();
      const fs::path dir = base / *rel;
      Result<void> made = co_await run_blocking(blocking, [&dir] { return make_dirs(dir); });
      if (!made) co_return make_dir_error(made.error(), dir);
    } else if (const auto* f = std::get_if<fm::File>(&msg)) {
      Result<fs::path> rel = below_top(f->rel);
      if (!rel) co_return rel.error();
      Result<void> r =
          co_await receive_one_file(stream, base / *rel, f->size, f->mtime, f->resume, blocking);
      if (!r) co_return r.error();
    } else if (const auto* l = std::get_if<fm::Link>(&msg)) {
      // Links are never created; the path is still checked.
      if (Result<fs::path> rel = below_top(l->rel); !rel) co_return rel.error();
    } else if (const auto* end = std::get_if<fm::End>(&msg)) {
      co_return ReceiveTotals{end->files, end->bytes};
    } else if (const auto* e = std::get_if<fm::Error>(&msg)) {
      co_return vq::Error::msg(e->why);
    } else {
      co_return vq::Error::msg("对方发了续传回复，格式乱了");
    }
  }
}

template asio::awaitable<Result<ReceiveTotals>> receive_files(vq::net::Stream&, fs::path,
                                                              asio::any_io_executor);
template asio::awaitable<Result<ReceiveTotals>> receive_files(CtlStream&, fs::path,
                                                              asio::any_io_executor);
template asio::awaitable<Result<void>> receive_one_file(vq::net::Stream&, fs::path, std::uint64_t,
                                                        std::int64_t, bool, asio::any_io_executor);
template asio::awaitable<Result<void>> receive_one_file(CtlStream&, fs::path, std::uint64_t,
                                                        std::int64_t, bool, asio::any_io_executor);

}  // namespace tolva
