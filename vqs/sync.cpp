// One-way sync and send: trees listed on both sides, compared by size and whole-second time,
// and one relayed peer stream per listing, file and removal.
#include "vqs/sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/blocking.hpp"
#include "tolva/files/files_recv.hpp"
#include "tolva/files/files_send.hpp"
#include "vq-asio/async_mutex.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/record_json.hpp"
#include "vq-net/text.hpp"
#include "vqs/commands.hpp"
#include "vqs/copy.hpp"

namespace vqs {

namespace asio = boost::asio;

namespace {

Error os_error(int err, std::string context) {
  return Error::os(err, std::system_category().message(err)).context(std::move(context));
}

std::uint64_t whole_seconds(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

std::size_t depth(const std::string& rel) {
  return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
}

}  // namespace

// ---- trees
// -----------------------------------------------------------------------------------------

std::string join_rel(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return std::string(prefix) + "/" + std::string(name);
}

Result<fs::path> join_safe(const fs::path& base, std::string_view rel) {
  const auto refused = [rel] { return Error::msg("路径不对：" + std::string(rel)); };
  if (rel.empty() || rel.front() == '/') return refused();
  fs::path out = base;
  bool first = true;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part == ".." || (part == "." && first)) return refused();
    if (part.size() > vq::msg::name_max || part.find('\0') != std::string_view::npos) {
      return refused();
    }
    if (!part.empty() && part != ".") out /= std::string(part);
    if (!part.empty()) first = false;
    start = end + 1;
  }
  if (first) return refused();
  return out;
}

Result<SyncTree> scan_tree(const fs::path& root) {
  SyncTree tree;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return tree;
  if (!S_ISDIR(st.st_mode)) return Error::msg(root.string() + " 不是目录");
  std::vector<std::pair<fs::path, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [path, prefix] = std::move(stack.back());
    stack.pop_back();
    // The root may be a link to the tree (as the check above let it be); below it links are
    // skipped, and one put in place of a directory since is not followed.
    const int nofollow = prefix.empty() ? 0 : O_NOFOLLOW;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return os_error(err, "列 " + path.string());
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        const int err = errno;
        if (err != 0) {
          ::closedir(d);
          return os_error(err, "列 " + path.string());
        }
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!vq::valid_utf8(name)) {
        tree.not_utf8.push_back(join_rel(prefix, tolva::escaped_text(name)));
        continue;
      }
      const std::string rel = join_rel(prefix, name);
      struct stat es {};
      if (::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        ::closedir(d);
        return os_error(err, "读 " + (path / std::string(name)).string());
      }
      if (S_ISDIR(es.st_mode)) {
        tree.dirs.insert(rel);
        stack.emplace_back(path / std::string(name), rel);
      } else if (S_ISREG(es.st_mode)) {
        tree.files[rel] =
            FileStamp{static_cast<std::uint64_t>(es.st_size), whole_seconds(es.st_mtim.tv_sec)};
      } else {
        // Links are not followed, and a FIFO or a device would block or never end.
        tree.skipped.push_back(rel);
      }
    }
    ::closedir(d);
  }
  return tree;
}

SyncPlan diff_trees(const SyncTree& src, const SyncTree& dst, bool remove) {
  SyncPlan plan;
  for (const auto& [rel, stamp] : src.files) {
    if (dst.dirs.contains(rel)) {
      plan.conflicts.push_back(rel);
    } else if (auto it = dst.files.find(rel); it != dst.files.end() && it->second == stamp) {
      ++plan.same;
    } else {
      plan.copy.push_back(rel);
    }
  }
  for (const std::string& rel : src.dirs) {
    if (dst.files.contains(rel)) plan.conflicts.push_back(rel);
  }
  if (!remove) return plan;
  for (const auto& [rel, stamp] : dst.files) {
    if (!src.files.contains(rel) && !src.dirs.contains(rel)) plan.delete_files.push_back(rel);
  }
  for (const std::string& rel : dst.dirs) {
    if (!src.dirs.contains(rel) && !src.files.contains(rel)) plan.delete_dirs.push_back(rel);
  }
  std::stable_sort(plan.delete_dirs.begin(), plan.delete_dirs.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return plan;
}

Result<void> remove_sync_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno, path.string() + " 不在");
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return os_error(errno, "删 " + path.string());
    return {};
  }
  if (::rmdir(path.c_str()) != 0) {
    return os_error(errno, "删目录 " + path.string() + "（只删空目录）");
  }
  return {};
}

// ---- sync
// ------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kSyncUsage =
    "用法：vqs <ID> sync [--delete] [--dry-run] <源> <目标>（正好一边是对方的目录，前面加冒号）\n"
    "  推过去：sync ./本机目录 :/对方目录\u3000拉回来：sync :/对方目录 ./本机目录";

bool not_found_text(std::string_view text) {
  return text.find("不在") != std::string_view::npos ||
         text.find("No such") != std::string_view::npos ||
         text.find("not found") != std::string_view::npos ||
         text.find("找不到") != std::string_view::npos;
}

// The daemon's answer to one `open`: the stream, or the refusal's `why`.
struct Opened {
  std::optional<CtlStream> stream;
  std::string why;
};

Task<Result<Opened>> open_on(CtlStream conn, std::string peer, vq::msg::Req req) {
  tolva::ipc::Open open;
  open.peer = std::move(peer);
  open.req = std::move(req);
  tolva::IpcReq wrapped = std::move(open);
  Result<std::optional<nlohmann::json>> reply = co_await exchange_on(conn, std::move(wrapped));
  if (!reply) co_return reply.error();
  Result<vq::msg::Resp> resp = check_reply(*reply);
  if (!resp) co_return resp.error();
  if (!resp->ok) co_return Opened{std::nullopt, resp->why.value_or("")};
  co_return Opened{std::move(conn), ""};
}

// One item's stream: every failure is the item's.
Task<Result<CtlStream>> open_item(fs::path dir, std::string peer, vq::msg::Req req) {
  Result<CtlStream> conn = co_await local_connect(dir);
  if (!conn) co_return conn.error();
  Result<Opened> opened = co_await open_on(std::move(*conn), std::move(peer), std::move(req));
  if (!opened) co_return opened.error();
  if (!opened->stream) co_return Error::msg(opened->why);
  co_return std::move(*opened->stream);
}

std::string remote_join(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

Task<Result<SyncTree>> list_remote(fs::path dir, std::string peer, std::string root, bool push) {
  SyncTree tree;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    const std::string path = remote_join(root, rel);
    Result<CtlStream> conn = co_await local_connect(dir);
    if (!conn) co_return conn.error().context("连本机的 tolva");
    vq::msg::Req req = vq::msg::req::List{path};
    Result<Opened> opened = co_await open_on(std::move(*conn), peer, std::move(req));
    if (!opened) co_return opened.error();
    // A push may create its destination; a pull from a missing source is refused, or --delete
    // would take it for an empty tree and empty the local one.
    if (!opened->stream) {
      if (rel.empty() && push && not_found_text(opened->why)) {
        tree.missing = true;
        co_return tree;
      }
      co_return Error::msg(fmt::format("列对方的 {}：{}", path, opened->why));
    }
    Result<Listing> listing = co_await recv_listing(*opened->stream);
    if (!listing) {
      const std::string text = error_chain(listing.error());
      if (rel.empty() && not_found_text(text)) {
        tree.missing = true;
        if (push) co_return tree;
        co_return Error::msg(fmt::format("列对方的 {}：{}", path, text));
      }
      co_return listing.error();
    }
    for (const vq::msg::ListEntry& e : listing->entries) {
      if (e.escaped) {
        tree.not_utf8.push_back(join_rel(rel, *e.escaped));
        continue;
      }
      const std::string child = join_rel(rel, e.name);
      if (e.link) {
        tree.skipped.push_back(child);
      } else if (e.kind == "dir") {
        tree.dirs.insert(child);
        stack.push_back(child);
      } else if (e.kind == "file") {
        tree.files[child] = FileStamp{e.size, whole_seconds(e.mtime)};
      } else {
        tree.skipped.push_back(child);
      }
    }
  }
  co_return tree;
}

// The peer's answer to a put: what it stored, or why not.
Task<Result<std::uint64_t>> put_result(CtlStream& stream) {
  stream.shutdown_send();
  auto result = co_await vq::msg::read_msg_max<vq::msg::FileMsg>(stream, kReplyMax);
  if (!result) co_return result.error();
  if (*result) {
    if (const auto* end = std::get_if<vq::msg::file_msg::End>(&**result)) co_return end->bytes;
    if (const auto* error = std::get_if<vq::msg::file_msg::Error>(&**result)) {
      co_return Error::msg("对方没收完：" + error->why);
    }
  }
  co_return Error::msg("对方没回结果就断了");
}

// The file `rel` of the tree at `local_root` into the peer's `root`, as a transfer of its own
// whose top item is the first directory on its way and whose records name the others: the peer
// makes or opens each of them below the root without following a link, so that a link in the
// peer's tree is refused rather than written through.
Task<Result<std::uint64_t>> push_file(fs::path dir, std::string peer, fs::path local_root,
                                      std::string root, std::string rel,
                                      boost::asio::any_io_executor blocking) {
  const fs::path local = local_root / rel;
  vq::msg::Req req = vq::msg::req::Put{std::move(root)};
  Result<CtlStream> stream = co_await open_item(dir, std::move(peer), std::move(req));
  if (!stream) co_return stream.error();
  const std::size_t slash = rel.find('/');
  if (slash == std::string::npos) {
    Result<tolva::SendTotals> sent =
        co_await tolva::send_files(*stream, local, std::move(blocking));
    if (!sent) co_return sent.error();
    co_return co_await put_result(*stream);
  }
  Result<tolva::FileMeta> meta =
      co_await tolva::run_blocking(blocking, [&local] { return tolva::file_meta(local, false); });
  if (!meta) co_return meta.error().context(local.string());
  if (meta->kind != tolva::FileKind::file) co_return Error::msg(tolva::special_file_note(rel));
  namespace fm = vq::msg::file_msg;
  // No bits for the directories: the peer gives the ones it makes its own default.
  vq::msg::FileMsg top = fm::Dir{"", 0, rel.substr(0, slash)};
  if (Result<void> w = co_await vq::msg::write_msg(*stream, top); !w) co_return w.error();
  const std::string below = rel.substr(slash + 1);
  for (std::size_t at = below.find('/'); at != std::string::npos; at = below.find('/', at + 1)) {
    vq::msg::FileMsg d = fm::Dir{below.substr(0, at), 0, std::nullopt};
    if (Result<void> w = co_await vq::msg::write_msg(*stream, d); !w) co_return w.error();
  }
  Result<std::uint64_t> sent = co_await tolva::send_one_file(*stream, local, below, std::nullopt,
                                                             *meta, std::move(blocking));
  if (!sent) co_return sent.error();
  vq::msg::FileMsg end = fm::End{1, meta->size};
  if (Result<void> w = co_await vq::msg::write_msg(*stream, end); !w) co_return w.error();
  co_return co_await put_result(*stream);
}

// The peer's missing root, made before anything goes into it: a top directory whose name its
// own path gives.
Task<Result<void>> make_remote_root(fs::path dir, std::string peer, std::string root) {
  namespace fm = vq::msg::file_msg;
  std::string name = fs::path(root).lexically_normal().filename().string();
  if (name.empty()) name = fs::path(root).lexically_normal().parent_path().filename().string();
  vq::msg::Req req = vq::msg::req::Put{std::move(root)};
  Result<CtlStream> stream = co_await open_item(dir, std::move(peer), std::move(req));
  if (!stream) co_return stream.error();
  vq::msg::FileMsg top = fm::Dir{"", 0, name.empty() ? std::nullopt : std::optional(name)};
  if (Result<void> w = co_await vq::msg::write_msg(*stream, top); !w) co_return w.error();
  vq::msg::FileMsg end = fm::End{0, 0};
  if (Result<void> w = co_await vq::msg::write_msg(*stream, end); !w) co_return w.error();
  Result<std::uint64_t> made = co_await put_result(*stream);
  if (!made) co_return made.error();
  co_return Result<void>{};
}

// The peer's file into `rel` below the local root: the directories on its way are made or
// opened one by one from the root without following a link.
Task<Result<std::uint64_t>> pull_file(fs::path dir, std::string peer, fs::path local_root,
                                      std::string rel, std::string remote,
                                      boost::asio::any_io_executor blocking,
                                      boost::asio::any_io_executor files) {
  Result<bool> made = co_await tolva::run_blocking(
      blocking, [&local_root] { return tolva::make_dirs(local_root); });
  if (!made) co_return made.error();
  Result<fs::path> place = join_safe(fs::path(), rel);
  if (!place) co_return place.error();
  vq::msg::Req req = vq::msg::req::Get{std::move(remote)};
  Result<CtlStream> stream = co_await open_item(dir, std::move(peer), std::move(req));
  if (!stream) co_return stream.error();
  // The note of a resumed file is the command's own line, not a log line.
  auto note = [](const std::string& text) { std::cerr << "  " << escape_controls(text) << "\n"; };
  tolva::ReceiveOptions options;
  options.place = std::move(*place);
  Result<tolva::ReceiveTotals> got = co_await tolva::receive_files(
      *stream, std::move(local_root), std::move(files), note, std::move(options));
  if (!got) co_return got.error();
  co_return got->bytes;
}

Task<Result<void>> remove_remote(fs::path dir, std::string peer, std::string remote) {
  Result<CtlStream> conn = co_await local_connect(dir);
  if (!conn) co_return conn.error();
  vq::msg::Req req = vq::msg::req::Rm{std::move(remote)};
  Result<Opened> opened = co_await open_on(std::move(*conn), std::move(peer), std::move(req));
  if (!opened) co_return opened.error();
  if (!opened->stream) co_return Error::msg(opened->why);
  co_return Result<void>{};
}

// Transfers and removals run this many at once, each on a stream of its own, so that the round
// trips of one overlap the others'; below the daemon's 64 connections per user, so that the
// user's other commands still get in.
constexpr std::size_t kSyncStreams = 48;
constexpr std::size_t kSyncBlockingThreads = 4;
// A file of at most one piece is read or written on the command's own thread: its few calls
// cost less there than the trips to the pool and back.
constexpr std::uint64_t kSyncInlineMax = tolva::kFileCopyBuffer;

// Runs `item(i)` for every i below `count`, at most `width` at once, started in index order;
// once an item returns false no further one starts. Ends when every started item has ended.
Task<void> in_window(std::size_t count, std::size_t width,
                     std::function<Task<bool>(std::size_t)> item) {
  std::size_t next = 0;
  bool stop = false;
  auto worker = [&]() -> Task<void> {
    while (!stop && next < count) {
      const std::size_t i = next++;
      if (!co_await item(i)) stop = true;
    }
  };
  const auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, worker(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t w = 0; w < std::min(width, count); ++w) {
    ops.push_back(asio::co_spawn(ex, worker(), asio::deferred));
  }
  if (ops.empty()) co_return;
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const std::exception_ptr& e : failures) {
    if (e) std::rethrow_exception(e);
  }
}

// Whether the peer can still be reached, asked again after an item failed: one new dial through
// the daemon. Failures of a burst wait for the one check under way; once the peer is lost every
// later failure is taken as that loss, not reported one by one.
class PeerWatch {
 public:
  PeerWatch(fs::path dir, std::string peer) : dir_(std::move(dir)), peer_(std::move(peer)) {}

  // False once the peer is lost.
  Task<bool> still_there() {
    auto guard = co_await checking_.lock();
    if (lost_) co_return false;
    tolva::IpcReq request = tolva::ipc::Ping{peer_};
    Result<nlohmann::json> reply = co_await control_value(dir_, std::move(request));
    if (!reply) {
      lost_ = error_chain(reply.error());
    } else if (!json_true(*reply, "ok")) {
      lost_ = json_str_or(*reply, "why", "对方没回");
    }
    co_return !lost_;
  }
  const std::optional<std::string>& lost() const { return lost_; }

 private:
  fs::path dir_;
  std::string peer_;
  vq::aio::AsyncMutex checking_;
  std::optional<std::string> lost_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Result<SyncArgs> parse_sync_args(const std::vector<std::string>& args) {
  SyncArgs out;
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    if (a == "--delete") {
      out.remove = true;
    } else if (a == "--dry-run" || a == "-n") {
      out.dry_run = true;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2 || positional[0].starts_with(':') == positional[1].starts_with(':')) {
    return Error::msg(std::string(kSyncUsage));
  }
  out.push = positional[1].starts_with(':');
  std::string remote = (out.push ? positional[1] : positional[0]).substr(1);
  while (remote.ends_with('/')) remote.pop_back();
  out.remote = std::move(remote);
  out.local = out.push ? positional[0] : positional[1];
  return out;
}

Task<CmdResult> cmd_sync(fs::path dir, std::string peer, std::vector<std::string> args) {
  Result<SyncArgs> parsed = parse_sync_args(args);
  if (!parsed) co_return parsed.error();
  const SyncArgs& a = *parsed;
  Result<std::string> absolute = absolute_local_path(a.local);
  if (!absolute) co_return absolute.error();
  const fs::path local_root = *absolute;
  const auto start = std::chrono::steady_clock::now();
  Result<SyncTree> local = scan_tree(local_root);
  if (!local) co_return local.error();
  Result<SyncTree> remote = co_await list_remote(dir, peer, a.remote, a.push);
  if (!remote) co_return remote.error();
  if (a.push) {
    struct stat st {};
    if (::stat(local_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      co_return Error::msg(local_root.string() + " 不是目录");
    }
  }
  const SyncTree& src = a.push ? *local : *remote;
  const SyncTree& dst = a.push ? *remote : *local;
  const SyncPlan plan = diff_trees(src, dst, a.remove);

  std::string line = fmt::format("{} {} {}:{}：源 {} 个文件；要传 {}、一样的 {}",
                                 local_root.string(), a.push ? "→" : "←", peer, a.remote,
                                 src.files.size(), plan.copy.size(), plan.same);
  if (a.remove) {
    line += fmt::format("、要删 {} 个文件 {} 个目录", plan.delete_files.size(),
                        plan.delete_dirs.size());
  }
  if (!plan.conflicts.empty())
    line += fmt::format("、一边文件一边目录不动 {}", plan.conflicts.size());
  std::cerr << line << "\n";
  for (const std::string& rel : plan.conflicts) {
    std::cerr << "  不动（一边是文件一边是目录）：" << escape_controls(rel) << "\n";
  }
  if (!src.skipped.empty()) {
    std::cerr << "  源里跳过的符号链接 / 特殊文件 " << src.skipped.size() << " 个（不同步）\n";
  }
  // As rsync does: a name that cannot travel is named, the rest goes on, and the status says
  // that the sync is not whole.
  for (const std::string& rel : src.not_utf8) {
    std::cerr << "  跳过 " << escape_controls(tolva::not_utf8_note(rel)) << "\n";
  }
  if (a.dry_run) {
    for (const std::string& rel : plan.copy) std::cout << "传 " << escape_controls(rel) << "\n";
    for (const std::string& rel : plan.delete_files)
      std::cout << "删 " << escape_controls(rel) << "\n";
    for (const std::string& rel : plan.delete_dirs)
      std::cout << "删目录 " << escape_controls(rel) << "/\n";
    co_return 0;
  }

  if (a.push && remote->missing && !plan.copy.empty()) {
    if (Result<void> made = co_await make_remote_root(dir, peer, a.remote); !made) {
      co_return made.error().context(fmt::format("建对方的 {}", a.remote));
    }
  }
  boost::asio::thread_pool blocking(kSyncBlockingThreads);
  PeerWatch watch(dir, peer);
  // The peer gone: one line, and a rerun takes up what is left.
  auto peer_lost = [&](std::uint64_t files, std::uint64_t bytes) -> CmdResult {
    std::cerr << fmt::format(
        "同步停了：连不上 {} 了（{}）；传了 {} 个文件 {} MB，{} 秒；再跑一次同样的 sync 接着传\n",
        peer, escape_controls(*watch.lost()), files, fixed1(static_cast<double>(bytes) / 1e6),
        fixed1(seconds_since(start)));
    return 1;
  };
  std::uint64_t copied = 0;
  std::uint64_t copied_bytes = 0;
  std::uint64_t deleted = 0;
  std::uint64_t failures = 0;
  {
    std::vector<std::optional<Result<std::uint64_t>>> moved(plan.copy.size());
    std::size_t reported = 0;
    // In plan order, whatever order the transfers end in.
    auto report = [&] {
      for (; reported < moved.size() && moved[reported]; ++reported) {
        const Result<std::uint64_t>& r = *moved[reported];
        if (!r) {
          std::cerr << "  传不了 " << escape_controls(plan.copy[reported]) << "："
                    << escape_controls(error_chain(r.error())) << "\n";
          ++failures;
          continue;
        }
        ++copied;
        copied_bytes += *r;
      }
    };
    std::optional<Error> unsafe;
    auto transfer = [&](std::size_t i) -> Task<bool> {
      const std::string& rel = plan.copy[i];
      Result<fs::path> target = join_safe(local_root, rel);
      if (!target) {
        unsafe = target.error();
        co_return false;
      }
      const std::string remote_path = a.remote + "/" + rel;
      const asio::any_io_executor pool = blocking.get_executor();
      const asio::any_io_executor files =
          src.files.at(rel).size <= kSyncInlineMax ? co_await asio::this_coro::executor : pool;
      // Not one conditional expression of two co_awaits: GCC 12 destroys the chosen result twice.
      Result<std::uint64_t> r;
      if (a.push) {
        r = co_await push_file(dir, peer, local_root, a.remote, rel, files);
      } else {
        r = co_await pull_file(dir, peer, local_root, rel, remote_path, pool, files);
      }
      if (!r && !co_await watch.still_there()) co_return false;
      moved[i] = std::move(r);
      report();
      co_return true;
    };
    co_await in_window(plan.copy.size(), kSyncStreams, transfer);
    report();
    if (unsafe) co_return *unsafe;
  }
  if (watch.lost()) co_return peer_lost(copied, copied_bytes);
  if (a.remove) {
    std::vector<std::string> removals = plan.delete_files;
    removals.insert(removals.end(), plan.delete_dirs.begin(), plan.delete_dirs.end());
    std::vector<std::optional<Result<void>>> removed(removals.size());
    std::size_t reported = 0;
    auto report = [&] {
      for (; reported < removed.size() && removed[reported]; ++reported) {
        const Result<void>& r = *removed[reported];
        if (!r) {
          std::cerr << "  删不了 " << escape_controls(removals[reported]) << "："
                    << escape_controls(error_chain(r.error())) << "\n";
          ++failures;
          continue;
        }
        ++deleted;
      }
    };
    auto remove_one = [&](std::size_t i) -> Task<bool> {
      const std::string& rel = removals[i];
      Result<void> r;
      if (a.push) {
        r = co_await remove_remote(dir, peer, a.remote + "/" + rel);
      } else {
        Result<fs::path> target = join_safe(local_root, rel);
        r = target ? remove_sync_path(*target) : Result<void>(target.error());
      }
      if (!r && a.push && !co_await watch.still_there()) co_return false;
      removed[i] = std::move(r);
      report();
      co_return true;
    };
    // Files at once; then directories a depth at a time, deepest first, so that each is empty
    // by the time it is removed.
    std::size_t begin = 0;
    auto run_from = [&](std::size_t end) -> Task<void> {
      co_await in_window(end - begin, kSyncStreams,
                         [&, first = begin](std::size_t i) { return remove_one(first + i); });
      begin = end;
    };
    co_await run_from(plan.delete_files.size());
    while (begin < removals.size() && !watch.lost()) {
      std::size_t end = begin + 1;
      while (end < removals.size() && depth(removals[end]) == depth(removals[begin])) ++end;
      co_await run_from(end);
    }
    report();
  }
  if (watch.lost()) co_return peer_lost(copied, copied_bytes);
  const std::size_t not_sent = src.not_utf8.size();
  std::cerr << fmt::format(
      "同步完：传了 {} 个文件 {} MB{}，{} 秒{}{}\n", copied,
      fixed1(static_cast<double>(copied_bytes) / 1e6),
      a.remove ? fmt::format("，删了 {} 个", deleted) : "", fixed1(seconds_since(start)),
      failures != 0 ? fmt::format("；{} 项失败", failures) : "",
      not_sent != 0 ? fmt::format("；跳过 {} 个名字不是 UTF-8 的", not_sent) : "");
  co_return failures != 0 || not_sent != 0 ? 1 : 0;
}

// ---- send
// ------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kDownloads = "~/Downloads";

// The last component as a path's own parser gives it: trailing separators and "." do not
// count, and a root or ".." has none.
std::optional<std::string> final_component(std::string_view path) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

Task<Result<std::string>> set_peer_clipboard_files(fs::path dir, std::string peer,
                                                   std::vector<std::string> paths) {
  vq::msg::Req req = vq::msg::req::Clip{"set_files", std::nullopt};
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(req));
  if (!opened) {
    const std::string text = error_chain(opened.error());
    if (text.find("不认识 set_files") != std::string::npos) {
      co_return Error::msg("对方的 tolva 版本旧，不能把文件放进剪贴板");
    }
    co_return opened.error();
  }
  const nlohmann::json body{{"paths", std::move(paths)}};
  Result<void> written = co_await vq::msg::write_msg_body(opened->stream, body.dump());
  if (!written) co_return written.error();
  auto reply = co_await vq::msg::read_msg_max<vq::msg::Resp>(opened->stream, kReplyMax);
  if (!reply) co_return reply.error();
  if (!*reply) co_return Error::msg("对方没回就断了");
  if (!(*reply)->ok) co_return Error::msg((*reply)->why.value_or(""));
  co_return std::string();
}

}  // namespace

Task<CmdResult> cmd_send(fs::path dir, std::string peer, std::vector<std::string> args) {
  if (args.empty()) co_return Error::msg("用法：vqs <ID> send <文件>...");
  const auto start = std::chrono::steady_clock::now();
  std::set<std::string, std::less<>> taken;
  {
    vq::msg::Req req = vq::msg::req::List{std::string(kDownloads)};
    Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(req));
    if (opened) {
      Result<Listing> listing = co_await recv_listing(opened->stream);
      if (listing) {
        for (const vq::msg::ListEntry& e : listing->entries) taken.insert(e.name);
      }
    }
  }
  boost::asio::thread_pool blocking(1);
  std::vector<std::string> sent;
  std::uint64_t sent_files = 0;
  std::uint64_t sent_bytes = 0;
  for (const std::string& arg : args) {
    std::optional<std::string> name = final_component(arg);
    if (!name) co_return Error::msg(arg + " 没有文件名");
    const std::string chosen = tolva::unique_name(lossy_utf8(*name), taken);
    taken.insert(chosen);
    const std::string remote = std::string(kDownloads) + "/" + chosen;
    vq::msg::Req req = vq::msg::req::Put{remote};
    Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(req));
    if (!opened) co_return opened.error().context("发 " + chosen);
    CtlStream& stream = opened->stream;
    Result<tolva::SendTotals> pushed =
        co_await tolva::send_files(stream, fs::path(arg), blocking.get_executor());
    if (!pushed) co_return pushed.error().context("发 " + chosen);
    stream.shutdown_send();
    auto result = co_await vq::msg::read_msg_max<vq::msg::FileMsg>(stream, kReplyMax);
    if (!result) co_return result.error().context("发 " + chosen);
    const auto* end = *result ? std::get_if<vq::msg::file_msg::End>(&**result) : nullptr;
    if (end == nullptr) {
      const auto* error = *result ? std::get_if<vq::msg::file_msg::Error>(&**result) : nullptr;
      Error failed = error != nullptr ? Error::msg("对方没收完：" + error->why)
                                      : Error::msg("对方没回结果就断了");
      co_return failed.context("发 " + chosen);
    }
    sent_files += end->files;
    sent_bytes += end->bytes;
    sent.push_back(remote);
  }
  Result<std::string> clipped = co_await set_peer_clipboard_files(dir, peer, sent);
  for (const std::string& path : sent) std::cout << escape_controls(path) << "\n";
  std::cout.flush();
  std::cerr << sent_files << " 个文件，" << fixed1(static_cast<double>(sent_bytes) / 1e6) << " MB，"
            << fixed1(seconds_since(start)) << " 秒\n";
  if (clipped) {
    std::cerr << "放进了对方的剪贴板\n";
    co_return 0;
  }
  std::cerr << "文件传过去了，但没放进对方的剪贴板："
            << escape_controls(error_chain(clipped.error())) << "\n";
  co_return 3;
}

}  // namespace vqs
