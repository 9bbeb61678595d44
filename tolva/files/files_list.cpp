// Reading one directory for a peer and streaming it in batches.
#include "tolva/files/files_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "tolva/files/files_io.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using vq::Result;
using vq::msg::ListEntry;
using vq::msg::ListMsg;

namespace {

vq::Error listing_error(const fs::path& dir, int err) {
  return vq::Error::msg(path_text(dir) + "：" + os_error(err).message());
}

// The metadata of what the link `name` of the directory open at `dir` leads to; none when it
// cannot be read.
using LinkFollower = std::function<std::optional<FileMeta>(int dir, const std::string& name)>;

std::optional<ListEntry> describe(int dir, const std::string& raw, const LinkFollower& follow) {
  Result<FileMeta> own = file_meta_at(dir, raw, false);
  if (!own) return std::nullopt;
  ListEntry e{lossy_text(raw), "file", own->size, mtime_secs(*own), false};
  if (own->kind == FileKind::link) {
    e.link = true;
    if (std::optional<FileMeta> target = follow(dir, raw)) {
      e.kind = target->kind == FileKind::dir ? "dir" : "file";
      e.size = target->size;
      e.mtime = mtime_secs(*target);
    } else {
      e.kind = "link";
    }
  } else if (own->kind == FileKind::dir) {
    e.kind = "dir";
  }
  if (e.kind != "file") e.size = 0;
  return e;
}

// Every readable entry of the directory open (for reading) at `dir`, named `shown` in messages.
Result<std::vector<ListEntry>> read_listing_at(int dir, const fs::path& shown,
                                               const LinkFollower& follow) {
  // The reader takes a descriptor of its own; the directory's stays for the entries.
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return listing_error(shown, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return listing_error(shown, err);
  }
  std::vector<ListEntry> out;
  for (;;) {
    // An error part-way ends the listing there, like its end: the entries read before it are
    // what the peer gets.
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      ::closedir(d);
      return out;
    }
    const std::string raw(ent->d_name);
    if (raw == "." || raw == "..") continue;
    auto e = describe(dir, raw, follow);
    if (!e) continue;
    // The lossy name names nothing here; a client that would fetch the entry learns so.
    if (!vq::valid_utf8(raw)) e->escaped = escaped_text(raw);
    out.push_back(std::move(*e));
  }
}

std::optional<FileMeta> follow_anywhere(int dir, const std::string& name) {
  Result<FileMeta> target = file_meta_at(dir, name, true);
  if (!target) return std::nullopt;
  return *target;
}

template <TransferStream S>
asio::awaitable<Result<void>> write_listing(S& stream, Result<std::vector<ListEntry>> entries,
                                            const fs::path& dir) {
  if (!entries) {
    ListMsg failed(vq::msg::list_msg::Error{entries.error().text()});
    co_return co_await vq::msg::write_msg(stream, failed);
  }
  vq::msg::ListBatcher batch;
  for (ListEntry& e : *entries) {
    Result<bool> full = batch.add(std::move(e));
    if (!full) co_return full.error();
    if (*full) {
      ListMsg msg = batch.take();
      if (Result<void> w = co_await vq::msg::write_msg(stream, msg); !w) co_return w.error();
    }
  }
  if (!batch.empty()) {
    ListMsg msg = batch.take();
    if (Result<void> w = co_await vq::msg::write_msg(stream, msg); !w) co_return w.error();
  }
  ListMsg end(vq::msg::list_msg::End{path_text(dir), parent_text(dir)});
  co_return co_await vq::msg::write_msg(stream, end);
}

}  // namespace

Result<std::vector<ListEntry>> read_listing(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return listing_error(dir, errno);
  return read_listing_at(fd.get(), dir, follow_anywhere);
}

Result<std::vector<ListEntry>> read_listing_beneath(const Beneath& where, const fs::path& shown) {
  // The directory that was opened, whatever its name leads to now.
  UniqueFd fd(::openat(where.item.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return listing_error(shown, errno);
  // A link is followed as far as it stays inside; one that leads out is listed as itself, as
  // one whose target cannot be read.
  LinkFollower follow = [&where](int, const std::string& name) -> std::optional<FileMeta> {
    UniqueFd target = open_below(where.dir->get(), where.rel + "/" + name, O_PATH);
    if (!target) return std::nullopt;
    Result<FileMeta> meta = file_meta_at(target.get(), "", false);
    if (!meta) return std::nullopt;
    return *meta;
  };
  return read_listing_at(fd.get(), shown, follow);
}

std::optional<std::string> parent_text(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/" || text.empty()) return std::nullopt;
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::size_t end = slash;
  while (end > 0 && text[end - 1] == '/') --end;
  if (end == 0) return std::string("/");
  return lossy_text(std::string_view(text).substr(0, end));
}

template <TransferStream S>
asio::awaitable<Result<void>> list_dir(S& stream, fs::path dir, asio::any_io_executor blocking) {
  Result<std::vector<ListEntry>> entries =
      co_await run_blocking(blocking, [&dir] { return read_listing(dir); });
  co_return co_await write_listing(stream, std::move(entries), dir);
}

template <TransferStream S>
asio::awaitable<Result<void>> list_beneath(S& stream, fs::path dir, const Beneath& where,
                                           asio::any_io_executor blocking) {
  Result<std::vector<ListEntry>> entries =
      co_await run_blocking(blocking, [&dir, &where] { return read_listing_beneath(where, dir); });
  co_return co_await write_listing(stream, std::move(entries), dir);
}

template asio::awaitable<Result<void>> list_dir(vq::net::Stream&, fs::path, asio::any_io_executor);
template asio::awaitable<Result<void>> list_dir(CtlStream&, fs::path, asio::any_io_executor);
template asio::awaitable<Result<void>> list_beneath(vq::net::Stream&, fs::path, const Beneath&,
                                                    asio::any_io_executor);

}  // namespace tolva
