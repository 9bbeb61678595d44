// The shared runtime of the C library's exports: handle numbers, texts across the boundary, ports.
#include "tolva-ffi/ffi_core.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace tolva::ffi {

namespace asio = boost::asio;

namespace {

thread_local bool t_runtime_thread = false;

struct Runtime {
  asio::io_context io{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::string failure;  // set when building failed
};

Runtime* build_runtime() {
  // Never freed: the workers run until the process ends.
  auto* rt = new Runtime;
  rt->work.emplace(rt->io.get_executor());
  try {
    for (int i = 0; i < 2; ++i) {
      std::thread([io = &rt->io] {
        pthread_setname_np(pthread_self(), "tolva-ffi");
        mark_runtime_thread();
        io->run();
      }).detach();
    }
  } catch (const std::exception& e) {
    rt->failure = std::string("建异步运行时：") + e.what();
  }
  return rt;
}

// The C library's own state, not a daemon run's: the application's post function and its exit.
std::atomic<PostFn> g_post_fn{nullptr};
std::atomic<bool> g_exiting{false};

bool post(std::int64_t port, PortMessage& message) {
  PostFn fn = g_post_fn.load();
  if (fn == nullptr || g_exiting.load()) return false;
  return fn(port, &message);
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Bytes of a maximal invalid prefix at `s[i]` that one U+FFFD stands for.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  // A truncated but well-begun sequence counts as one error, as the usual decoders do.
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t want = c >= 0xF0 && c <= 0xF4   ? 4
                           : c >= 0xE0 && c <= 0xEF ? 3
                           : c >= 0xC2 && c <= 0xDF ? 2
                                                    : 1;
  std::size_t k = 1;
  while (k < want && i + k < s.size()) {
    // Extend while the bytes so far could still start a valid sequence.
    const auto n = static_cast<unsigned char>(s[i + k]);
    if (n < 0x80 || n > 0xBF) break;
    if (k == 1) {
      if ((c == 0xE0 && n < 0xA0) || (c == 0xED && n > 0x9F) || (c == 0xF0 && n < 0x90) ||
          (c == 0xF4 && n > 0x8F))
        break;
    }
    ++k;
  }
  return k;
}

}  // namespace

// The library's runtime, built on the first call that needs it; it serves every C call.
asio::io_context& runtime() {
  static Runtime* rt = build_runtime();
  if (!rt->failure.empty()) throw Panic(rt->failure);
  return rt->io;
}

asio::any_io_executor task_executor() { return asio::make_strand(runtime()); }

void mark_runtime_thread() { t_runtime_thread = true; }
bool on_runtime_thread() { return t_runtime_thread; }

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_run(bytes, i);
    }
  }
  return out;
}

void write_error_text(char* errbuf, std::int32_t errlen, std::string_view text) {
  if (errbuf == nullptr || errlen <= 0) return;
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(errlen) - 1, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::copy_n(text.data(), n, errbuf);
  errbuf[n] = '\0';
}

std::int32_t write_result_text(char* buf, std::int32_t len, std::string_view text) {
  if (buf == nullptr || len < 1 || text.size() >= static_cast<std::size_t>(len)) return -1;
  std::copy_n(text.data(), text.size(), buf);
  buf[text.size()] = '\0';
  return static_cast<std::int32_t>(text.size());
}

vq::Result<std::string> dir_arg(const char* dir) {
  if (dir == nullptr) return vq::Error::msg("目录是空指针");
  std::string_view text(dir);
  if (!valid_utf8(text)) return vq::Error::msg("目录不是 UTF-8");
  if (text.empty()) return vq::Error::msg("目录是空的");
  return std::string(text);
}

std::string panic_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (...) {
    return {};
  }
}

void set_post_fn(PostFn fn) { g_post_fn.exchange(fn); }
bool post_fn_set() { return g_post_fn.load() != nullptr; }
void set_exiting() { g_exiting.store(true); }
bool exiting() { return g_exiting.load(); }

bool post_null(std::int64_t port) {
  PortMessage m{};
  m.kind = 0;
  return post(port, m);
}

bool post_int64(std::int64_t port, std::int64_t value) {
  PortMessage m{};
  m.kind = 3;
  m.value.as_int64 = value;
  return post(port, m);
}

bool post_bytes(std::int64_t port, std::span<const std::uint8_t> bytes) {
  PortMessage m{};
  m.kind = 7;
  m.value.as_typed_data.type = 2;
  m.value.as_typed_data.pad1 = 0;
  m.value.as_typed_data.length = static_cast<std::int64_t>(bytes.size());
  m.value.as_typed_data.values = bytes.data();
  return post(port, m);
}

}  // namespace tolva::ffi
