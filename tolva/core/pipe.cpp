// The local control endpoint: its name per data directory, client streams and in-process listener.
#include "tolva/core/pipe.hpp"

#include <locale.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <cwctype>
#include <deque>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vq-net/text.hpp"
#include "vq-net/wake_timer.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

// ---- names ------------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return std::rotl(x, b); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(p[i]) << (8 * i);
  return m;
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_counted(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.append(bytes);
}

bool is_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The component up to the next separator, and what follows that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_sep(path[i], verbatim)) return {path.substr(0, i), path.substr(i + 1)};
  }
  return {path, {}};
}

struct Prefix {
  int kind = -1;  // none
  std::size_t len = 0;
  bool verbatim = false;
  std::string written;
};

// The Windows path prefix rules: the first bytes are matched with '/' read as '\', except that
// a verbatim prefix must be spelled with backslashes.
Prefix parse_prefix(std::string_view path) {
  Prefix p;
  auto share_len = [](std::string_view s) { return s.empty() ? 0 : 1 + s.size(); };
  const auto norm = [&](std::size_t i) { return path[i] == '/' ? '\\' : path[i]; };
  const auto starts = [&](std::string_view with) {
    if (path.size() < with.size()) return false;
    for (std::size_t i = 0; i < with.size(); ++i) {
      if (norm(i) != with[i]) return false;
    }
    return true;
  };
  if (starts("\\\\")) {
    const bool slash_in_head =
        path.substr(0, std::min<std::size_t>(path.size(), 8)).find('/') != std::string_view::npos;
    if (starts("\\\\?\\") && !slash_in_head) {
      std::string_view rest = path.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        auto [server, after] = next_component(rest.substr(4), true);
        auto [share, tail] = next_component(after, true);
        (void)tail;
        p.kind = 1;
        p.len = 8 + server.size() + share_len(share);
        put_u64(p.written, 1);
        put_counted(p.written, server);
        put_counted(p.written, share);
      } else if (rest.size() >= 2 && ascii_letter(rest[0]) && rest[1] == ':' &&
                 (rest.size() == 2 || rest[2] == '\\')) {
        p.kind = 2;
        p.len = 6;
        put_u64(p.written, 2);
        p.written.push_back(upper(rest[0]));
      } else {
        auto [name, tail] = next_component(rest, true);
        (void)tail;
        p.kind = 0;
        p.len = 4 + name.size();
        put_u64(p.written, 0);
        put_counted(p.written, name);
      }
      p.verbatim = true;
      return p;
    }
    if (starts("\\\\.\\")) {
      auto [name, tail] = next_component(path.substr(4), false);
      (void)tail;
      p.kind = 3;
      p.len = 4 + name.size();
      put_u64(p.written, 3);
      put_counted(p.written, name);
      return p;
    }
    auto [server, after] = next_component(path.substr(2), false);
    auto [share, tail] = next_component(after, false);
    (void)tail;
    if (!server.empty() && !share.empty()) {
      p.kind = 4;
      p.len = 2 + server.size() + share_len(share);
      put_u64(p.written, 4);
      put_counted(p.written, server);
      put_counted(p.written, share);
    }
    return p;
  }
  if (path.size() >= 2 && ascii_letter(path[0]) && path[1] == ':') {
    p.kind = 5;
    p.len = 2;
    put_u64(p.written, 5);
    p.written.push_back(upper(path[0]));
  }
  return p;
}

// Lower case by the Unicode mapping, invalid sequences as U+FFFD.
std::string fold_case(std::string_view text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!vq::decode_utf8(text, i, cp, len)) {
      cp = 0xFFFD;
      len = 1;
    }
    if (utf8 != nullptr) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    vq::append_utf8(out, cp);
    i += len;
  }
  return out;
}

std::string compare_form(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  return fold_case(dir);
}

// How the process itself runs (as the service, inside an application): one answer per process.
std::atomic<bool> service_flag{false};
std::atomic<bool> in_process_flag{false};
std::atomic<bool> session_agent_flag{false};
std::atomic<bool> clip_agent_flag{false};

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.absorb(load_le(p + i, 8));
  s.absorb((std::uint64_t(n & 0xff) << 56) | load_le(p + i, n - i));
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string path_hash_stream(std::string_view path) {
  Prefix prefix = parse_prefix(path);
  std::string out = prefix.written;
  const std::string_view rest = path.substr(std::min(prefix.len, path.size()));
  const bool verbatim = prefix.verbatim;
  std::uint64_t counter = 0;
  auto write = [&](std::string_view component) {
    out.append(component);
    counter = std::rotr(counter + component.size(), 2);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!is_sep(rest[i], verbatim)) continue;
    if (i > start) write(rest.substr(start, i - start));
    start = i + 1;
    if (!verbatim && start < rest.size() && rest[start] == '.' &&
        (start + 1 == rest.size() || is_sep(rest[start + 1], false))) {
      start += 1;
    }
  }
  if (start < rest.size()) write(rest.substr(start));
  put_u64(out, counter);
  return out;
}

bool is_service_dir_text(std::string_view dir, std::string_view service_dir) {
  return compare_form(dir) == compare_form(service_dir);
}

bool is_service_dir(const fs::path& dir) {
  return is_service_dir_text(dir.native(), service_data_dir().native());
}

std::string control_pipe_name_for(std::string_view dir, bool service_dir) {
  if (service_dir) return "\\\\.\\pipe\\tolva-service";
  return fmt::format("\\\\.\\pipe\\tolva-{:016x}", siphash13(path_hash_stream(dir)));
}

std::string control_pipe_name(const fs::path& dir) {
  return control_pipe_name_for(dir.native(), is_service_dir(dir));
}

fs::path control_socket_path(const fs::path& dir) { return dir / "tolva.sock"; }

fs::path service_data_dir() { return "/var/lib/tolva"; }

void set_running_as_service(bool on) { service_flag = on; }
bool running_as_service() { return service_flag; }

void set_running_as_session_agent(bool on) { session_agent_flag = on; }
bool running_as_session_agent() { return session_agent_flag; }

void set_running_as_clip_agent(bool on) { clip_agent_flag = on; }
bool running_as_clip_agent() { return clip_agent_flag; }

void set_in_process_mode(bool on) { in_process_flag = on; }
bool in_process_mode() { return in_process_flag; }

// ---- in-memory duplex --------------------------------------------------------------------------

namespace {

using IoHandler = CtlStream::IoHandler;

void complete(IoHandler handler, const asio::any_io_executor& fallback, error_code ec,
              std::size_t n) {
  asio::post(fallback, asio::append(std::move(handler), ec, n));
}

// One direction: bytes a writer put in and a reader has not taken yet.
struct Lane : std::enable_shared_from_this<Lane> {
  explicit Lane(std::size_t cap) : capacity(cap) {}

  struct Pending {
    std::uint64_t id = 0;
    asio::mutable_buffer in;
    asio::const_buffer out;
    IoHandler handler;
    asio::any_io_executor ex;
  };

  std::mutex mutex;
  std::size_t capacity;
  std::deque<std::uint8_t> bytes;
  bool writer_done = false;   // end of stream after the held bytes
  bool writer_reset = false;  // with writer_done: the stream was abandoned
  bool reader_gone = false;
  std::optional<Pending> reader;
  std::optional<Pending> writer;
  std::uint64_t next_id = 1;

  struct Done {
    IoHandler handler;
    asio::any_io_executor ex;
    error_code ec;
    std::size_t n = 0;
  };

  std::size_t take_into(asio::mutable_buffer b) {
    const std::size_t n = std::min(b.size(), bytes.size());
    std::copy_n(bytes.begin(), n, static_cast<std::uint8_t*>(b.data()));
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::size_t put_from(asio::const_buffer b) {
    const std::size_t n = std::min(b.size(), capacity - bytes.size());
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    bytes.insert(bytes.end(), p, p + n);
    return n;
  }

  // After a change: settle whichever waiter can now go on.
  void settle(std::vector<Done>& done) {
    if (reader && (!bytes.empty() || writer_done)) {
      Pending r = std::move(*reader);
      reader.reset();
      const std::size_t n = take_into(r.in);
      const error_code end =
          writer_reset ? error_code(asio::error::connection_reset) : error_code(asio::error::eof);
      done.push_back({std::move(r.handler), r.ex, n == 0 ? end : error_code(), n});
    }
    if (writer && reader_gone) {
      Pending w = std::move(*writer);
      writer.reset();
      done.push_back({std::move(w.handler), w.ex, asio::error::broken_pipe, 0});
    } else if (writer && bytes.size() < capacity) {
      Pending w = std::move(*writer);
      writer.reset();
      const std::size_t n = put_from(w.out);
      done.push_back({std::move(w.handler), w.ex, {}, n});
      if (reader) settle(done);
    }
  }

  static void finish(std::vector<Done>& done) {
    for (Done& d : done) complete(std::move(d.handler), d.ex, d.ec, d.n);
  }

  template <bool Read>
  void start(asio::mutable_buffer in, asio::const_buffer out, IoHandler handler,
             const asio::any_io_executor& ex) {
    std::vector<Done> done;
    {
      std::lock_guard lock(mutex);
      const std::size_t want = Read ? in.size() : out.size();
      if (want == 0) {
        done.push_back({std::move(handler), ex, {}, 0});
      } else if (!Read && reader_gone) {
        done.push_back({std::move(handler), ex, asio::error::broken_pipe, 0});
      } else if (!Read && writer_done) {
        done.push_back({std::move(handler), ex, asio::error::shut_down, 0});
      } else {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = next_id++;
        Pending p{id, in, out, std::move(handler), ex};
        (Read ? reader : writer) = std::move(p);
        if (slot.is_connected()) {
          slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel<Read>(id);
          });
        }
        settle(done);
      }
    }
    finish(done);
  }

  template <bool Read>
  void cancel(std::uint64_t id) {
    std::vector<Done> done;
    {
      std::lock_guard lock(mutex);
      std::optional<Pending>& p = Read ? reader : writer;
      if (!p || p->id != id) return;
      done.push_back({std::move(p->handler), p->ex, asio::error::operation_aborted, 0});
      p.reset();
    }
    finish(done);
  }

  void close_writer() {
    std::vector<Done> done;
    {
      std::lock_guard lock(mutex);
      writer_done = true;
      settle(done);
    }
    finish(done);
  }
  // The writer abandoned the stream: the reader gets connection_reset instead of the bytes
  // still held, and later writes fail.
  void reset_writer() {
    std::vector<Done> done;
    {
      std::lock_guard lock(mutex);
      writer_done = true;
      writer_reset = true;
      bytes.clear();
      settle(done);
    }
    finish(done);
  }
  void close_reader() {
    std::vector<Done> done;
    {
      std::lock_guard lock(mutex);
      reader_gone = true;
      bytes.clear();
      if (reader) {
        done.push_back({std::move(reader->handler), reader->ex, asio::error::operation_aborted, 0});
        reader.reset();
      }
      settle(done);
    }
    finish(done);
  }

  // The daemon that owned one side of this lane is gone with its runtime: that side's waiting
  // operation is dropped without running (its executor may be gone), and the other side is
  // settled as if the end had been closed. The dropped handler may own the coroutine that holds
  // the dead end, so it is destroyed outside the lock.
  void sever(bool writer_side) {
    std::vector<Done> done;
    std::optional<Pending> dropped;
    {
      std::lock_guard lock(mutex);
      if (writer_side) {
        writer_done = true;
        dropped = std::exchange(writer, std::nullopt);
      } else {
        reader_gone = true;
        bytes.clear();
        dropped = std::exchange(reader, std::nullopt);
      }
      settle(done);
    }
    finish(done);
    dropped.reset();
  }
};

// The two lanes of one in-process connection, seen from the daemon's end.
struct ServerLanes {
  std::weak_ptr<Lane> in;   // the daemon reads
  std::weak_ptr<Lane> out;  // the daemon writes
};

class DuplexEnd final : public CtlStream::Impl {
 public:
  DuplexEnd(asio::any_io_executor ex, std::shared_ptr<Lane> in, std::shared_ptr<Lane> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  ~DuplexEnd() override {
    out_->close_writer();
    in_->close_reader();
  }

  asio::any_io_executor executor() const override { return ex_; }
  void read(asio::mutable_buffer buffer, IoHandler handler) override {
    in_->start<true>(buffer, {}, std::move(handler), ex_);
  }
  void write(asio::const_buffer buffer, IoHandler handler) override {
    out_->start<false>({}, buffer, std::move(handler), ex_);
  }
  void shutdown_send() override { out_->close_writer(); }
  void reset() override {
    out_->reset_writer();
    in_->close_reader();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Lane> in_;
  std::shared_ptr<Lane> out_;
};

DuplexPair make_duplex_lanes(const asio::any_io_executor& client_ex,
                             const asio::any_io_executor& server_ex, std::size_t capacity,
                             ServerLanes* lanes) {
  auto up = std::make_shared<Lane>(capacity);    // client → server
  auto down = std::make_shared<Lane>(capacity);  // server → client
  if (lanes != nullptr) *lanes = ServerLanes{up, down};
  DuplexPair pair;
  pair.client = CtlStream(std::make_unique<DuplexEnd>(client_ex, down, up));
  pair.server = CtlStream(std::make_unique<DuplexEnd>(server_ex, up, down));
  return pair;
}

}  // namespace

DuplexPair make_duplex(const asio::any_io_executor& client_ex,
                       const asio::any_io_executor& server_ex, std::size_t capacity) {
  return make_duplex_lanes(client_ex, server_ex, capacity, nullptr);
}

// ---- in-process listener -----------------------------------------------------------------------

class InProcessQueue {
 public:
  explicit InProcessQueue(const asio::any_io_executor& ex) : ex_(ex) {}

  asio::any_io_executor executor() const { return ex_; }

  // Any thread; false when the daemon side is gone or the sender was replaced.
  bool push(CtlStream stream, ServerLanes lanes) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    items_.push_back(std::move(stream));
    std::erase_if(handed_, [](const ServerLanes& l) { return l.in.expired() && l.out.expired(); });
    handed_.push_back(std::move(lanes));
    if (waiter_) waiter_->wake();
    return true;
  }
  // The slot dropped this queue's sender (a later registration).
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    if (waiter_) waiter_->wake();
  }
  // The daemon's run is over: its clients in this process see their streams end, even those
  // whose serving task the run left waiting, and nothing of theirs stays bound to its runtime.
  void sever_all() {
    std::vector<ServerLanes> handed;
    std::deque<CtlStream> unserved;
    {
      std::lock_guard lock(mutex_);
      handed.swap(handed_);
      unserved.swap(items_);
    }
    unserved.clear();
    for (const ServerLanes& l : handed) {
      if (std::shared_ptr<Lane> out = l.out.lock()) out->sever(true);
      if (std::shared_ptr<Lane> in = l.in.lock()) in->sever(false);
    }
  }

  asio::awaitable<std::optional<CtlStream>> next() {
    for (;;) {
      std::shared_ptr<vq::net::WakeTimer> waiter;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          CtlStream s = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<CtlStream>(std::move(s));
        }
        if (!open_) co_return std::nullopt;
        waiter = std::make_shared<vq::net::WakeTimer>(ex_, std::nullopt);
        waiter_ = waiter;
      }
      const bool woken = co_await vq::net::WakeTimer::wait(waiter);
      {
        std::lock_guard lock(mutex_);
        if (waiter_ == waiter) waiter_.reset();
      }
      if (!woken && waiter->cancelled()) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

 private:
  asio::any_io_executor ex_;
  std::mutex mutex_;
  std::deque<CtlStream> items_;
  std::vector<ServerLanes> handed_;
  bool open_ = true;
  std::shared_ptr<vq::net::WakeTimer> waiter_;
};

namespace {
// Process-wide: an application in this process finds its daemon here without a directory.
std::mutex slot_mutex;
std::weak_ptr<InProcessQueue> slot;
}  // namespace

std::shared_ptr<InProcessQueue> register_in_process_listener(const asio::any_io_executor& ex) {
  auto queue = std::make_shared<InProcessQueue>(ex);
  std::shared_ptr<InProcessQueue> old;
  {
    std::lock_guard lock(slot_mutex);
    old = slot.lock();
    slot = queue;
  }
  if (old) old->close();
  return queue;
}

asio::awaitable<std::optional<CtlStream>> next_in_process(InProcessQueue& queue) {
  return queue.next();
}

void close_in_process_listener(InProcessQueue& queue) {
  {
    std::lock_guard lock(slot_mutex);
    if (slot.lock().get() == &queue) slot.reset();
  }
  queue.close();
  queue.sever_all();
}

bool in_process_daemon_running() {
  std::lock_guard lock(slot_mutex);
  return !slot.expired();
}

std::optional<CtlStream> connect_in_process(const asio::any_io_executor& client_ex) {
  std::shared_ptr<InProcessQueue> queue;
  {
    std::lock_guard lock(slot_mutex);
    queue = slot.lock();
  }
  if (!queue) return std::nullopt;
  ServerLanes lanes;
  DuplexPair pair = make_duplex_lanes(client_ex, queue->executor(), kInProcessBufferBytes, &lanes);
  if (!queue->push(std::move(pair.server), std::move(lanes))) return std::nullopt;
  return std::optional<CtlStream>(std::move(pair.client));
}

}  // namespace tolva
