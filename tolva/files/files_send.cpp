// Sending files: the walk of a tree in byte order of names, file data from the resume offset,
// links as links.
#include "tolva/files/files_send.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Result;
using vq::msg::FileMsg;
namespace fm = vq::msg::file_msg;

namespace {

constexpr std::uint32_t kDirMode = 0755;

// A directory's own bits travel as a file's do, so that a private folder stays private.
std::uint32_t dir_mode(const FileMeta& meta) { return meta.mode != 0 ? meta.mode : kDirMode; }

struct DirItem {
  std::string name;              // as it travels; with its odd bytes escaped when it cannot
  std::string raw;               // its own bytes, which open it in its directory
  fs::path path;                 // for messages
  std::optional<FileMeta> meta;  // none: unreadable, left out
  bool travels = true;           // false: not UTF-8, left out
  bool left_out = false;         // a directory the transfer's LeaveOut names
};

// A directory of the walk, held open while anything below it waits: its entries are opened
// through it by their own names, so that nothing below the top is reached by a path again.
using SharedFd = std::shared_ptr<const UniqueFd>;

struct PendingDir {
  SharedFd parent;  // where `raw` names it; the top item itself for the top
  std::string raw;
  fs::path path;
  std::string rel;
};

struct OpenDir {
  SharedFd fd;
  std::vector<DirItem> items;
};

// A local name as it travels in a record. It must be UTF-8: anything else would arrive as a
// different name, and two such names as one.
Result<std::string> travelling_name(std::string_view raw, const fs::path& path) {
  if (!vq::valid_utf8(raw)) {
    return vq::Error::msg(fmt::format("名字不是 UTF-8，传不了：{}", escaped_text(path.native())));
  }
  return std::string(raw);
}

// The bytes of the last component that names the top item; empty when there is none.
std::string top_bytes(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path name = fs::path(text).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return {};
  return name.native();
}

// Opens the directory without following a link (the walk saw a directory there: a link put in
// its place since is not followed out of the tree) and reads all its entries with their own
// metadata, sorted by the bytes of their names.
Result<OpenDir> read_dir_sorted(const PendingDir& at, const LeaveOut& leave_out) {
  const int fd =
      ::openat(at.parent->get(), at.raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno).context(path_text(at.path));
  OpenDir out{std::make_shared<const UniqueFd>(fd), {}};
  // The reader takes a descriptor of its own; the directory's stays for opening its entries.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return os_error(errno).context(path_text(at.path));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return os_error(err).context(path_text(at.path));
  }
  std::vector<DirItem>& items = out.items;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return os_error(err).context(path_text(at.path));
      break;
    }
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    if (!vq::valid_utf8(raw)) {
      items.push_back(
          DirItem{escaped_text(raw), std::string(raw), at.path / raw, std::nullopt, false});
      continue;
    }
    DirItem item{std::string(raw), std::string(raw), at.path / raw, std::nullopt, true};
    if (Result<FileMeta> m = file_meta_at(fd, item.raw, false)) item.meta = *m;
    if (leave_out && item.meta && item.meta->kind == FileKind::dir) {
      struct stat st {};
      // Unreadable now: left out like any entry whose metadata cannot be read.
      if (::fstatat(fd, item.raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        item.meta.reset();
      } else if (leave_out(st)) {
        item.left_out = true;
      }
    }
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return out;
}

// Reads until `out` is full or the file ends; the count read.
Result<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t pos) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

template <class S, class Record>
asio::awaitable<Result<void>> send_record(S& stream, Record record) {
  FileMsg msg(std::move(record));
  co_return co_await vq::msg::write_msg(stream, msg);
}

// Asio's own completion conditions hand a stream at most 64 KiB per call. A control socket takes
// a whole piece in one call when it has room: one system call, and one wake-up of the daemon's
// relay, instead of sixteen per MiB. A QUIC stream keeps the usual steps.
struct WholeWrites {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

template <class S>
asio::awaitable<boost::system::error_code> write_whole(S& stream, asio::const_buffer bytes) {
  if constexpr (std::same_as<S, CtlStream>) {
    auto [ec, n] = co_await asio::async_write(stream, bytes, WholeWrites{},
                                              asio::as_tuple(asio::use_awaitable));
    co_return ec;
  } else {
    auto [ec, n] = co_await asio::async_write(stream, bytes, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
}

// A record's frame, as write_msg writes it.
Result<std::vector<std::uint8_t>> record_frame(const FileMsg& msg) {
  Result<std::string> body = vq::rec::to_json(msg);
  if (!body) return body.error();
  return vq::msg::message_frame(*body);
}

}  // namespace

std::string top_name(const fs::path& path) {
  const std::string bytes = top_bytes(path);
  return bytes.empty() ? std::string("root") : lossy_text(bytes);
}

std::string not_utf8_note(std::string_view escaped_rel) {
  return fmt::format("{}（名字不是 UTF-8，传不了）", escaped_rel);
}

std::string special_file_note(std::string_view rel) {
  return fmt::format("{}（不是普通文件也不是目录，不传）", rel);
}

std::string data_dir_note(std::string_view rel) {
  return fmt::format("{}（本机 tolva 的数据目录，不传）", rel);
}

Result<void> check_top_name(const fs::path& path) {
  if (const std::string top = top_bytes(path); !top.empty()) {
    if (Result<std::string> name = travelling_name(top, path); !name) return name.error();
  }
  return {};
}

namespace {

// Opens a file to send; the errno when it cannot. Non-blocking, so that a FIFO fails its first
// read instead of hanging here.
using FileOpener = std::function<UniqueFd()>;

// The walk saw a file here: a link put in its place since is not followed out of the tree.
FileOpener entry_opener(SharedFd dir, std::string raw) {
  return [dir = std::move(dir), raw = std::move(raw)] {
    return UniqueFd(
        ::openat(dir->get(), raw.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  };
}

// A file of one piece that waits for no answer goes out as its record, its bytes and `tail` (the
// frame of the record after it, when the caller knows that already) in one write, read from the
// disk into place in one trip to the pool: the other end then wakes once for the file instead of
// three times. None when the file is not one of these; nothing was done then.
template <TransferStream S>
asio::awaitable<std::optional<Result<void>>> send_whole_file(S& stream, const FileOpener& open,
                                                             const fs::path& path,
                                                             const fm::File& record,
                                                             std::span<const std::uint8_t> tail,
                                                             asio::any_io_executor blocking) {
  const std::uint64_t size = record.size;
  if (record.resume || size == 0 || size > kFileCopyBuffer) co_return std::nullopt;
  Result<std::vector<std::uint8_t>> frame = record_frame(FileMsg(record));
  if (!frame) co_return Result<void>(frame.error());
  std::vector<std::uint8_t> out = std::move(*frame);
  const std::size_t head = out.size();
  const auto body = static_cast<std::size_t>(size);
  out.resize(head + body + tail.size());
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(head + body));
  Result<std::size_t> got = std::size_t{0};
  Result<UniqueFd> opened = co_await run_blocking(blocking, [&]() -> Result<UniqueFd> {
    UniqueFd fd = open();
    if (!fd) return os_error(errno);
    got = pread_full(fd.get(), std::span(out.data() + head, body), 0);
    return fd;
  });
  if (!opened)
    co_return Result<void>(opened.error().context(fmt::format("打开 {}", path_text(path))));
  // As when the record goes out before a short body: the stream is reset, so that nothing
  // written after it can pass for the file.
  if (!got) {
    stream.reset(kAbandonedBody);
    co_return Result<void>(got.error());
  }
  if (*got < body) {
    stream.reset(kAbandonedBody);
    co_return Result<void>(vq::Error::msg(
        fmt::format("{} 读的时候变短了（{} / {} 字节）", path_text(path), *got, size)));
  }
  if (const boost::system::error_code ec = co_await write_whole(stream, asio::buffer(out)); ec) {
    co_return Result<void>(vq::msg::io_error(ec));
  }
  co_return Result<void>{};
}

template <TransferStream S>
asio::awaitable<Result<std::uint64_t>> send_opened_file(
    S& stream, FileOpener open, fs::path path, std::string rel, std::optional<std::string> name,
    FileMeta meta, asio::any_io_executor blocking, const SendNote& note,
    std::span<const std::uint8_t> tail = {}, bool* tail_sent = nullptr) {
  const std::uint64_t size = meta.size;
  {
    const fm::File whole{rel, size, meta.mode, mtime_secs(meta), name, false};
    if (size < vq::msg::resume_min_size) {
      std::optional<Result<void>> sent =
          co_await send_whole_file(stream, open, path, whole, tail, blocking);
      if (sent) {
        if (!*sent) co_return sent->error();
        if (tail_sent != nullptr) *tail_sent = true;
        co_return 0;
      }
    }
  }
  // A file that waits for no answer before its data has its first piece read along with its
  // opening: one trip to the pool for a small file instead of two.
  const bool early = size > 0 && size < vq::msg::resume_min_size;
  std::vector<std::uint8_t> first(
      early ? static_cast<std::size_t>(std::min<std::uint64_t>(size, kFileCopyBuffer)) : 0);
  Result<std::size_t> first_got = std::size_t{0};
  Result<UniqueFd> opened = co_await run_blocking(blocking, [&]() -> Result<UniqueFd> {
    UniqueFd fd = open();
    if (!fd) return os_error(errno);
    if (early) first_got = pread_full(fd.get(), first, 0);
    return fd;
  });
  if (!opened) co_return opened.error().context(fmt::format("打开 {}", path_text(path)));
  UniqueFd fd = std::move(*opened);

  fm::File record{std::move(rel),  size,
                  meta.mode,       mtime_secs(meta),
                  std::move(name), size >= vq::msg::resume_min_size};
  const bool resume = record.resume;
  record.verify = resume;
  if (Result<void> w = co_await send_record(stream, std::move(record)); !w) co_return w.error();

  std::uint64_t offset = 0;
  if (resume) {
    Result<std::optional<FileMsg>> reply =
        co_await vq::msg::read_msg_max<FileMsg>(stream, kFileRecordMax);
    if (!reply) co_return reply.error();
    Result<std::uint64_t> accepted = vq::msg::resume_offset(*reply, size);
    if (!accepted) co_return accepted.error();
    offset = *accepted;
    // A receiver that gives the digest of what it holds waits for the offset taken: its bytes
    // may be another file's of the same size and time (one rewritten with its time kept).
    if (const auto& digest = std::get<fm::Offset>(**reply).sha256) {
      if (offset > 0) {
        Result<std::string> mine = co_await run_blocking(
            blocking, [&fd, offset] { return sha256_prefix(fd.get(), offset); });
        if (!mine) co_return mine.error().context(fmt::format("读 {}", path_text(path)));
        if (*mine != *digest) {
          const std::string text = fmt::format(
              "续传 {}：对方已有的 {} 字节和这边的文件不一样，从头传", path_text(path), offset);
          if (note) {
            note(text);
          } else {
            target_logger("tolva::files")->info("{}", text);
          }
          offset = 0;
        }
      }
      if (Result<void> w = co_await send_record(stream, fm::Offset{offset}); !w) {
        co_return w.error();
      }
    }
  }

  // A file that grew since its size was taken is cut at that size. The next piece is read on
  // the pool while this one goes out, so that the disk and the stream work at the same time.
  const std::uint64_t body = size - offset;
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(body, kFileCopyBuffer));
  std::vector<std::uint8_t> buf = early ? std::move(first) : std::vector<std::uint8_t>(piece);
  std::vector<std::uint8_t> ahead(body > piece ? piece : 0);
  auto want_at = [&](std::uint64_t done) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(piece, body - done));
  };
  auto read_piece = [&](std::vector<std::uint8_t>& into,
                        std::uint64_t done) -> asio::awaitable<Result<std::size_t>> {
    const std::size_t want = want_at(done);
    const std::uint64_t pos = offset + done;
    co_return co_await run_blocking(blocking, [&into, &fd, want, pos] {
      return pread_full(fd.get(), std::span(into.data(), want), pos);
    });
  };
  auto write_piece = [&](std::size_t n) -> asio::awaitable<boost::system::error_code> {
    co_return co_await write_whole(stream, asio::buffer(buf.data(), n));
  };

  std::uint64_t copied = 0;
  Result<std::size_t> got = std::size_t{0};
  if (early) {
    got = std::move(first_got);
  } else if (body > 0) {
    got = co_await read_piece(buf, 0);
  }
  while (copied < body) {
    const std::size_t want = want_at(copied);
    // Either way fewer bytes than announced are on the stream: reset it, so that nothing
    // written after them (such as the caller's error record) can pass for the rest of the file.
    if (!got) {
      stream.reset(kAbandonedBody);
      co_return got.error();
    }
    if (*got < want) {
      stream.reset(kAbandonedBody);
      co_return vq::Error::msg(
          fmt::format("{} 读的时候变短了（{} / {} 字节）", path_text(path), copied + *got, size));
    }
    boost::system::error_code ec;
    if (copied + want < body) {
      std::tie(ec, got) = co_await (write_piece(want) && read_piece(ahead, copied + want));
    } else {
      ec = co_await write_piece(want);
    }
    if (ec) co_return vq::msg::io_error(ec);
    copied += want;
    std::swap(buf, ahead);
  }
  co_return offset;
}

}  // namespace

template <TransferStream S>
asio::awaitable<Result<std::uint64_t>> send_one_file(S& stream, fs::path path, std::string rel,
                                                     std::optional<std::string> name, FileMeta meta,
                                                     asio::any_io_executor blocking) {
  FileOpener open = [path] {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  };
  co_return co_await send_opened_file(stream, std::move(open), std::move(path), std::move(rel),
                                      std::move(name), meta, std::move(blocking), SendNote{});
}

namespace {

template <TransferStream S>
asio::awaitable<Result<SendTotals>> send_top(S& stream, fs::path path, SharedFd top_fd,
                                             FileMeta top_meta, asio::any_io_executor blocking,
                                             SendOptions options);

}  // namespace

template <TransferStream S>
asio::awaitable<Result<SendTotals>> send_files(S& stream, fs::path path,
                                               asio::any_io_executor blocking) {
  co_return co_await send_files(stream, std::move(path), std::move(blocking), SendOptions{});
}

template <TransferStream S>
asio::awaitable<Result<SendTotals>> send_opened(S& stream, fs::path path, UniqueFd item,
                                                asio::any_io_executor blocking) {
  co_return co_await send_opened(stream, std::move(path), std::move(item), std::move(blocking),
                                 SendOptions{});
}

template <TransferStream S>
asio::awaitable<Result<SendTotals>> send_files(S& stream, fs::path path,
                                               asio::any_io_executor blocking,
                                               SendOptions options) {
  // The item and what it is in one trip to the pool.
  Result<std::pair<UniqueFd, FileMeta>> item =
      co_await run_blocking(blocking, [&path]() -> Result<std::pair<UniqueFd, FileMeta>> {
        UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return os_error(errno);
        Result<FileMeta> meta = file_meta_at(fd.get(), "", false);
        if (!meta) return meta.error();
        return std::pair{std::move(fd), *meta};
      });
  if (!item) co_return item.error().context(path_text(path));
  co_return co_await send_top(stream, std::move(path),
                              std::make_shared<const UniqueFd>(std::move(item->first)),
                              item->second, std::move(blocking), std::move(options));
}

template <TransferStream S>
asio::awaitable<Result<SendTotals>> send_opened(S& stream, fs::path path, UniqueFd item,
                                                asio::any_io_executor blocking,
                                                SendOptions options) {
  const SharedFd top_fd = std::make_shared<const UniqueFd>(std::move(item));
  Result<FileMeta> top =
      co_await run_blocking(blocking, [&top_fd] { return file_meta_at(top_fd->get(), "", false); });
  if (!top) co_return top.error().context(path_text(path));
  co_return co_await send_top(stream, std::move(path), top_fd, *top, std::move(blocking),
                              std::move(options));
}

namespace {

template <TransferStream S>
asio::awaitable<Result<SendTotals>> send_top(S& stream, fs::path path, SharedFd top_fd,
                                             FileMeta top_meta, asio::any_io_executor blocking,
                                             SendOptions options) {
  if (Result<void> named = check_top_name(path); !named) co_return named.error();
  const std::string name = top_name(path);
  SendTotals totals;

  switch (top_meta.kind) {
    case FileKind::file: {
      // The very file that was looked at, whatever its name leads to now.
      FileOpener open = [top_fd] { return reopen_fd(top_fd->get(), O_RDONLY | O_NONBLOCK); };
      // The end of a single file is known before its data: it may travel in the same write.
      Result<std::vector<std::uint8_t>> end_frame =
          record_frame(FileMsg(fm::End{1, top_meta.size, 0, {}}));
      if (!end_frame) co_return end_frame.error();
      bool end_sent = false;
      Result<std::uint64_t> off =
          co_await send_opened_file(stream, std::move(open), path, std::string(), name, top_meta,
                                    blocking, options.note, *end_frame, &end_sent);
      if (!off) co_return off.error();
      totals = SendTotals{1, top_meta.size, *off};
      if (end_sent) co_return totals;
      break;
    }
    case FileKind::link: {
      Result<std::string> target =
          co_await run_blocking(blocking, [&top_fd] { return link_target_at(top_fd->get(), ""); });
      if (!target) co_return target.error();
      totals.links.add(name, *target);
      fm::Link record{std::string(), std::move(*target), name};
      if (Result<void> w = co_await send_record(stream, std::move(record)); !w) co_return w.error();
      break;
    }
    case FileKind::dir: {
      fm::Dir record{std::string(), dir_mode(top_meta), name};
      if (Result<void> w = co_await send_record(stream, std::move(record)); !w) co_return w.error();
      // Last in, first out: a directory's entries go out in order, the contents of its
      // subdirectories later, the last subdirectory first.
      std::vector<PendingDir> stack{{top_fd, ".", path, std::string()}};
      while (!stack.empty()) {
        PendingDir at = std::move(stack.back());
        stack.pop_back();
        Result<OpenDir> dir =
            co_await run_blocking(blocking, [&] { return read_dir_sorted(at, options.leave_out); });
        if (!dir) co_return dir.error();
        const std::string& rel_dir = at.rel;
        for (DirItem& item : dir->items) {
          std::string rel = rel_dir.empty() ? item.name : rel_dir + "/" + item.name;
          if (!item.travels) {
            totals.skipped.push_back(not_utf8_note(rel));
            continue;
          }
          if (!item.meta) continue;
          if (item.left_out) {
            totals.skipped.push_back(data_dir_note(rel));
            continue;
          }
          switch (item.meta->kind) {
            case FileKind::link: {
              Result<std::string> target = co_await run_blocking(
                  blocking, [&] { return link_target_at(dir->fd->get(), item.raw); });
              if (!target) co_return target.error();
              totals.links.add(rel, *target);
              fm::Link link{std::move(rel), std::move(*target), std::nullopt};
              if (Result<void> w = co_await send_record(stream, std::move(link)); !w) {
                co_return w.error();
              }
              break;
            }
            case FileKind::dir: {
              fm::Dir sub{rel, dir_mode(*item.meta), std::nullopt};
              if (Result<void> w = co_await send_record(stream, std::move(sub)); !w) {
                co_return w.error();
              }
              stack.push_back(
                  PendingDir{dir->fd, std::move(item.raw), std::move(item.path), std::move(rel)});
              break;
            }
            case FileKind::other:
              // A FIFO would block and a device never end; neither is a file to copy.
              totals.skipped.push_back(special_file_note(rel));
              break;
            case FileKind::file: {
              Result<std::uint64_t> off = co_await send_opened_file(
                  stream, entry_opener(dir->fd, item.raw), item.path, std::move(rel), std::nullopt,
                  *item.meta, blocking, options.note);
              if (!off) co_return off.error();
              totals.files += 1;
              totals.bytes += item.meta->size;
              totals.saved += *off;
              break;
            }
          }
        }
      }
      break;
    }
    case FileKind::other:
      co_return vq::Error::msg(fmt::format("{} 不是文件也不是目录", path_text(path)));
  }

  fm::End end{totals.files, totals.bytes, totals.skipped.size(), {}};
  std::size_t budget = kSkippedNamesBudget;
  for (const std::string& note : totals.skipped) {
    if (note.size() > budget) break;
    budget -= note.size();
    end.skipped_names.push_back(note);
  }
  if (Result<void> w = co_await send_record(stream, std::move(end)); !w) co_return w.error();
  co_return totals;
}

}  // namespace

template asio::awaitable<Result<SendTotals>> send_files(vq::net::Stream&, fs::path,
                                                        asio::any_io_executor);
template asio::awaitable<Result<SendTotals>> send_files(CtlStream&, fs::path,
                                                        asio::any_io_executor);
template asio::awaitable<Result<SendTotals>> send_files(vq::net::Stream&, fs::path,
                                                        asio::any_io_executor, SendOptions);
template asio::awaitable<Result<SendTotals>> send_files(CtlStream&, fs::path, asio::any_io_executor,
                                                        SendOptions);
template asio::awaitable<Result<SendTotals>> send_opened(vq::net::Stream&, fs::path, UniqueFd,
                                                         asio::any_io_executor);
template asio::awaitable<Result<SendTotals>> send_opened(CtlStream&, fs::path, UniqueFd,
                                                         asio::any_io_executor);
template asio::awaitable<Result<SendTotals>> send_opened(vq::net::Stream&, fs::path, UniqueFd,
                                                         asio::any_io_executor, SendOptions);
template asio::awaitable<Result<std::uint64_t>> send_one_file(vq::net::Stream&, fs::path,
                                                              std::string,
                                                              std::optional<std::string>, FileMeta,
                                                              asio::any_io_executor);
template asio::awaitable<Result<std::uint64_t>> send_one_file(CtlStream&, fs::path, std::string,
                                                              std::optional<std::string>, FileMeta,
                                                              asio::any_io_executor);

}  // namespace tolva
