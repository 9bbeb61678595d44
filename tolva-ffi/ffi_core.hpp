// What every export of the C library shares: its own small runtime, the way handles are
// numbered, how texts cross the boundary, and posting to the application's ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "tolva-ffi/tolva_ffi.h"
#include "vq-net/error.hpp"

namespace tolva::ffi {

// An internal failure: caught at the boundary of a guarded export and never crossing it.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- the library runtime ------------------------------------------------------------------------

// Two workers named "tolva-ffi", built on first use and never shut down. A failed build is
// raised as a Panic, now and on every later call.
boost::asio::io_context& runtime();
// A new strand of the runtime: one task's coroutines never run on both workers at once.
boost::asio::any_io_executor task_executor();

// Threads that drive an asynchronous runtime (ours, or the in-process daemon's) mark
// themselves; blocking on the runtime from such a thread would deadlock it.
void mark_runtime_thread();
bool on_runtime_thread();

// Runs `op` to completion on the runtime while the calling thread waits.
template <class T>
T block_on(boost::asio::awaitable<T> op) {
  if (on_runtime_thread()) throw Panic("在异步运行时的线程上不能等");
  return boost::asio::co_spawn(task_executor(), std::move(op), boost::asio::use_future).get();
}

// ---- texts across the boundary
// --------------------------------------------------------------------

bool valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The error text, cut at a character boundary to errlen - 1 bytes and NUL-terminated.
void write_error_text(char* errbuf, std::int32_t errlen, std::string_view text);
// A result text goes whole with its NUL or not at all: its length, or -1.
std::int32_t write_result_text(char* buf, std::int32_t len, std::string_view text);

// The data-directory argument, exactly as the caller passed it.
vq::Result<std::string> dir_arg(const char* dir);

inline constexpr std::string_view kPanicPrefix = "tolva-ffi 里 panic 了：";

// The text a caught internal failure carries: its message, else empty.
std::string panic_message(const std::exception_ptr& failure);

// The body of a guarded export, whose errors and internal failures become `failed` with the
// text in the error buffer.
template <class R, class Body>
R guarded(char* errbuf, std::int32_t errlen, R failed, Body&& body) {
  try {
    vq::Result<R> r = body();
    if (r) return *r;
    write_error_text(errbuf, errlen, r.error().text());
  } catch (...) {
    write_error_text(errbuf, errlen,
                     std::string(kPanicPrefix) + panic_message(std::current_exception()));
  }
  return failed;
}

// A guarded export without an error buffer.
template <class R, class Body>
R guarded(R failed, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failed;
  }
}

// ---- handles ---------------------------------------------------------------------------------

// Handles 1, 2, 3, … per table, never reused; a failed open takes no number. The table holds
// one reference; every call works on a reference of its own.
template <class T>
class HandleTable {
 public:
  std::int64_t insert(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const std::int64_t handle = next_.fetch_add(1);
    map_.emplace(handle, std::move(object));
    return handle;
  }
  std::shared_ptr<T> lookup(std::int64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(handle);
    return it == map_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> remove(std::int64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    map_.erase(it);
    return object;
  }
  std::vector<std::int64_t> handles() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    out.reserve(map_.size());
    for (const auto& [h, o] : map_) out.push_back(h);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, std::shared_ptr<T>> map_;
  std::atomic<std::int64_t> next_{1};
};

// ---- posting to the application's ports
// ---------------------------------------------------------------

// The application runtime's message record, as the library's header lays it out.
using PortMessage = tolva_post_message;
static_assert(sizeof(PortMessage) == 32);

using PostFn = bool (*)(std::int64_t port, PortMessage* message);

void set_post_fn(PostFn fn);
bool post_fn_set();
// Set when the application exits; never cleared.
void set_exiting();
bool exiting();

// False when posting is off (no post function, exiting) or the runtime refused the message.
bool post_null(std::int64_t port);
bool post_int64(std::int64_t port, std::int64_t value);
bool post_bytes(std::int64_t port, std::span<const std::uint8_t> bytes);

}  // namespace tolva::ffi
