// The mount table of the run and the requests that change or list it.
#include "tolva/daemon/mount_table.hpp"

#include <sys/mount.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/ipc.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/oneshot.hpp"
#include "vq-fs/log.hpp"
#include "vq-net/record.hpp"
#include "vq-net/replace_file.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::IoKind;
using vq::Result;

namespace {

std::shared_ptr<spdlog::logger> mount_table_log() { return target_logger("tolva::daemon"); }

struct KeyParts {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

KeyParts key_parts(std::string_view key) {
  KeyParts out;
  out.absolute = !key.empty() && key.front() == '/';
  while (!key.empty()) {
    const std::size_t slash = key.find('/');
    std::string_view part = key.substr(0, slash);
    if (!part.empty()) out.parts.push_back(part);
    if (slash == std::string_view::npos) break;
    key.remove_prefix(slash + 1);
  }
  return out;
}

using ProbeOutcome = Result<vq::fs::FsCallReply>;

asio::awaitable<void> probe_attempt(vq::fs::FsTransport transport,
                                    vq::aio::OneShotSender<ProbeOutcome> tx) {
  try {
    const vq::fs::FsReq request{vq::fs::req::Statfs{""}};
    const vq::fs::FsData none = vq::fs::empty_data();
    ProbeOutcome got = co_await transport(request, none);
    tx.send(std::move(got));
  } catch (const std::exception& e) {
    ProbeOutcome failed = Error::io(IoKind::other, e.what());
    tx.send(std::move(failed));
  }
}

// One statfs of the remote directory: whether it is read-only.
asio::awaitable<Result<bool>> probe_readonly(vq::fs::FsTransport transport,
                                             std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = vq::aio::make_oneshot<ProbeOutcome>(ex);
  asio::co_spawn(ex, probe_attempt(std::move(transport), std::move(tx)),
                 vq::aio::LogFailure("挂载的探测", mount_table_log()));
  auto got =
      co_await rx.receive(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  if (std::holds_alternative<vq::aio::OneShotExpired>(got)) {
    co_return Error::io(
        IoKind::timed_out,
        fmt::format("对方 {} 秒没回",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (std::holds_alternative<vq::aio::OneShotClosed>(got)) {
    co_return Error::io(IoKind::other, "请求没有结果");
  }
  ProbeOutcome& outcome = std::get<ProbeOutcome>(got);
  if (!outcome) co_return outcome.error();
  const vq::fs::FsResp& reply = outcome->reply;
  if (const auto* st = std::get_if<vq::fs::resp::Statfs>(&reply)) co_return st->st.readonly;
  if (const auto* e = std::get_if<vq::fs::resp::Err>(&reply)) {
    co_return vq::fs::errno_error(e->errno_value);
  }
  co_return Error::io(IoKind::invalid_data, fmt::format("对方回了 {}", vq::rec::debug_text(reply)));
}

asio::awaitable<void> release_on(asio::any_io_executor pool, std::shared_ptr<vq::fs::Mount> mount) {
  auto job = [mount = std::move(mount)]() mutable {
    mount->release();
    mount.reset();
  };
  try {
    co_await run_blocking(std::move(pool), std::move(job));
  } catch (const std::exception& e) {
    mount_table_log()->warn("卸载没做完：{}", e.what());
  }
}

// Steps that need the driver, the peer and the kernel: the volume, or the error as it comes.
asio::awaitable<Result<std::shared_ptr<vq::fs::Mount>>> mount_new(std::shared_ptr<MountTable> table,
                                                                  vq::fs::VolumeRequest request,
                                                                  asio::any_io_executor pool) {
  if (!table->fuse_ready) {
    auto check = [] { return vq::fs::fuse_check(vq::fs::fuse_check_env()); };
    Result<std::string> version = co_await run_blocking(pool, std::move(check));
    if (!version) co_return version.error();
    vq::fs::fs_log("vq_fs::client")->info("目录映射：用 FUSE {}", *version);
  }
  Result<bool> readonly = co_await probe_readonly(request.transport, request.opts.attempt_timeout);
  if (!readonly) co_return readonly.error();
  request.readonly = *readonly;
  auto job = [request = std::move(request)]() mutable {
    return vq::fs::mount_volume(std::move(request));
  };
  try {
    co_return co_await run_blocking(std::move(pool), std::move(job));
  } catch (const std::exception& e) {
    co_return Error::io(IoKind::other, e.what());
  }
}

}  // namespace

bool MountKeyLess::operator()(const std::string& a, const std::string& b) const {
  const KeyParts pa = key_parts(a);
  const KeyParts pb = key_parts(b);
  if (pa.absolute != pb.absolute) return pa.absolute < pb.absolute;
  return std::lexicographical_compare(pa.parts.begin(), pa.parts.end(), pb.parts.begin(),
                                      pb.parts.end());
}

namespace {

// A process slot (the mount table's): the live tables of the process. A daemon stopped by a signal
// leaves through std::exit, which destroys no run, and a mount left behind would answer ENOTCONN
// until someone detached it.
struct LiveTables {
  std::mutex mutex;
  std::set<MountTable*> tables;
};

void release_live_tables();

LiveTables& live_tables() {
  static LiveTables live;
  // Registered after `live` is made, so it runs before `live` goes.
  static const bool hooked = std::atexit(release_live_tables) == 0;
  static_cast<void>(hooked);
  return live;
}

void release_live_tables() {
  std::vector<MountTable*> all;
  {
    std::lock_guard lk(live_tables().mutex);
    all.assign(live_tables().tables.begin(), live_tables().tables.end());
  }
  for (MountTable* t : all) t->release_all();
}

}  // namespace

MountTable::MountTable() {
  LiveTables& live = live_tables();
  std::lock_guard lk(live.mutex);
  live.tables.insert(this);
}

MountTable::~MountTable() {
  {
    LiveTables& live = live_tables();
    std::lock_guard lk(live.mutex);
    live.tables.erase(this);
  }
  release_all();
}

void MountTable::release_all() {
  std::vector<std::shared_ptr<vq::fs::Mount>> all;
  {
    std::lock_guard lk(mutex);
    for (auto& [key, entry] : entries) all.push_back(std::move(entry.mount));
    entries.clear();
  }
  for (const auto& m : all) m->release();
  if (!all.empty()) note_mounts(*this);
}

// The record: one entry per mount, "+" when the mount made its folder or "=", the folder, NUL.
void note_mounts(MountTable& table) {
  if (table.record.empty()) return;
  std::string bytes;
  {
    std::lock_guard lk(table.mutex);
    for (const auto& [key, entry] : table.entries) {
      bytes += entry.mount->made_folder() ? '+' : '=';
      bytes += entry.mount->mountpoint();
      bytes.push_back('\0');
    }
  }
  std::error_code ec;
  if (bytes.empty()) {
    std::filesystem::remove(table.record, ec);
    return;
  }
  if (Result<void> w = vq::replace_file(table.record, bytes); !w) {
    mount_table_log()->warn("记不下挂着的目录：{}", full_text(w.error()));
  }
}

void take_up_mount_record(MountTable& table, std::filesystem::path record) {
  std::string bytes;
  {
    std::ifstream in(record, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\0', pos);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view entry(bytes.data() + pos, end - pos);
    pos = end + 1;
    if (entry.size() < 2 || (entry[0] != '+' && entry[0] != '=')) continue;
    const std::string folder(entry.substr(1));
    // Only a FUSE mount whose daemon is gone answers ENOTCONN; a live one is left alone.
    struct statfs st {};
    if (::statfs(folder.c_str(), &st) == 0 || errno != ENOTCONN) continue;
    if (::umount2(folder.c_str(), MNT_DETACH) != 0) {
      const int e = errno;
      mount_table_log()->warn("目录映射：上次留下的挂载点 {} 卸不下：{}", folder, std::strerror(e));
      continue;
    }
    mount_table_log()->warn("目录映射：{} 是上次留下的挂载点（卷已经没了），卸下了", folder);
    if (entry[0] == '+') ::rmdir(folder.c_str());
  }
  table.record = std::move(record);
  note_mounts(table);
}

std::string trim_path_end(std::string_view local) {
  std::string_view rest = local;
  while (!rest.empty() && (rest.back() == '\\' || rest.back() == '/')) rest.remove_suffix(1);
  if (rest.size() == 2 && rest[1] == ':') {
    std::string key(rest);
    if (key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 'a' + 'A');
    return key;
  }
  return std::string(local);
}

bool is_eperm(const Error& error) { return full_text(error).ends_with("(os error 1)"); }

asio::awaitable<Result<std::string>> fs_mount_peer(std::shared_ptr<MountTable> table,
                                                   vq::fs::FsTransport transport, std::string peer,
                                                   std::string path, std::string local,
                                                   MountFor who, asio::any_io_executor pool) {
  const std::string key = trim_path_end(local);
  vq::aio::AsyncSemaphore::Guard held = co_await table->mount_lock.lock();
  {
    std::lock_guard lk(table->mutex);
    auto it = table->entries.find(key);
    if (it != table->entries.end()) {
      if (it->second.peer == peer && it->second.path == path) {
        co_return fmt::format("{}:{} 已经挂在 {}", peer, path, key);
      }
      co_return Error::msg(
          fmt::format("{} 已经挂着 {} 的 {}，先卸下", key, it->second.peer, it->second.path));
    }
  }
  vq::fs::VolumeRequest request;
  request.mountpoint = key;
  request.transport = std::move(transport);
  request.ex = co_await asio::this_coro::executor;
  request.opts.name = fmt::format("tolva:{}:{}", peer, path);
  request.shared = who.shared;
  request.owner = who.owner;
  Result<std::shared_ptr<vq::fs::Mount>> mounted =
      co_await mount_new(table, std::move(request), pool);
  if (!mounted) {
    const Error& e = mounted.error();
    if (is_eperm(e)) {
      co_return Error::io(
          e.kind(),
          fmt::format("挂 {} 的 {}：{}（多半是这个目录不在对方「允许挂的目录」里：请对方在 "
                      "设置 → 谁能连我 → 允许挂的目录 里加上它，或者给本机开「文件」）",
                      peer, path, full_text(e)));
    }
    co_return e.context(fmt::format("挂 {} 的 {}", peer, path));
  }
  table->fuse_ready = true;
  const std::string ro = (*mounted)->readonly() ? "（只读）" : "";
  mount_table_log()->info("挂上了 {}:{} → {}{}", peer, path, key, ro);
  std::shared_ptr<vq::fs::Mount> replaced;
  {
    std::lock_guard lk(table->mutex);
    MountEntry& slot = table->entries[key];
    replaced = std::move(slot.mount);
    slot = MountEntry{peer, path, std::move(*mounted)};
  }
  note_mounts(*table);
  held = {};
  if (replaced) co_await release_on(pool, std::move(replaced));
  co_return fmt::format("{}:{} 挂到 {}{}", peer, path, key, ro);
}

asio::awaitable<bool> unmount(std::shared_ptr<MountTable> table, std::string local,
                              asio::any_io_executor pool) {
  const std::string key = trim_path_end(local);
  std::shared_ptr<vq::fs::Mount> removed;
  {
    std::lock_guard lk(table->mutex);
    auto it = table->entries.find(key);
    if (it != table->entries.end()) {
      removed = std::move(it->second.mount);
      table->entries.erase(it);
    }
  }
  if (!removed) co_return false;
  note_mounts(*table);
  co_await release_on(std::move(pool), std::move(removed));
  co_return true;
}

nlohmann::json list_mounts(MountTable& table) {
  std::vector<MountInfo> all;
  {
    std::lock_guard lk(table.mutex);
    for (const auto& [key, entry] : table.entries) {
      all.push_back(MountInfo{key, entry.path, entry.peer, entry.mount->readonly()});
    }
  }
  return mounts_answer(std::move(all));
}

std::shared_ptr<MountTable> make_mount_table() { return std::make_shared<MountTable>(); }

void release_mounts(MountTable& table) { table.release_all(); }

}  // namespace tolva
