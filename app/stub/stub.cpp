// A scripted stand-in for libtolva_ffi, built against its header, for the application's model
// tests: every export, driven by a JSON script, with every call that matters logged.
//
// The script is the JSON file named by TOLVA_TEST_STUB_SCRIPT. It is read again (and the stub's
// state starts over) whenever the variable names another file or the file changes. Keys, all
// optional:
//   "default_dir"  text written by tolva_default_dir (null: -1)
//   "version"      text written by tolva_version
//   "service"      tolva_service's answer; a list gives one element per call, the last repeating
//   "service_ctl"  {"code": n, "text": t} per call of tolva_service_ctl (or a list of them)
//   "start"        {"code": n, "text": t, "up": flag} per call of tolva_start (or a list); codes
//                  0, 1 and 3 bring the daemon up and make tolva_running answer 1 unless "up"
//                  is false
//   "running"      overrides tolva_running's answer
//   "daemon"       whether a daemon answers at first (default false): while none does,
//                  tolva_ipc_open fails with "open_error" (default: the library's connect text)
//   "settings"     the daemon's settings, for the "$settings" reply below
//   "ops"          op → a response, or a list of responses used one per request (the last
//                  repeating); "open:<svc>" is looked up before "open". A response is:
//                    - a JSON object: sent as one message, then the stream ends;
//                    - {"$frames": [values], "$hex": "…", "$hold": flag, "$until": path}: the
//                      values as messages, then the raw bytes; the stream then ends, unless
//                      "$hold" keeps it open until the client closes it or "$until" until that
//                      file exists;
//                    - with "$after": path as well, nothing is sent until that file exists
//                      (a reply that comes late);
//                    - with "$stall": path as well, every later write on the stream waits
//                      until that file exists (at most 10 s), as a daemon that reads
//                      nothing does;
//                    - {"$none": true}: the stream ends without a reply;
//                    - {"$settings": true}: the settings with "ok": true; a request's "set"
//                      replaces the keys it names first.
//                  An op without a response gets {"ok": false, "why": "stub: no reply for …"}.
//   "ops" also holds "copy:get" and "copy:put" for tolva_copy_start (downloads and uploads), a
//                  response or a list of them as above: {"events": [objects], "$hold": flag};
//                  the events go to the callback in order ("$local" in a text becomes the
//                  copy's local path), then with "$hold" nothing until the copy is cancelled
//                  or freed, which sends {"error": "stub: cancelled"}; without a response the
//                  one event {"error": "stub: no reply for copy:…"}
//   "viewer"       {"open_error": t, "frames": [{"w", "h", "hex"}], "records": [values],
//                  "stats": value, "codecs": n} for the viewer exports; "stats" may be a list,
//                  one element per opened viewer in order (the last repeating); "gen": {"w",
//                  "h", "period_ms"} serves made-up frames instead of "frames": frame n comes
//                  period_ms after frame n - 1 (0: a new one at every call), every pixel
//                  (n & 255, n >> 8 & 255, 128, 255); a record {"$raw": text} is passed up as
//                  that text; "replies": {t: value or list}: an input record whose "t" is a key
//                  queues the value (an object) as the next record to pass up, a list giving
//                  one element per such input of that viewer (the last repeating; null: none)
// Bytes reach the client through tolva_ipc_read or, after tolva_ipc_read_port, as posts of at
// most 256 KiB to the port and one null post at the end.
//
// TOLVA_TEST_STUB_LOG names a file that gets one JSON line per call: {"call": "open", "dir",
// "ok"}, {"call": "request", "handle", "req"} (the first message of a stream), {"call":
// "write", "handle", "hex"} (bytes written after it), {"call": "close", "handle"},
// {"call": "close_all"}, {"call": "start", "dir", "config"} (the text of <dir>/tolva.json at
// that moment, or null), {"call": "stop"}, {"call": "service_ctl", "op"}, {"call":
// "viewer_open", "dir", "peer", "display", "view_only", "audio", "codec"}, {"call":
// "viewer_input", "handle", "text"}, {"call": "viewer_record", "handle", "path"} and
// {"call": "viewer_close", "handle"}, {"call": "copy", "dir", "peer", "direction", "remote",
// "local", "flags"}, {"call": "copy_cancel", "handle"} and {"call": "copy_free", "handle"}.
//
// Built three ways: whole; without the optional exports (TOLVA_STUB_NO_OPTIONAL); without
// tolva_ipc_set_post (TOLVA_STUB_NO_SET_POST).
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva-ffi/tolva_ffi.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kChunkBytes = 256 * 1024;

// ---- the script and the log

struct Script {
  std::string path;
  std::int64_t stamp = -1;
  Json value = Json::object();
  std::map<std::string, std::size_t> used;  // key → elements taken from its list
  Json settings = Json::object();
  bool daemonUp = false;
  bool running = false;
};

std::mutex& scriptMutex() {
  static auto* m = new std::mutex;
  return *m;
}

Script& script() {
  static auto* s = new Script;
  return *s;
}

std::int64_t fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec +
         static_cast<std::int64_t>(st.st_size) * 7;
}

// The script as it is now; caller holds scriptMutex.
Script& current() {
  Script& s = script();
  const char* env = std::getenv("TOLVA_TEST_STUB_SCRIPT");
  const std::string path = env != nullptr ? env : "";
  const std::int64_t stamp = path.empty() ? -1 : fileStamp(path);
  if (path == s.path && stamp == s.stamp) return s;
  s = Script{};
  s.path = path;
  s.stamp = stamp;
  if (!path.empty()) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    try {
      s.value = Json::parse(text.str());
    } catch (const Json::exception&) {
      s.value = Json::object();
    }
  }
  if (!s.value.is_object()) s.value = Json::object();
  s.settings = s.value.value("settings", Json::object());
  s.daemonUp = s.value.value("daemon", false);
  return s;
}

// The next element of key: a list is used one element per call, its last one repeating.
Json nextOf(Script& s, const std::string& key, const Json& fallback) {
  auto it = s.value.find(key);
  if (it == s.value.end()) return fallback;
  if (!it->is_array()) return *it;
  if (it->empty()) return fallback;
  std::size_t& n = s.used[key];
  const Json v = (*it)[std::min(n, it->size() - 1)];
  ++n;
  return v;
}

void logLine(Json line) {
  static std::mutex m;
  const char* path = std::getenv("TOLVA_TEST_STUB_LOG");
  if (path == nullptr || *path == '\0') return;
  std::lock_guard lock(m);
  std::ofstream out(path, std::ios::app);
  out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

std::string hexOf(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

std::string bytesOfHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string frameOf(const Json& v) {
  const std::string body = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

void writeError(char* buf, std::int32_t len, const std::string& text) {
  if (buf == nullptr || len <= 0) return;
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(len - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

std::int32_t writeResult(char* buf, std::int32_t len, const std::string& text) {
  if (buf == nullptr || len <= 0 || text.size() + 1 > static_cast<std::size_t>(len)) return -1;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return static_cast<std::int32_t>(text.size());
}

// ---- posting

std::atomic<tolva_post_fn> postFn{nullptr};
std::atomic<bool> exiting{false};

using Message = tolva_post_message;

bool post(std::int64_t port, Message m) {
  tolva_post_fn fn = postFn.load();
  if (fn == nullptr || exiting.load()) return false;
  return fn(port, &m);
}

bool postNull(std::int64_t port) { return post(port, Message{0, 0, {}}); }

bool postInt(std::int64_t port, std::int64_t v) {
  Message m{3, 0, {}};
  m.value.as_int64 = v;
  return post(port, m);
}

bool postBytes(std::int64_t port, const std::string& bytes) {
  Message m{7, 0, {}};
  m.value.as_typed_data.type = 2;
  m.value.as_typed_data.length = static_cast<std::int64_t>(bytes.size());
  m.value.as_typed_data.values = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return post(port, m);
}

// ---- streams

struct Stream {
  std::int64_t handle = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::string in;          // written by the client, not yet taken as the request
  bool requested = false;  // the first message has been read
  std::string out;         // for the client to read
  bool ended = false;      // no more bytes after out
  bool closed = false;
  std::string stall;  // later writes wait for this file
};

std::mutex tableMutex;
std::map<std::int64_t, std::shared_ptr<Stream>> streams;
std::int64_t nextHandle = 1;

std::shared_ptr<Stream> lookup(std::int64_t handle) {
  std::lock_guard lock(tableMutex);
  auto it = streams.find(handle);
  return it == streams.end() ? nullptr : it->second;
}

void endStream(Stream& s) {
  std::lock_guard lock(s.mutex);
  s.ended = true;
  s.cv.notify_all();
}

void hold(const std::shared_ptr<Stream>& s, const std::string& until) {
  std::thread([s, until] {
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->closed || s->ended) return;
      }
      if (fileStamp(until) >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    endStream(*s);
  }).detach();
}

// The bytes that answer request; caller holds scriptMutex.
void respond(const std::shared_ptr<Stream>& s, Script& sc, const Json& request) {
  const std::string op = request.value("op", "");
  std::string key = op;
  if (op == "open" && request.contains("req") && request["req"].is_object()) {
    const std::string svc = request["req"].value("svc", "");
    const Json& ops = sc.value.value("ops", Json::object());
    if (ops.is_object() && ops.contains("open:" + svc)) key = "open:" + svc;
  }
  Json response = Json{{"ok", false}, {"why", "stub: no reply for " + op}};
  if (auto ops = sc.value.find("ops"); ops != sc.value.end() && ops->is_object()) {
    if (auto r = ops->find(key); r != ops->end()) {
      if (r->is_array()) {
        if (!r->empty()) {
          std::size_t& n = sc.used["ops:" + key];
          response = (*r)[std::min(n, r->size() - 1)];
          ++n;
        }
      } else {
        response = *r;
      }
    }
  }
  std::string bytes;
  bool keepOpen = false;
  std::string until;
  if (response.is_object() && response.value("$settings", false)) {
    if (request.contains("set") && request["set"].is_object()) {
      for (const auto& [k, v] : request["set"].items()) sc.settings[k] = v;
    }
    Json reply = Json{{"ok", true}};
    for (const auto& [k, v] : sc.settings.items()) reply[k] = v;
    bytes = frameOf(reply);
  } else if (response.is_object() && response.value("$none", false)) {
  } else if (response.is_object() && (response.contains("$frames") || response.contains("$hex") ||
                                      response.contains("$hold") || response.contains("$until"))) {
    for (const Json& f : response.value("$frames", Json::array())) bytes += frameOf(f);
    bytes += bytesOfHex(response.value("$hex", ""));
    keepOpen = response.value("$hold", false) || response.contains("$until");
    until = response.value("$until", "");
  } else {
    bytes = frameOf(response);
  }
  const auto deliver = [s, bytes = std::move(bytes), keepOpen, until] {
    {
      std::lock_guard lock(s->mutex);
      s->out += bytes;
      if (!keepOpen) s->ended = true;
      s->cv.notify_all();
    }
    if (!until.empty()) hold(s, until);
  };
  if (response.is_object() && response.contains("$stall")) {
    std::lock_guard lock(s->mutex);
    s->stall = response.value("$stall", "");
  }
  const std::string after = response.is_object() ? response.value("$after", "") : "";
  if (after.empty()) {
    deliver();
    return;
  }
  std::thread([s, after, deliver] {
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->closed) return;
      }
      if (fileStamp(after) >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    deliver();
  }).detach();
}

// Takes in what the client wrote: the first message is the request; later bytes are logged.
void received(const std::shared_ptr<Stream>& s, const std::uint8_t* data, std::int64_t len) {
  std::string stall;
  {
    std::lock_guard lock(s->mutex);
    if (s->requested) stall = s->stall;
  }
  const auto stallEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stall.empty() && fileStamp(stall) < 0 && std::chrono::steady_clock::now() < stallEnd) {
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<Json> request;
  {
    std::lock_guard lock(s->mutex);
    if (s->requested) {
      logLine(Json{{"call", "write"},
                   {"handle", s->handle},
                   {"hex", hexOf(data, static_cast<std::size_t>(len))}});
      return;
    }
    s->in.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    if (s->in.size() < 4) return;
    const auto* h = reinterpret_cast<const unsigned char*>(s->in.data());
    const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                          (std::size_t{h[2]} << 8) | std::size_t{h[3]};
    if (s->in.size() < 4 + n) return;
    s->requested = true;
    try {
      request = Json::parse(s->in.substr(4, n));
    } catch (const Json::exception&) {
      request = Json::object();
    }
    const std::string rest = s->in.substr(4 + n);
    s->in.clear();
    if (!rest.empty()) {
      logLine(
          Json{{"call", "write"},
               {"handle", s->handle},
               {"hex", hexOf(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size())}});
    }
  }
  logLine(Json{{"call", "request"}, {"handle", s->handle}, {"req", *request}});
  std::lock_guard lock(scriptMutex());
  respond(s, current(), *request);
}

// Up to cap bytes for the client, waiting for them: the count, 0 at the end, -1 after a close.
std::int64_t readInto(Stream& s, std::uint8_t* buf, std::int64_t cap) {
  std::unique_lock lock(s.mutex);
  s.cv.wait(lock, [&] { return s.closed || !s.out.empty() || s.ended; });
  if (s.closed) return -1;
  if (s.out.empty()) return 0;
  const std::size_t n = std::min<std::size_t>(s.out.size(), static_cast<std::size_t>(cap));
  std::memcpy(buf, s.out.data(), n);
  s.out.erase(0, n);
  return static_cast<std::int64_t>(n);
}

void closeStream(std::int64_t handle) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(tableMutex);
    auto it = streams.find(handle);
    if (it == streams.end()) return;
    s = it->second;
    streams.erase(it);
  }
  std::lock_guard lock(s->mutex);
  s->closed = true;
  s->cv.notify_all();
}

// ---- viewers

struct Viewer {
  std::size_t index = 0;  // viewers opened before this one under the same script
  std::deque<Json> records;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::int64_t genSeq = 0;  // the made-up frame served last
  std::string genPixels;
  std::map<std::string, std::size_t> replied;  // "replies" key → elements taken
};

std::mutex viewerMutex;
std::map<std::int64_t, Viewer> viewers;
std::int64_t nextViewer = 1;

Json viewerScript() {
  std::lock_guard lock(scriptMutex());
  return current().value.value("viewer", Json::object());
}

std::string textArg(const char* s) { return s != nullptr ? s : ""; }

// ---- copies

struct Copy {
  std::int64_t handle = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;  // cancelled or freed
  tolva_copy_event_fn fn = nullptr;
  void* user = nullptr;

  void send(const Json& event) {
    const std::string text = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(mutex);
    if (fn != nullptr) fn(user, handle, text.data(), static_cast<std::int64_t>(text.size()));
  }
  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    cv.notify_all();
  }
};

std::mutex copyMutex;
std::map<std::int64_t, std::shared_ptr<Copy>> copyTable;
std::int64_t nextCopy = 1;

std::shared_ptr<Copy> copyOf(std::int64_t handle, bool remove) {
  std::lock_guard lock(copyMutex);
  auto it = copyTable.find(handle);
  if (it == copyTable.end()) return nullptr;
  std::shared_ptr<Copy> c = it->second;
  if (remove) copyTable.erase(it);
  return c;
}

// Every "$local" in the texts of v replaced.
Json withLocal(Json v, const std::string& local) {
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    for (std::size_t at; (at = t.find("$local")) != std::string::npos;) t.replace(at, 6, local);
    return t;
  }
  if (v.is_structured()) {
    for (auto& e : v) e = withLocal(e, local);
  }
  return v;
}

}  // namespace

extern "C" {

TOLVA_FFI_API int64_t tolva_ipc_open(const char* dir, char* errbuf, int32_t errlen) {
  const std::string d = textArg(dir);
  std::string error;
  {
    std::lock_guard lock(scriptMutex());
    Script& s = current();
    if (exiting.load()) {
      error = "程序在退出";
    } else if (!s.daemonUp) {
      error = s.value.value("open_error", "连不上本机的 tolva（" + d +
                                              "/tolva.sock）：Connection refused (os error 111)");
    }
  }
  logLine(Json{{"call", "open"}, {"dir", d}, {"ok", error.empty()}});
  if (!error.empty()) {
    writeError(errbuf, errlen, error);
    return -1;
  }
  auto s = std::make_shared<Stream>();
  std::lock_guard lock(tableMutex);
  s->handle = nextHandle++;
  streams.emplace(s->handle, s);
  return s->handle;
}

TOLVA_FFI_API int64_t tolva_ipc_read(int64_t handle, uint8_t* buf, int64_t cap) {
  std::shared_ptr<Stream> s = lookup(handle);
  if (!s || buf == nullptr || cap <= 0) return -1;
  return readInto(*s, buf, cap);
}

TOLVA_FFI_API int64_t tolva_ipc_write(int64_t handle, const uint8_t* data, int64_t len) {
  std::shared_ptr<Stream> s = lookup(handle);
  if (!s || len < 0 || (data == nullptr && len != 0)) return -1;
  {
    std::lock_guard lock(s->mutex);
    if (s->closed) return -1;
  }
  if (len > 0) received(s, data, len);
  return len;
}

TOLVA_FFI_API int32_t tolva_ipc_read_port(int64_t handle, int64_t port) {
  std::shared_ptr<Stream> s = lookup(handle);
  if (!s || postFn.load() == nullptr) return -1;
  std::thread([s, port] {
    std::vector<std::uint8_t> chunk(kChunkBytes);
    for (;;) {
      const std::int64_t n = readInto(*s, chunk.data(), static_cast<std::int64_t>(chunk.size()));
      if (n <= 0) break;
      if (!postBytes(port, std::string(reinterpret_cast<const char*>(chunk.data()),
                                       static_cast<std::size_t>(n)))) {
        break;
      }
    }
    postNull(port);
  }).detach();
  return 0;
}

TOLVA_FFI_API int32_t tolva_ipc_write_port(int64_t handle, const uint8_t* data, int64_t len,
                                           int64_t port) {
  std::shared_ptr<Stream> s = lookup(handle);
  if (!s || len < 0 || postFn.load() == nullptr || (data == nullptr && len != 0)) return -1;
  std::string copy;
  if (len > 0) copy.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  std::thread([s, copy = std::move(copy), port] {
    bool open = false;
    {
      std::lock_guard lock(s->mutex);
      open = !s->closed;
    }
    if (open && !copy.empty()) {
      received(s, reinterpret_cast<const std::uint8_t*>(copy.data()),
               static_cast<std::int64_t>(copy.size()));
    }
    postInt(port, open ? static_cast<std::int64_t>(copy.size()) : -1);
  }).detach();
  return 0;
}

#ifndef TOLVA_STUB_NO_SET_POST
TOLVA_FFI_API void tolva_ipc_set_post(void* post_fn) {
  postFn.store(reinterpret_cast<tolva_post_fn>(post_fn));
}
#endif

TOLVA_FFI_API void tolva_ipc_close(int64_t handle) {
  logLine(Json{{"call", "close"}, {"handle", handle}});
  closeStream(handle);
}

#ifndef TOLVA_STUB_NO_OPTIONAL
TOLVA_FFI_API void tolva_ipc_close_all(void) {
  logLine(Json{{"call", "close_all"}});
  exiting.store(true);
  std::vector<std::int64_t> handles;
  {
    std::lock_guard lock(tableMutex);
    for (const auto& [h, s] : streams) handles.push_back(h);
  }
  for (std::int64_t h : handles) closeStream(h);
}
#endif

TOLVA_FFI_API int64_t tolva_copy_start(const char* dir, const char* peer, int32_t direction,
                                       const char* remote, const char* local, int32_t flags,
                                       tolva_copy_event_fn on_event, void* user, char* errbuf,
                                       int32_t errlen) {
  const std::string l = textArg(local);
  logLine(Json{{"call", "copy"},
               {"dir", textArg(dir)},
               {"peer", textArg(peer)},
               {"direction", direction},
               {"remote", textArg(remote)},
               {"local", l},
               {"flags", flags}});
  if (on_event == nullptr || (direction != 0 && direction != 1)) {
    writeError(errbuf, errlen, "stub: bad copy arguments");
    return -1;
  }
  const std::string key = direction == 0 ? "copy:get" : "copy:put";
  Json response;
  {
    std::lock_guard lock(scriptMutex());
    Script& s = current();
    const Json ops = s.value.value("ops", Json::object());
    if (ops.contains(key)) {
      const Json& r = ops[key];
      if (r.is_array() && !r.empty()) {
        std::size_t& n = s.used["ops/" + key];
        response = r[std::min(n, r.size() - 1)];
        ++n;
      } else {
        response = r;
      }
    }
  }
  if (!response.is_object()) {
    response = Json{{"events", Json::array({Json{{"error", "stub: no reply for " + key}}})}};
  }
  auto c = std::make_shared<Copy>();
  c->fn = on_event;
  c->user = user;
  {
    std::lock_guard lock(copyMutex);
    c->handle = nextCopy++;
    copyTable.emplace(c->handle, c);
  }
  std::thread([c, response, l] {
    for (const Json& e : response.value("events", Json::array())) c->send(withLocal(e, l));
    if (!response.value("$hold", false)) return;
    {
      std::unique_lock lock(c->mutex);
      c->cv.wait(lock, [&] { return c->stopped; });
    }
    c->send(Json{{"error", "stub: cancelled"}});
  }).detach();
  return c->handle;
}

TOLVA_FFI_API int32_t tolva_copy_cancel(int64_t copy) {
  logLine(Json{{"call", "copy_cancel"}, {"handle", copy}});
  std::shared_ptr<Copy> c = copyOf(copy, false);
  if (!c) return -1;
  c->stop();
  return 0;
}

TOLVA_FFI_API void tolva_copy_free(int64_t copy) {
  logLine(Json{{"call", "copy_free"}, {"handle", copy}});
  std::shared_ptr<Copy> c = copyOf(copy, true);
  if (!c) return;
  {
    std::lock_guard lock(c->mutex);
    c->fn = nullptr;
    c->user = nullptr;
  }
  c->stop();
}

TOLVA_FFI_API int32_t tolva_start(const char* dir, char* errbuf, int32_t errlen) {
  const std::string d = textArg(dir);
  Json config = nullptr;
  {
    std::ifstream in(d + "/tolva.json", std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      config = text.str();
    }
  }
  logLine(Json{{"call", "start"}, {"dir", d}, {"config", config}});
  std::lock_guard lock(scriptMutex());
  Script& s = current();
  const Json r = nextOf(s, "start", Json{{"code", 0}});
  const int code = r.value("code", 0);
  if (code < 0) {
    writeError(errbuf, errlen, r.value("text", ""));
    return code;
  }
  if ((code == 0 || code == 1 || code == 3) && r.value("up", true)) {
    s.daemonUp = true;
    s.running = true;
  }
  return code;
}

TOLVA_FFI_API int32_t tolva_stop(void) {
  logLine(Json{{"call", "stop"}});
  std::lock_guard lock(scriptMutex());
  Script& s = current();
  const bool was = s.running;
  s.running = false;
  return was ? 0 : 1;
}

TOLVA_FFI_API int32_t tolva_running(void) {
  std::lock_guard lock(scriptMutex());
  Script& s = current();
  if (s.value.contains("running")) return s.value.value("running", false) ? 1 : 0;
  return s.running ? 1 : 0;
}

#ifndef TOLVA_STUB_NO_OPTIONAL
TOLVA_FFI_API int32_t tolva_service(void) {
  // Whether it was asked on the process's first thread (the GUI thread of the tests).
  logLine(Json{{"call", "service"}, {"first", ::syscall(SYS_gettid) == ::getpid()}});
  std::lock_guard lock(scriptMutex());
  return nextOf(current(), "service", 0).get<int>();
}

TOLVA_FFI_API int32_t tolva_service_ctl(int32_t op, char* errbuf, int32_t errlen) {
  logLine(Json{{"call", "service_ctl"}, {"op", op}});
  std::lock_guard lock(scriptMutex());
  const Json r = nextOf(current(), "service_ctl", Json{{"code", 0}});
  const int code = r.value("code", 0);
  if (code < 0) writeError(errbuf, errlen, r.value("text", ""));
  return code;
}

TOLVA_FFI_API int32_t tolva_version(char* buf, int32_t len) {
  std::lock_guard lock(scriptMutex());
  return writeResult(buf, len, current().value.value("version", "stub"));
}
#endif

TOLVA_FFI_API int32_t tolva_default_dir(char* buf, int32_t len) {
  std::lock_guard lock(scriptMutex());
  const Json& s = current().value;
  auto it = s.find("default_dir");
  if (it != s.end() && it->is_null()) return -1;
  return writeResult(buf, len, it != s.end() && it->is_string() ? it->get<std::string>() : "");
}

TOLVA_FFI_API int32_t tolva_cli(int32_t, const char* const*) { return 1; }

TOLVA_FFI_API int64_t tolva_viewer_open3(const char* config_dir, const char* peer,
                                         const char* display, int32_t view_only, int32_t audio,
                                         const char* codec, char* errbuf, int32_t errlen) {
  logLine(Json{{"call", "viewer_open"},
               {"dir", textArg(config_dir)},
               {"peer", peer != nullptr ? Json(peer) : Json()},
               {"display", display != nullptr ? Json(display) : Json()},
               {"view_only", view_only},
               {"audio", audio},
               {"codec", codec != nullptr ? Json(codec) : Json()}});
  const Json v = viewerScript();
  if (peer == nullptr || v.contains("open_error")) {
    writeError(errbuf, errlen, peer == nullptr ? "对方 ID 是空指针" : v.value("open_error", ""));
    return -1;
  }
  std::lock_guard lock(viewerMutex);
  Viewer viewer;
  {
    std::lock_guard scriptLock(scriptMutex());
    viewer.index = current().used["$viewers"]++;
  }
  for (const Json& r : v.value("records", Json::array())) viewer.records.push_back(r);
  const std::int64_t h = nextViewer++;
  viewers.emplace(h, std::move(viewer));
  return h;
}

TOLVA_FFI_API int64_t tolva_viewer_open2(const char* config_dir, const char* peer,
                                         const char* display, int32_t view_only, int32_t audio,
                                         char* errbuf, int32_t errlen) {
  return tolva_viewer_open3(config_dir, peer, display, view_only, audio, nullptr, errbuf, errlen);
}

TOLVA_FFI_API int64_t tolva_viewer_open(const char* config_dir, const char* peer, int32_t view_only,
                                        char* errbuf, int32_t errlen) {
  return tolva_viewer_open3(config_dir, peer, nullptr, view_only, 0, nullptr, errbuf, errlen);
}

TOLVA_FFI_API int64_t tolva_viewer_frame(int64_t handle, int64_t last_seq, uint8_t* buf,
                                         int64_t cap, int32_t* w, int32_t* h) {
  if (w == nullptr || h == nullptr || cap < 0 || (buf == nullptr && cap != 0)) return -1;
  const Json gen = [] {
    std::lock_guard lock(scriptMutex());
    return current().value.value("viewer", Json::object()).value("gen", Json());
  }();
  if (gen.is_object()) {
    std::lock_guard lock(viewerMutex);
    auto it = viewers.find(handle);
    if (it == viewers.end()) return -1;
    Viewer& v = it->second;
    const std::int64_t period = gen.value("period_ms", 0);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - v.opened)
                             .count();
    const std::int64_t seq = period > 0 ? 1 + elapsed / period : v.genSeq + 1;
    if (seq <= last_seq) return 0;
    const int gw = gen.value("w", 0);
    const int gh = gen.value("h", 0);
    const auto n = static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh) * 4;
    *w = gw;
    *h = gh;
    if (cap < static_cast<std::int64_t>(n)) return -static_cast<std::int64_t>(n);
    if (seq != v.genSeq || v.genPixels.size() != n) {
      v.genSeq = seq;
      v.genPixels.resize(n);
      const char px[4] = {static_cast<char>(seq & 255), static_cast<char>((seq >> 8) & 255),
                          static_cast<char>(128), static_cast<char>(255)};
      for (std::size_t i = 0; i < n; i += 4) std::memcpy(&v.genPixels[i], px, 4);
    }
    std::memcpy(buf, v.genPixels.data(), n);
    return seq;
  }
  const Json frames = viewerScript().value("frames", Json::array());
  std::lock_guard lock(viewerMutex);
  auto it = viewers.find(handle);
  if (it == viewers.end()) return -1;
  // Frame i has the sequence number i + 1; the newest one is always shown.
  const auto seq = static_cast<std::int64_t>(frames.size());
  if (seq == 0 || seq <= last_seq) return 0;
  const Json& f = frames.back();
  const std::string pixels = bytesOfHex(f.value("hex", ""));
  *w = f.value("w", 0);
  *h = f.value("h", 0);
  if (cap < static_cast<std::int64_t>(pixels.size())) {
    return -static_cast<std::int64_t>(pixels.size());
  }
  std::memcpy(buf, pixels.data(), pixels.size());
  return seq;
}

TOLVA_FFI_API int32_t tolva_viewer_poll(int64_t handle, char* buf, int32_t len) {
  std::lock_guard lock(viewerMutex);
  auto it = viewers.find(handle);
  if (it == viewers.end()) return -1;
  if (it->second.records.empty()) return 0;
  const Json& r = it->second.records.front();
  const std::string text = r.is_object() && r.contains("$raw") ? r.value("$raw", "") : r.dump();
  const auto n = static_cast<std::int32_t>(text.size());
  if (buf == nullptr || len <= 0 || n + 1 > len) return -(n + 2);
  std::memcpy(buf, text.data(), text.size());
  buf[n] = '\0';
  it->second.records.pop_front();
  return n;
}

TOLVA_FFI_API int32_t tolva_viewer_input(int64_t handle, const uint8_t* data, int64_t len) {
  if (data == nullptr || len < 1) return -1;
  {
    std::lock_guard lock(viewerMutex);
    if (!viewers.contains(handle)) return -1;
  }
  const std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  logLine(Json{{"call", "viewer_input"}, {"handle", handle}, {"text", text}});
  const Json replies = viewerScript().value("replies", Json::object());
  const Json input = Json::parse(text, nullptr, false);
  if (replies.is_object() && input.is_object() && input.contains("t") && input["t"].is_string()) {
    const std::string t = input["t"].get<std::string>();
    if (auto r = replies.find(t); r != replies.end()) {
      std::lock_guard lock(viewerMutex);
      auto it = viewers.find(handle);
      if (it == viewers.end()) return 0;
      Json reply = *r;
      if (r->is_array()) {
        std::size_t& n = it->second.replied[t];
        reply = r->empty() ? Json() : (*r)[std::min(n, r->size() - 1)];
        ++n;
      }
      if (reply.is_object()) it->second.records.push_back(std::move(reply));
    }
  }
  return 0;
}

TOLVA_FFI_API int32_t tolva_viewer_stats(int64_t handle, char* buf, int32_t len) {
  std::size_t index = 0;
  {
    std::lock_guard lock(viewerMutex);
    auto it = viewers.find(handle);
    if (it == viewers.end()) return -1;
    index = it->second.index;
  }
  Json stats = viewerScript().value("stats", Json{{"state", "connecting"}});
  if (stats.is_array()) {
    stats = stats.empty() ? Json::object() : stats[std::min(index, stats.size() - 1)];
  }
  const std::string text = stats.dump();
  const auto n = static_cast<std::int32_t>(text.size());
  if (buf == nullptr || len <= 0 || n + 1 > len) return -(n + 2);
  std::memcpy(buf, text.data(), text.size());
  buf[n] = '\0';
  return n;
}

TOLVA_FFI_API int32_t tolva_viewer_codecs(void) { return viewerScript().value("codecs", 3); }

TOLVA_FFI_API void tolva_viewer_close(int64_t handle) {
  logLine(Json{{"call", "viewer_close"}, {"handle", handle}});
  std::lock_guard lock(viewerMutex);
  viewers.erase(handle);
}

TOLVA_FFI_API int32_t tolva_viewer_record(int64_t handle, const char* path) {
  logLine(Json{{"call", "viewer_record"},
               {"handle", handle},
               {"path", path != nullptr ? Json(path) : Json()}});
  std::lock_guard lock(viewerMutex);
  return viewers.contains(handle) ? 0 : -1;
}

}  // extern "C"
