// File copies for the application: a connection to the daemon, the peer's `get` or `put`, and
// then the sender and receiver that `vqs cp` and the daemon run, with the copy's progress and
// end told as events. A copy is one task on its own strand with a thread for its disk work.
#include "tolva-ffi/copy.hpp"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva-ffi/ipc_stream.hpp"
#include "tolva-ffi/tolva_ffi.h"
#include "tolva/core/ipc.hpp"
#include "tolva/files/files_recv.hpp"
#include "tolva/files/files_send.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/text.hpp"

namespace tolva::ffi {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using vq::Error;
using vq::Result;

static_assert(kCopyKeepExisting == TOLVA_COPY_KEEP_EXISTING);

namespace {

// A reply or record of the daemon's is read up to this size.
constexpr std::size_t kCopyReplyMax = 65536;
// Progress events: at most one in this time, so that a fast copy does not flood the caller.
constexpr auto kProgressEvery = std::chrono::milliseconds(150);

struct CopyArgs {
  std::string dir;
  std::string peer;
  bool upload = false;
  std::string remote;
  std::string local;
  bool keep_existing = false;
};

// One copy. The callback and its user are guarded by `mutex` (free clears them while an event
// may be on its way); everything else is the strand's.
struct Copy {
  std::int64_t handle = 0;
  asio::any_io_executor strand;
  std::recursive_mutex mutex;
  CopyEventFn on_event = nullptr;
  void* user = nullptr;

  bool cancelled = false;
  CtlStream::Impl* conn = nullptr;  // the copy's connection while it is open
  std::uint64_t moved = 0;
  std::optional<std::chrono::steady_clock::time_point> last;

  void emit(const Json& event) {
    // Paths and texts may hold bytes that are not UTF-8; the caller gets U+FFFD for them.
    const std::string text = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(mutex);
    if (on_event != nullptr)
      on_event(user, handle, text.data(), static_cast<std::int64_t>(text.size()));
  }

  void count(std::size_t n) {
    moved += n;
    const auto now = std::chrono::steady_clock::now();
    if (last && now - *last <= kProgressEvery) return;
    last = now;
    emit(Json{{"bytes", moved}, {"files", 0}});
  }

  void stop() {
    cancelled = true;
    if (conn != nullptr) conn->reset();
  }
};

HandleTable<Copy>& copies() {
  // The library's handle table, not a daemon run's; lives until the process ends.
  static auto* table = new HandleTable<Copy>;
  return *table;
}

// The copy's connection, counting the file bytes that move (reads of a download, writes of an
// upload). Once the copy is cancelled every operation ends as the stream's end (reads) or a
// broken pipe (writes), so that the receiver keeps a part file as after a lost connection.
class Counted final : public CtlStream::Impl {
 public:
  Counted(CtlStream inner, std::shared_ptr<Copy> copy, bool count_reads)
      : inner_(std::move(inner)), copy_(std::move(copy)), count_reads_(count_reads) {}

 private:
  auto watched(CtlStream::IoHandler handler, bool reading) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    return asio::bind_cancellation_slot(
        slot, [copy = copy_, reading, counts = reading == count_reads_, h = std::move(handler)](
                  boost::system::error_code ec, std::size_t n) mutable {
          if (copy->cancelled) {
            if (reading) {
              ec = asio::error::eof;
            } else {
              ec = asio::error::broken_pipe;
            }
            n = 0;
          } else if (counts && n > 0) {
            copy->count(n);
          }
          std::move(h)(ec, n);
        });
  }

 public:
  CtlStream::executor_type executor() const override { return inner_.get_executor(); }
  void read(asio::mutable_buffer buffer, CtlStream::IoHandler handler) override {
    inner_.async_read_some(buffer, watched(std::move(handler), true));
  }
  void write(asio::const_buffer buffer, CtlStream::IoHandler handler) override {
    inner_.async_write_some(buffer, watched(std::move(handler), false));
  }
  void shutdown_send() override { inner_.shutdown_send(); }
  void reset() override { inner_.reset(0); }
  std::optional<std::size_t> unread_sent() const override { return inner_.unread_sent(); }

 private:
  CtlStream inner_;
  std::shared_ptr<Copy> copy_;
  bool count_reads_;
};

// Blocking. What an upload of `top` will send: a file's size, or the sizes of the files below a
// folder without following links or entering folders whose names cannot travel.
std::uint64_t tree_size(const fs::path& top) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(top, ec);
  if (ec) return 0;
  if (fs::is_regular_file(st)) return fs::file_size(top, ec);
  if (!fs::is_directory(st)) return 0;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry;
    const fs::file_status s = it->symlink_status(entry);
    if (entry) continue;
    if (!vq::valid_utf8(it->path().filename().native())) {
      if (fs::is_directory(s)) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(s)) {
      const std::uintmax_t size = it->file_size(entry);
      if (!entry) total += size;
    }
  }
  return total;
}

// What was left out, as the sender named it, and the links, which are never made.
Json left_out(std::uint64_t skipped, const std::vector<std::string>& notes,
              const LinkNotes& links) {
  Json out = Json::array();
  for (const std::string& note : notes) out.push_back(note);
  if (skipped > notes.size())
    out.push_back(fmt::format("……还有 {} 项没列出", skipped - notes.size()));
  for (const std::string& link : links.lines()) out.push_back(link + "（符号链接，不带）");
  if (links.more() != 0) out.push_back(fmt::format("……还有 {} 个符号链接没列出", links.more()));
  return out;
}

Json failed(const Error& e) { return Json{{"error", e.text()}}; }

// The copy up to its last event, which it returns.
asio::awaitable<Json> copy_body(std::shared_ptr<Copy> copy, CopyArgs a) {
  // File system calls, one at a time, off the runtime's workers.
  asio::thread_pool pool(1);
  const asio::any_io_executor blocking = pool.get_executor();
  const fs::path local(a.local);
  vq::msg::Req request;
  if (a.upload) {
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0) co_return Json{{"error", a.local + " 不存在"}};
    // A top item whose name cannot travel leaves nothing to send: the peer is not even asked.
    if (Result<void> named = check_top_name(local); !named) co_return failed(named.error());
    const std::uint64_t total =
        co_await run_blocking(blocking, [&local] { return tree_size(local); });
    copy->emit(Json{{"total", total}});
    request = vq::msg::req::Put{a.remote};
  } else {
    request = vq::msg::req::Get{a.remote};
  }

  Result<CtlStream> opened = co_await connect_daemon(fs::path(a.dir), copy->strand);
  if (!opened) co_return failed(opened.error());
  auto counted = std::make_unique<Counted>(std::move(*opened), copy, !a.upload);
  copy->conn = counted.get();
  CtlStream stream(std::move(counted));
  struct Unhook {
    Copy& copy;
    ~Unhook() { copy.conn = nullptr; }
  } unhook{*copy};
  if (copy->cancelled) copy->conn->reset();
  copy->emit(Json{{"h", copy->handle}});

  ipc::Open open;
  open.peer = a.peer;
  open.req = std::move(request);
  const IpcReq wrapped = std::move(open);
  if (Result<void> w = co_await vq::msg::write_msg(stream, wrapped); !w)
    co_return failed(w.error());
  Result<std::optional<Json>> reply = co_await vq::msg::read_msg_max<Json>(stream, kCopyReplyMax);
  if (!reply) co_return failed(reply.error());
  if (!*reply) co_return Json{{"error", "后台没回就关了"}, {"auth", nullptr}};
  const Json& r = **reply;
  if (!r.is_object() || r.value("ok", Json()) != Json(true)) {
    std::string why = "后台没回就关了";
    if (r.is_object() && r.contains("why") && r["why"].is_string())
      why = r["why"].get<std::string>();
    Json auth = r.is_object() && r.contains("auth") ? r["auth"] : Json();
    co_return Json{{"error", why}, {"auth", std::move(auth)}};
  }
  copy->moved = 0;

  if (!a.upload) {
    ReceiveOptions options;
    options.keep_existing = a.keep_existing;
    options.on_top = [&copy](const fs::path&, std::optional<std::uint64_t> size) {
      if (size) copy->emit(Json{{"total", *size}});
    };
    // A resumed file shows in its progress, not as a note: what its part file held counts.
    options.on_resumed = [&copy](std::uint64_t held) { copy->count(held); };
    std::optional<std::pair<fs::path, std::uint64_t>> kept;
    options.on_kept = [&kept](const fs::path& part, std::uint64_t held) {
      kept.emplace(part, held);
    };
    Result<ReceiveTotals> got = co_await receive_files(
        stream, local, blocking, [](const std::string&) {}, std::move(options));
    if (!got) {
      // A stopped file's part file stays for the next download of it, which continues there:
      // the caller can say where it is.
      Json out = failed(got.error());
      if (kept) {
        out["kept"] = path_text(kept->first);
        out["held"] = kept->second;
      }
      co_return out;
    }
    copy->emit(Json{{"bytes", got->bytes}, {"files", got->files}});
    co_return Json{{"done", true},
                   {"where", path_text(got->top.empty() ? local : got->top)},
                   {"skipped", left_out(got->skipped, got->skipped_names, got->links)}};
  }

  Result<SendTotals> sent = co_await send_files(stream, local, blocking);
  if (!sent) co_return failed(sent.error());
  stream.shutdown_send();
  Result<std::optional<vq::msg::FileMsg>> last =
      co_await vq::msg::read_msg_max<vq::msg::FileMsg>(stream, kCopyReplyMax);
  if (!last) co_return failed(last.error());
  if (!*last) co_return Json{{"error", "对方没回结果就断了"}};
  if (const auto* e = std::get_if<vq::msg::file_msg::Error>(&**last)) {
    co_return Json{{"error", "对方没收完：" + e->why}};
  }
  if (!std::holds_alternative<vq::msg::file_msg::End>(**last)) {
    co_return Json{{"error", "对方没回结果就断了"}};
  }
  copy->emit(Json{{"bytes", sent->bytes}, {"files", sent->files}});
  co_return Json{{"done", true},
                 {"where", a.remote},
                 {"skipped", left_out(sent->skipped.size(), sent->skipped, sent->links)}};
}

asio::awaitable<void> run_copy(std::shared_ptr<Copy> copy, CopyArgs a) {
  Json last;
  try {
    last = co_await copy_body(copy, std::move(a));
  } catch (...) {
    last = Json{{"error", std::string(kPanicPrefix) + panic_message(std::current_exception())}};
  }
  copy->emit(last);
}

// A text argument: UTF-8, not null.
Result<std::string> text_arg(const char* text, std::string_view what) {
  if (text == nullptr) return Error::msg(fmt::format("{}是空指针", what));
  std::string_view bytes(text);
  if (!valid_utf8(bytes)) return Error::msg(fmt::format("{}不是 UTF-8", what));
  return std::string(bytes);
}

}  // namespace

Result<std::int64_t> copy_start(const char* dir, const char* peer, std::int32_t direction,
                                const char* remote, const char* local, std::int32_t flags,
                                CopyEventFn on_event, void* user) {
  if (exiting()) return Error::msg("程序在退出");
  CopyArgs a;
  Result<std::string> d = dir_arg(dir);
  if (!d) return d.error();
  a.dir = std::move(*d);
  Result<std::string> p = text_arg(peer, "对方");
  if (!p) return p.error();
  a.peer = std::move(*p);
  Result<std::string> r = text_arg(remote, "对方的路径");
  if (!r) return r.error();
  a.remote = std::move(*r);
  Result<std::string> l = text_arg(local, "本机的路径");
  if (!l) return l.error();
  a.local = std::move(*l);
  if (direction != kCopyDownload && direction != kCopyUpload) return Error::msg("方向不对");
  if (on_event == nullptr) return Error::msg("没有事件回调");
  a.upload = direction == kCopyUpload;
  a.keep_existing = (flags & kCopyKeepExisting) != 0;

  auto copy = std::make_shared<Copy>();
  copy->strand = task_executor();
  copy->on_event = on_event;
  copy->user = user;
  const std::int64_t handle = copies().insert(copy);
  copy->handle = handle;
  const asio::any_io_executor strand = copy->strand;
  asio::co_spawn(strand, run_copy(std::move(copy), std::move(a)), vq::aio::LogFailure("拷贝"));
  return handle;
}

std::int32_t copy_cancel(std::int64_t handle) {
  std::shared_ptr<Copy> copy = copies().lookup(handle);
  if (!copy) return -1;
  asio::post(copy->strand, [copy] { copy->stop(); });
  return 0;
}

void copy_free(std::int64_t handle) {
  std::shared_ptr<Copy> copy = copies().remove(handle);
  if (!copy) return;
  {
    std::lock_guard lock(copy->mutex);
    copy->on_event = nullptr;
    copy->user = nullptr;
  }
  asio::post(copy->strand, [copy] { copy->stop(); });
}

}  // namespace tolva::ffi

namespace ffi = tolva::ffi;

extern "C" TOLVA_FFI_API int64_t tolva_copy_start(const char* dir, const char* peer,
                                                  int32_t direction, const char* remote,
                                                  const char* local, int32_t flags,
                                                  tolva_copy_event_fn on_event, void* user,
                                                  char* errbuf, int32_t errlen) {
  return ffi::guarded<std::int64_t>(errbuf, errlen, -1, [&] {
    return ffi::copy_start(dir, peer, direction, remote, local, flags, on_event, user);
  });
}

extern "C" TOLVA_FFI_API int32_t tolva_copy_cancel(int64_t copy) {
  return ffi::guarded<std::int32_t>(-1, [&] { return ffi::copy_cancel(copy); });
}

extern "C" TOLVA_FFI_API void tolva_copy_free(int64_t copy) {
  try {
    ffi::copy_free(copy);
  } catch (...) {
  }
}
