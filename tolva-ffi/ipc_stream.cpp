// Byte streams to a daemon's control channel: reads and writes on a strand, and their exports.
#include "tolva-ffi/ipc_stream.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva/core/share.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"

namespace tolva::ffi {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vq::aio::race_operators;
using vq::Error;
using vq::Result;

// ---- one stream
// ----------------------------------------------------------------------------------

class IpcStream::Watch {
 public:
  // Puts the signal on the stream's list for as long as the operation lives, so that close can
  // reach it. The list holds the signal's address, which is why a Watch cannot be copied. No lock
  // guards the list; running on the strand does that.
  explicit Watch(IpcStream& stream) : stream_(stream) { stream_.waiting_.push_back(&signal_); }
  ~Watch() { std::erase(stream_.waiting_, &signal_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  IpcStream& stream_;
  asio::cancellation_signal signal_;
};

IpcStream::IpcStream(asio::any_io_executor strand, CtlStream conn)
    : strand_(std::move(strand)), conn_(std::move(conn)) {}

asio::awaitable<std::int64_t> IpcStream::read(std::span<std::uint8_t> into) {
  if (closed_) co_return -1;
  Watch watch(*this);
  // Reads take turns here. The same slot serves the wait for the lock and then the read itself, so
  // a close ends whichever of the two is under way.
  vq::aio::AsyncMutex::Guard held = co_await reading_.lock(watch.slot());
  if (!held) co_return -1;
  // Checked again because a close may come after the lock was granted but before this coroutine
  // resumes; its signal then finds no operation to cancel, and only the flag tells.
  if (closed_) co_return -1;
  auto [ec, n] = co_await conn_.async_read_some(
      asio::buffer(into.data(), into.size()),
      asio::bind_cancellation_slot(watch.slot(), asio::as_tuple(asio::use_awaitable)));
  if (!ec) co_return static_cast<std::int64_t>(n);
  if (ec == asio::error::eof) co_return 0;
  co_return -1;
}

asio::awaitable<bool> IpcStream::write(std::span<const std::uint8_t> data) {
  if (closed_) co_return false;
  Watch watch(*this);
  // async_write may take several smaller writes; the lock keeps the bytes of two writers from
  // mixing.
  vq::aio::AsyncMutex::Guard held = co_await writing_.lock(watch.slot());
  if (!held) co_return false;
  if (closed_) co_return false;
  auto [ec, n] = co_await asio::async_write(
      conn_, asio::buffer(data.data(), data.size()),
      asio::bind_cancellation_slot(watch.slot(), asio::as_tuple(asio::use_awaitable)));
  // False does not mean that nothing was sent: part of the data may have gone out before the error
  // or the close.
  co_return !ec && n == data.size();
}

asio::awaitable<void> IpcStream::close() {
  // Set before the signals, so that operations starting later or resuming with the lock in hand
  // see it and give up.
  closed_ = true;
  // Cancelled operations complete later through the executor, so the list stays put here.
  const std::vector<asio::cancellation_signal*> waiting = waiting_;
  for (asio::cancellation_signal* signal : waiting) signal->emit(asio::cancellation_type::all);
  // Both kinds of end shut down at once, well inside the time a close may take for it.
  if (vq::aio::AsyncMutex::Guard held = writing_.try_lock()) conn_.shutdown_send();
  co_return;
}

// ---- the table and the exports' bodies ----------------------------------------------------------

namespace {

HandleTable<IpcStream>& streams() {
  // The library's handle table, not a daemon run's; lives until the process ends.
  static auto* table = new HandleTable<IpcStream>;
  return *table;
}

// Runs `op` on the stream's strand while the caller waits.
template <class T>
T block_on_strand(const asio::any_io_executor& strand, asio::awaitable<T> op) {
  // Blocking here could hold up the very thread that has to run the operation, and neither would
  // ever finish.
  if (on_runtime_thread()) throw Panic("在异步运行时的线程上不能等");
  return asio::co_spawn(strand, std::move(op), asio::use_future).get();
}

struct Connected {
  Result<CtlStream> stream;
};

asio::awaitable<Connected> connect_pipe(fs::path dir) {
  Result<CtlStream> stream = co_await connect_control_pipe(std::move(dir));
  co_return Connected{std::move(stream)};
}

asio::awaitable<Result<CtlStream>> connect_limited(fs::path dir) {
  const fs::path socket = control_socket_path(dir);
  std::variant<Connected, std::monostate> first =
      co_await (connect_pipe(std::move(dir)) || vq::aio::sleep_for(std::chrono::seconds(3)));
  if (first.index() == 1) co_return Error::msg("连本机的 tolva 3 秒没连上");
  Connected got = std::move(std::get<0>(first));
  if (got.stream) co_return std::move(*got.stream);
  // The connect names the socket itself; the error keeps only what went wrong.
  const Error& e = got.stream.error();
  // Goes one level down when there is a cause, else keeps the error itself; the text with the
  // socket path is then put on it.
  const Error& why = e.cause() != nullptr ? *e.cause() : e;
  co_return why.context(fmt::format("连不上本机的 tolva（{}）", socket.string()));
}

// Holds the stream in the coroutine's frame, so ipc_close on another thread can drop the handle
// without destroying the stream under this read. The buffer is not owned: it stays valid because
// ipc_read blocks until the read is done.
asio::awaitable<std::int64_t> read_into(std::shared_ptr<IpcStream> stream,
                                        std::span<std::uint8_t> into) {
  co_return co_await stream->read(into);
}

asio::awaitable<bool> write_from(std::shared_ptr<IpcStream> stream,
                                 std::span<const std::uint8_t> data) {
  co_return co_await stream->write(data);
}

asio::awaitable<void> close_stream(std::shared_ptr<IpcStream> stream) { co_await stream->close(); }

asio::awaitable<void> stream_reader_task(std::shared_ptr<IpcStream> stream, std::int64_t port) {
  std::vector<std::uint8_t> chunk(kChunkBytes);
  // Ends on end of stream, an error, a close or a refused post. The single null that follows
  // closes the sequence and does not tell these apart.
  for (;;) {
    const std::int64_t n = co_await stream->read(chunk);
    if (n <= 0) break;
    if (!post_bytes(port, std::span(chunk.data(), static_cast<std::size_t>(n)))) break;
  }
  post_null(port);
}

asio::awaitable<void> stream_writer_task(std::shared_ptr<IpcStream> stream,
                                         std::vector<std::uint8_t> data, std::int64_t port) {
  const bool ok = co_await stream->write(data);
  post_int64(port, ok ? static_cast<std::int64_t>(data.size()) : -1);
}

}  // namespace

asio::awaitable<Result<CtlStream>> connect_daemon(fs::path dir, asio::any_io_executor strand) {
  // A daemon in this process is taken without looking at `dir`.
  if (std::optional<CtlStream> conn = connect_in_process(strand)) co_return std::move(*conn);
  co_return co_await connect_limited(std::move(dir));
}

Result<std::int64_t> ipc_open(const char* dir) {
  if (exiting()) return Error::msg("程序在退出");
  Result<std::string> path = dir_arg(dir);
  if (!path) return path.error();
  // The strand of the stream from the start: the socket completes on it.
  asio::any_io_executor strand = task_executor();
  std::optional<CtlStream> conn = connect_in_process(strand);
  if (!conn) {
    // Only the pipe connection makes the caller wait, for about 3 s at most; on a runtime thread
    // it throws instead.
    Result<CtlStream> opened = block_on_strand(strand, connect_limited(fs::path(*path)));
    if (!opened) return opened.error();
    conn = std::move(*opened);
  }
  return streams().insert(std::make_shared<IpcStream>(strand, std::move(*conn)));
}

std::int64_t ipc_read(std::int64_t handle, std::uint8_t* buf, std::int64_t cap) {
  std::shared_ptr<IpcStream> stream = streams().lookup(handle);
  // A capacity of 0 is refused, since its result could not be told from the 0 that means end of
  // stream.
  if (!stream || buf == nullptr || cap <= 0) return -1;
  const std::span<std::uint8_t> into(buf, static_cast<std::size_t>(cap));
  return block_on_strand(stream->executor(), read_into(stream, into));
}

std::int64_t ipc_write(std::int64_t handle, const std::uint8_t* data, std::int64_t len) {
  std::shared_ptr<IpcStream> stream = streams().lookup(handle);
  // An empty write may come with a null pointer; with a length above 0 a null is refused.
  if (!stream || len < 0 || (data == nullptr && len != 0)) return -1;
  const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(len));
  return block_on_strand(stream->executor(), write_from(stream, bytes)) ? len : -1;
}

std::int32_t ipc_read_port(std::int64_t handle, std::int64_t port) {
  std::shared_ptr<IpcStream> stream = streams().lookup(handle);
  if (!stream || !post_fn_set()) return -1;
  // Copied out first: the call below moves `stream` away, and the order in which arguments are
  // evaluated is not fixed.
  asio::any_io_executor ex = stream->executor();
  asio::co_spawn(ex, stream_reader_task(std::move(stream), port),
                 vq::aio::LogFailure("本机连接的读取"));
  return 0;
}

std::int32_t ipc_write_port(std::int64_t handle, const std::uint8_t* data, std::int64_t len,
                            std::int64_t port) {
  std::shared_ptr<IpcStream> stream = streams().lookup(handle);
  if (!stream || len < 0 || !post_fn_set() || (data == nullptr && len != 0)) return -1;
  // The call returns without waiting for the write, so the task needs its own copy of the caller's
  // bytes.
  std::vector<std::uint8_t> copy;
  if (len > 0) copy.assign(data, data + len);
  asio::any_io_executor ex = stream->executor();
  asio::co_spawn(ex, stream_writer_task(std::move(stream), std::move(copy), port),
                 vq::aio::LogFailure("本机连接的写入"));
  return 0;
}

void ipc_close(std::int64_t handle) {
  // Leaves the table first, so later calls with this handle find nothing and a second close does
  // nothing. Operations under way hold their own reference.
  std::shared_ptr<IpcStream> stream = streams().remove(handle);
  if (!stream) return;
  asio::any_io_executor ex = stream->executor();
  if (on_runtime_thread()) {
    // Called back from a task: the close goes ahead without this thread waiting for it.
    asio::co_spawn(ex, close_stream(std::move(stream)), vq::aio::LogFailure("本机连接的关闭"));
    return;
  }
  // Waits until the signals have been raised; the cancelled operations may still finish after this
  // returns.
  asio::co_spawn(ex, close_stream(std::move(stream)), asio::use_future).get();
}

void ipc_close_all() {
  // Set before the loop, so that an ipc_open beginning from now on is refused and adds no new
  // stream.
  set_exiting();
  for (std::int64_t handle : streams().handles()) ipc_close(handle);
}

}  // namespace tolva::ffi
