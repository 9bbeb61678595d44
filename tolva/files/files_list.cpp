// Reading one directory for a peer and streaming it in batches.
#include "tolva/files/files_list.hpp"

#include <dirent.h>

#include <cerrno>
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

std::optional<ListEntry> describe(const fs::path& path, std::string name) {
  Result<FileMeta> own = file_meta(path, false);
  if (!own) return std::nullopt;
  ListEntry e{std::move(name), "file", own->size, mtime_secs(*own), false};
  if (own->kind == FileKind::link) {
    e.link = true;
    if (Result<FileMeta> target = file_meta(path, true)) {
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

}  // namespace

Result<std::vector<ListEntry>> read_listing(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return listing_error(dir, errno);
  std::vector<ListEntry> out;
  for (;;) {
    // An error part-way ends the listing there, like its end: the entries read before it are
    // what the peer gets.
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      ::closedir(d);
      return out;
    }
    std::string_view raw(ent->d_name);
    if (raw == "." || raw == "..") continue;
    auto e = describe(dir / raw, lossy_text(raw));
    if (!e) continue;
    // The lossy name names nothing here; a client that would fetch the entry learns so.
    if (!vq::valid_utf8(raw)) e->escaped = escaped_text(raw);
    out.push_back(std::move(*e));
  }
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

template asio::awaitable<Result<void>> list_dir(vq::net::Stream&, fs::path, asio::any_io_executor);
template asio::awaitable<Result<void>> list_dir(CtlStream&, fs::path, asio::any_io_executor);

}  // namespace tolva
