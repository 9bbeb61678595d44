// An in-memory byte stream for tests: Asio asynchronous and blocking operations, scripted read
// and write sizes, injected errors and a log of write requests; alone or as two connected ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace vq::test {

namespace memory_stream_detail {

using boost::system::error_code;

struct Pipe;

// A read that found nothing to take and waits for data, an end or an error.
struct PendingRead {
  virtual ~PendingRead() = default;
  // Completes the read if the pipe can answer it now; true when it did.
  virtual bool try_complete(Pipe& pipe) = 0;
  virtual void abort() = 0;

  std::uint64_t id = 0;
};

// One direction of bytes: the writing end's script and log, the reading end's script and queue.
struct Pipe {
  // Data and injected read errors, in the order the reader meets them.
  std::deque<std::variant<std::vector<std::uint8_t>, error_code>> items;
  std::size_t front_used = 0;  // bytes of the front data item already read
  bool ended = false;          // past the items: end of stream
  std::vector<std::size_t> read_chunks;
  std::size_t read_calls = 0;
  std::size_t largest_read = 0;  // the most room any read offered
  std::unique_ptr<PendingRead> pending;
  std::uint64_t next_pending_id = 1;

  bool has_reader = false;   // written bytes reach a connected end
  bool reader_gone = false;  // that end was destroyed: writes fail with broken_pipe
  bool shut = false;
  std::vector<std::size_t> write_chunks;
  std::deque<error_code> write_errors;
  std::vector<std::size_t> write_requests;
  std::vector<std::uint8_t> written;

  // The k-th call takes at most chunks[k] bytes; the last size repeats; none: no limit.
  static std::size_t chunk_limit(const std::vector<std::size_t>& chunks, std::size_t call) {
    if (chunks.empty()) return std::numeric_limits<std::size_t>::max();
    return chunks[std::min(call, chunks.size() - 1)];
  }

  std::size_t unread() const {
    std::size_t n = 0;
    for (const auto& item : items) {
      if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&item)) n += bytes->size();
    }
    return n - front_used;
  }

  // The answer to a read of these buffers now, or nullopt when the read has to wait.
  template <class MutableBufferSequence>
  std::optional<std::pair<error_code, std::size_t>> try_read(const MutableBufferSequence& buffers) {
    std::size_t room = boost::asio::buffer_size(buffers);
    largest_read = std::max(largest_read, room);
    if (room == 0) return std::pair{error_code{}, std::size_t{0}};
    if (items.empty()) {
      if (!ended) return std::nullopt;
      ++read_calls;
      return std::pair{error_code(boost::asio::error::eof), std::size_t{0}};
    }
    std::size_t limit = std::min(room, chunk_limit(read_chunks, read_calls));
    ++read_calls;
    if (const auto* ec = std::get_if<error_code>(&items.front())) {
      error_code failure = *ec;
      items.pop_front();
      return std::pair{failure, std::size_t{0}};
    }
    std::vector<std::uint8_t> taken;
    while (taken.size() < limit && !items.empty()) {
      auto* bytes = std::get_if<std::vector<std::uint8_t>>(&items.front());
      if (bytes == nullptr) break;  // an injected error waits for the next read
      std::size_t n = std::min(limit - taken.size(), bytes->size() - front_used);
      taken.insert(taken.end(), bytes->begin() + front_used, bytes->begin() + front_used + n);
      front_used += n;
      if (front_used == bytes->size()) {
        items.pop_front();
        front_used = 0;
      }
    }
    boost::asio::buffer_copy(buffers, boost::asio::buffer(taken));
    return std::pair{error_code{}, taken.size()};
  }

  template <class ConstBufferSequence>
  std::pair<error_code, std::size_t> write(const ConstBufferSequence& buffers) {
    std::size_t size = boost::asio::buffer_size(buffers);
    write_requests.push_back(size);
    if (!write_errors.empty()) {
      error_code failure = write_errors.front();
      write_errors.pop_front();
      return {failure, 0};
    }
    if (shut || reader_gone) return {boost::asio::error::broken_pipe, 0};
    std::size_t n = std::min(size, chunk_limit(write_chunks, write_requests.size() - 1));
    std::vector<std::uint8_t> bytes(n);
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers, n);
    written.insert(written.end(), bytes.begin(), bytes.end());
    if (has_reader && n > 0) push(std::move(bytes));
    return {error_code{}, n};
  }

  void push(std::variant<std::vector<std::uint8_t>, error_code> item) {
    items.push_back(std::move(item));
    wake();
  }

  void wake() {
    if (pending && pending->try_complete(*this)) pending.reset();
  }
};

// Completions never run inside the initiating call, as Asio requires.
template <class Handler>
void complete(const boost::asio::any_io_executor& ex, Handler handler, error_code ec,
              std::size_t n) {
  boost::asio::post(ex, boost::asio::append(std::move(handler), ec, n));
}

template <class Buffers, class Handler>
struct PendingReadOp final : PendingRead {
  PendingReadOp(Buffers b, Handler h, boost::asio::any_io_executor e)
      : buffers(std::move(b)), handler(std::move(h)), ex(std::move(e)) {}

  bool try_complete(Pipe& pipe) override {
    auto answer = pipe.try_read(buffers);
    if (!answer) return false;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    complete(ex, std::move(handler), answer->first, answer->second);
    return true;
  }

  void abort() override {
    complete(ex, std::move(handler), boost::asio::error::operation_aborted, 0);
  }

  Buffers buffers;
  Handler handler;
  boost::asio::any_io_executor ex;
};

}  // namespace memory_stream_detail

// One thread only. A read with nothing to take waits until data, an error or the end arrives, or
// until it is cancelled; a task stuck on such a read keeps io_context::run() waiting for ever (a
// coroutine holds work until it ends), so tests whose streams are all in memory run it with
// RunUntil::idle to see it unfinished instead. Blocking reads report would_block instead of
// waiting. Like a socket, destroying an end aborts its waiting read, ends the other
// end's input and makes the other end's writes fail with broken_pipe.
class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  // Reads take what feed() gives; the end comes only with end_input(). Writes go to written().
  explicit MemoryStream(executor_type ex)
      : ex_(std::move(ex)),
        in_(std::make_shared<memory_stream_detail::Pipe>()),
        out_(std::make_shared<memory_stream_detail::Pipe>()) {}

  // Reads take these bytes, then see the end of the stream.
  MemoryStream(executor_type ex, std::string_view input) : MemoryStream(std::move(ex)) {
    feed(input);
    end_input();
  }
  MemoryStream(executor_type ex, std::span<const std::uint8_t> input)
      : MemoryStream(std::move(ex)) {
    feed(input);
    end_input();
  }

  // Two connected ends, like a socket pair: what one writes, the other reads.
  static std::pair<MemoryStream, MemoryStream> connected_pair(const executor_type& ex) {
    MemoryStream a(ex);
    MemoryStream b(ex);
    b.in_ = a.out_;
    b.out_ = a.in_;
    a.in_->has_reader = true;
    a.out_->has_reader = true;
    return {std::move(a), std::move(b)};
  }

  MemoryStream(MemoryStream&& other) noexcept = default;
  MemoryStream& operator=(MemoryStream&& other) noexcept {
    if (this != &other) {
      close();
      ex_ = std::move(other.ex_);
      in_ = std::move(other.in_);
      out_ = std::move(other.out_);
    }
    return *this;
  }
  ~MemoryStream() { close(); }

  executor_type get_executor() const { return ex_; }

  // ---- reading side ----

  void feed(std::string_view bytes) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  void feed(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) in_->push(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  // The read that reaches this point fails once with ec, taking no bytes.
  void feed_error(error_code ec) { in_->push(ec); }
  // After what was fed: the end of the stream.
  void end_input() {
    in_->ended = true;
    in_->wake();
  }
  // The k-th read takes at most sizes[k] bytes; the last size repeats ({1}: a byte at a time).
  void set_read_chunks(std::vector<std::size_t> sizes) { in_->read_chunks = std::move(sizes); }

  // Bytes fed or written by the other end and not read yet.
  std::size_t unread() const { return in_->unread(); }
  std::size_t read_calls() const { return in_->read_calls; }
  // The largest buffer a read offered: how far ahead of the data a reader allocated.
  std::size_t largest_read() const { return in_->largest_read; }

  // ---- writing side ----

  // The k-th write accepts at most sizes[k] bytes; the last size repeats; 0 accepts nothing.
  void set_write_chunks(std::vector<std::size_t> sizes) { out_->write_chunks = std::move(sizes); }
  // The next write that has no error queued before this one fails with ec, accepting nothing.
  void fail_next_write(error_code ec) { out_->write_errors.push_back(ec); }
  // The other end reads the end of the stream after what was written; later writes fail.
  void shutdown_write() {
    out_->shut = true;
    out_->ended = true;
    out_->wake();
  }

  // The buffer size of every write call, in order, failed ones included.
  const std::vector<std::size_t>& write_requests() const { return out_->write_requests; }
  // Every byte the writes accepted.
  const std::vector<std::uint8_t>& written() const { return out_->written; }
  std::string written_text() const { return {out_->written.begin(), out_->written.end()}; }

  // ---- Asio stream operations ----

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [pipe = in_, ex = ex_](auto&& handler, const MutableBufferSequence& b) {
          start_read(pipe, ex, std::forward<decltype(handler)>(handler), b);
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [pipe = out_, ex = ex_](auto&& handler, const ConstBufferSequence& b) {
          auto [ec, n] = pipe->write(b);
          memory_stream_detail::complete(ex, std::forward<decltype(handler)>(handler), ec, n);
        },
        token, buffers);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    auto answer = in_->try_read(buffers);
    if (!answer) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    ec = answer->first;
    return answer->second;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    auto [failure, n] = out_->write(buffers);
    ec = failure;
    return n;
  }

 private:
  void close() {
    if (in_) {
      in_->reader_gone = true;
      if (auto waiting = std::move(in_->pending)) waiting->abort();
    }
    if (out_ && out_->has_reader && !out_->ended) {
      out_->ended = true;
      out_->wake();
    }
  }

  template <class Handler, class MutableBufferSequence>
  static void start_read(const std::shared_ptr<memory_stream_detail::Pipe>& pipe,
                         const executor_type& ex, Handler&& handler,
                         const MutableBufferSequence& buffers) {
    using Op = memory_stream_detail::PendingReadOp<MutableBufferSequence, std::decay_t<Handler>>;
    if (auto answer = pipe->try_read(buffers)) {
      memory_stream_detail::complete(ex, std::forward<Handler>(handler), answer->first,
                                     answer->second);
      return;
    }
    if (pipe->pending) {
      // Two reads at once on one stream are a fault of the code under test.
      memory_stream_detail::complete(ex, std::forward<Handler>(handler),
                                     boost::asio::error::in_progress, 0);
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto op = std::make_unique<Op>(buffers, std::forward<Handler>(handler), ex);
    op->id = pipe->next_pending_id++;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(pipe), id = op->id](boost::asio::cancellation_type) {
        auto p = weak.lock();
        if (!p || !p->pending || p->pending->id != id) return;
        std::unique_ptr<memory_stream_detail::PendingRead> cancelled = std::move(p->pending);
        cancelled->abort();
      });
    }
    pipe->pending = std::move(op);
  }

  executor_type ex_;
  std::shared_ptr<memory_stream_detail::Pipe> in_;
  std::shared_ptr<memory_stream_detail::Pipe> out_;
};

// Runs the handlers that are ready and those they make ready, and returns when none is left,
// without waiting for anything else. Returns the number of handlers run.
inline std::size_t run_ready(boost::asio::io_context& io) {
  std::size_t total = 0;
  io.restart();
  for (;;) {
    std::size_t ran = io.poll();
    if (io.stopped()) io.restart();
    if (ran == 0) return total;
    total += ran;
  }
}

enum class RunUntil {
  done,  // waits for work on other threads too (thread pools); a stuck task never returns
  idle,  // stops when no handler is ready: only for tasks whose streams are all in memory
};

namespace memory_stream_detail {

template <class Finished>
void run_until(boost::asio::io_context& io, RunUntil until, Finished finished) {
  if (until == RunUntil::idle) {
    io.restart();
    while (!finished()) {
      std::size_t ran = io.poll();
      if (io.stopped()) io.restart();
      if (ran == 0) return;
    }
    return;
  }
  io.restart();
  while (!finished() && io.run_one() > 0) {
  }
}

}  // namespace memory_stream_detail

// Runs a task on io until it finishes. nullopt: it did not finish (with RunUntil::idle, it waits
// on a read that nothing answers, and stays suspended). An exception of the task is rethrown.
template <class T>
std::optional<T> run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                          RunUntil until = RunUntil::done) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
  };
  // Shared: a task that did not finish may still finish on a later run.
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e, T value) {
    outcome->failure = e;
    if (!e) outcome->value.emplace(std::move(value));
    outcome->done = true;
  });
  memory_stream_detail::run_until(io, until, [&] { return outcome->done; });
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  return std::move(outcome->value);
}

// The same for a task without a value: true when it finished.
inline bool run_task(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                     RunUntil until = RunUntil::done) {
  struct Outcome {
    std::exception_ptr failure;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e) {
    outcome->failure = e;
    outcome->done = true;
  });
  memory_stream_detail::run_until(io, until, [&] { return outcome->done; });
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  return outcome->done;
}

}  // namespace vq::test
