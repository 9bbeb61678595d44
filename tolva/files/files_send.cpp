// Sending files: the walk of a tree in byte order of names, file data from the resume offset,
// links as links.
#include "tolva/files/files_send.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vq::Result;
using vq::msg::FileMsg;
namespace fm = vq::msg::file_msg;

namespace {

constexpr std::uint32_t kDirMode = 0755;

struct DirItem {
  std::string name;  // as it travels; with its odd bytes escaped when it cannot
  fs::path path;
  std::optional<FileMeta> meta;  // none: unreadable, left out
  bool travels = true;           // false: not UTF-8, left out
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

// All entries of one directory with their own metadata, sorted by the bytes of their names.
Result<std::vector<DirItem>> read_dir_sorted(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return os_error(errno).context(path_text(dir));
  std::vector<DirItem> items;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return os_error(err).context(path_text(dir));
      break;
    }
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    if (!vq::valid_utf8(raw)) {
      items.push_back(DirItem{escaped_text(raw), dir / raw, std::nullopt, false});
      continue;
    }
    DirItem item{std::string(raw), dir / raw, std::nullopt, true};
    if (Result<FileMeta> m = file_meta(item.path, false)) item.meta = *m;
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return items;
}

Result<std::string> link_target(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return os_error(ec.value());
  return path_text(target);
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

Result<void> check_top_name(const fs::path& path) {
  if (const std::string top = top_bytes(path); !top.empty()) {
    if (Result<std::string> name = travelling_name(top, path); !name) return name.error();
  }
  return {};
}

template <TransferStream S>
asio::awaitable<Result<std::uint64_t>> send_one_file(S& stream, fs::path path, std::string rel,
                                                     std::optional<std::string> name, FileMeta meta,
                                                     asio::any_io_executor blocking) {
  Result<UniqueFd> opened = co_await run_blocking(blocking, [&path]() -> Result<UniqueFd> {
    // Non-blocking, so that a FIFO in a tree fails its first read instead of hanging here. The
    // walk saw a file here: a link put in its place since is not followed out of the tree.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return os_error(errno);
    return UniqueFd(fd);
  });
  if (!opened) co_return opened.error().context(fmt::format("打开 {}", path_text(path)));
  UniqueFd fd = std::move(*opened);

  const std::uint64_t size = meta.size;
  fm::File record{std::move(rel),  size,
                  meta.mode,       mtime_secs(meta),
                  std::move(name), size >= vq::msg::resume_min_size};
  const bool resume = record.resume;
  if (Result<void> w = co_await send_record(stream, std::move(record)); !w) co_return w.error();

  std::uint64_t offset = 0;
  if (resume) {
    Result<std::optional<FileMsg>> reply =
        co_await vq::msg::read_msg_max<FileMsg>(stream, kFileRecordMax);
    if (!reply) co_return reply.error();
    Result<std::uint64_t> accepted = vq::msg::resume_offset(*reply, size);
    if (!accepted) co_return accepted.error();
    offset = *accepted;
  }

  // A file that grew since its size was taken is cut at that size. The next piece is read on
  // the pool while this one goes out, so that the disk and the stream work at the same time.
  const std::uint64_t body = size - offset;
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(body, kFileCopyBuffer));
  std::vector<std::uint8_t> buf(piece);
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
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };

  std::uint64_t copied = 0;
  Result<std::size_t> got = std::size_t{0};
  if (body > 0) got = co_await read_piece(buf, 0);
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

template <TransferStream S>
asio::awaitable<Result<SendTotals>> send_files(S& stream, fs::path path,
                                               asio::any_io_executor blocking) {
  Result<FileMeta> top =
      co_await run_blocking(blocking, [&path] { return file_meta(path, false); });
  if (!top) co_return top.error().context(path_text(path));
  if (Result<void> named = check_top_name(path); !named) co_return named.error();
  const std::string name = top_name(path);
  SendTotals totals;

  switch (top->kind) {
    case FileKind::file: {
      Result<std::uint64_t> off =
          co_await send_one_file(stream, path, std::string(), name, *top, blocking);
      if (!off) co_return off.error();
      totals = SendTotals{1, top->size, *off};
      break;
    }
    case FileKind::link: {
      Result<std::string> target =
          co_await run_blocking(blocking, [&path] { return link_target(path); });
      if (!target) co_return target.error();
      totals.links.push_back(fmt::format("{} → {}", name, *target));
      fm::Link record{std::string(), std::move(*target), name};
      if (Result<void> w = co_await send_record(stream, std::move(record)); !w) co_return w.error();
      break;
    }
    case FileKind::dir: {
      fm::Dir record{std::string(), kDirMode, name};
      if (Result<void> w = co_await send_record(stream, std::move(record)); !w) co_return w.error();
      // Last in, first out: a directory's entries go out in order, the contents of its
      // subdirectories later, the last subdirectory first.
      std::vector<std::pair<fs::path, std::string>> stack{{path, std::string()}};
      while (!stack.empty()) {
        fs::path dir = std::move(stack.back().first);
        std::string rel_dir = std::move(stack.back().second);
        stack.pop_back();
        Result<std::vector<DirItem>> items =
            co_await run_blocking(blocking, [&dir] { return read_dir_sorted(dir); });
        if (!items) co_return items.error();
        for (DirItem& item : *items) {
          std::string rel = rel_dir.empty() ? item.name : rel_dir + "/" + item.name;
          if (!item.travels) {
            totals.skipped.push_back(not_utf8_note(rel));
            continue;
          }
          if (!item.meta) continue;
          switch (item.meta->kind) {
            case FileKind::link: {
              Result<std::string> target =
                  co_await run_blocking(blocking, [&item] { return link_target(item.path); });
              if (!target) co_return target.error();
              totals.links.push_back(fmt::format("{} → {}", rel, *target));
              fm::Link link{std::move(rel), std::move(*target), std::nullopt};
              if (Result<void> w = co_await send_record(stream, std::move(link)); !w) {
                co_return w.error();
              }
              break;
            }
            case FileKind::dir: {
              fm::Dir sub{rel, kDirMode, std::nullopt};
              if (Result<void> w = co_await send_record(stream, std::move(sub)); !w) {
                co_return w.error();
              }
              stack.emplace_back(std::move(item.path), std::move(rel));
              break;
            }
            case FileKind::other:
              // A FIFO would block and a device never end; neither is a file to copy.
              totals.skipped.push_back(special_file_note(rel));
              break;
            case FileKind::file: {
              Result<std::uint64_t> off = co_await send_one_file(
                  stream, item.path, std::move(rel), std::nullopt, *item.meta, blocking);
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

template asio::awaitable<Result<SendTotals>> send_files(vq::net::Stream&, fs::path,
                                                        asio::any_io_executor);
template asio::awaitable<Result<SendTotals>> send_files(CtlStream&, fs::path,
                                                        asio::any_io_executor);
template asio::awaitable<Result<std::uint64_t>> send_one_file(vq::net::Stream&, fs::path,
                                                              std::string,
                                                              std::optional<std::string>, FileMeta,
                                                              asio::any_io_executor);
template asio::awaitable<Result<std::uint64_t>> send_one_file(CtlStream&, fs::path, std::string,
                                                              std::optional<std::string>, FileMeta,
                                                              asio::any_io_executor);

}  // namespace tolva
