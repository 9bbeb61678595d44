// The shared object as the application loads it: the daemon inside this process, byte streams
// to it (blocking and through ports), start and stop rules, and its log file.
//   ffi_dlopen_test LIBRARY DATA_DIR OTHER_DIR UDP_PORT
// DATA_DIR holds a tolva.json naming UDP_PORT; OTHER_DIR does not exist. FFI_TEST_SLOW=1 (under
// valgrind) lets a start answer late (result 3) and waits for the daemon instead. FFI_TEST_CYCLES=N
// runs only N rounds of start, status and stop, and checks that no round leaves threads or
// descriptors.
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolva-ffi/tolva_ffi.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::printf("FAIL %s\n", what.c_str());
  ++failures;
}

struct Api {
  decltype(&tolva_ipc_open) ipc_open;
  decltype(&tolva_ipc_read) ipc_read;
  decltype(&tolva_ipc_write) ipc_write;
  decltype(&tolva_ipc_read_port) ipc_read_port;
  decltype(&tolva_ipc_write_port) ipc_write_port;
  decltype(&tolva_ipc_set_post) ipc_set_post;
  decltype(&tolva_ipc_close) ipc_close;
  decltype(&tolva_ipc_close_all) ipc_close_all;
  decltype(&tolva_start) start;
  decltype(&tolva_stop) stop;
  decltype(&tolva_running) running;
  decltype(&tolva_version) version;
  decltype(&tolva_service_ctl) service_ctl;
};

template <class F>
void bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr) {
    std::printf("FAIL no symbol %s\n", name);
    std::exit(1);
  }
}

Api load(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::printf("FAIL dlopen: %s\n", dlerror());
    std::exit(1);
  }
  // Never closed: the library's runtime threads live as long as the process.
  Api api{};
  bind(lib, "tolva_ipc_open", api.ipc_open);
  bind(lib, "tolva_ipc_read", api.ipc_read);
  bind(lib, "tolva_ipc_write", api.ipc_write);
  bind(lib, "tolva_ipc_read_port", api.ipc_read_port);
  bind(lib, "tolva_ipc_write_port", api.ipc_write_port);
  bind(lib, "tolva_ipc_set_post", api.ipc_set_post);
  bind(lib, "tolva_ipc_close", api.ipc_close);
  bind(lib, "tolva_ipc_close_all", api.ipc_close_all);
  bind(lib, "tolva_start", api.start);
  bind(lib, "tolva_stop", api.stop);
  bind(lib, "tolva_running", api.running);
  bind(lib, "tolva_version", api.version);
  bind(lib, "tolva_service_ctl", api.service_ctl);
  return api;
}

// ---- posting ---------------------------------------------------------------------------------

struct Posts {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<int64_t, std::string> bytes;
  std::map<int64_t, std::vector<int64_t>> ints;
  std::map<int64_t, int> nulls;
} posts;

bool record_post(int64_t port, void* message) {
  const auto* raw = static_cast<const unsigned char*>(message);
  int32_t kind = 0;
  std::memcpy(&kind, raw, 4);
  {
    std::lock_guard lock(posts.mutex);
    if (kind == 0) {
      ++posts.nulls[port];
    } else if (kind == 3) {
      int64_t v = 0;
      std::memcpy(&v, raw + 8, 8);
      posts.ints[port].push_back(v);
    } else if (kind == 7) {
      int64_t n = 0;
      const char* p = nullptr;
      std::memcpy(&n, raw + 16, 8);
      std::memcpy(&p, raw + 24, sizeof p);
      posts.bytes[port].append(p, static_cast<std::size_t>(n));
    }
  }
  posts.cv.notify_all();
  return true;
}

template <class Pred>
bool wait_posts(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::unique_lock lock(posts.mutex);
  return posts.cv.wait_for(lock, limit, done);
}

// ---- framed requests
// -----------------------------------------------------------------------------

std::string frame(const std::string& body) {
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

bool read_exact(const Api& api, int64_t h, std::string& out, std::size_t n) {
  out.clear();
  uint8_t buf[4096];
  while (out.size() < n) {
    const int64_t got =
        api.ipc_read(h, buf, static_cast<int64_t>(std::min(sizeof buf, n - out.size())));
    if (got <= 0) return false;
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(got));
  }
  return true;
}

// One request on a stream of its own; the first framed reply, or "" with the error text.
std::string request(const Api& api, const std::string& dir, const std::string& body,
                    std::string* error = nullptr, int64_t* opened = nullptr) {
  char err[512] = {};
  const int64_t h = api.ipc_open(dir.c_str(), err, sizeof err);
  if (h < 1) {
    if (error != nullptr) *error = err;
    return "";
  }
  if (opened != nullptr) *opened = h;
  const std::string bytes = frame(body);
  std::string reply;
  if (api.ipc_write(h, reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<int64_t>(bytes.size())) == static_cast<int64_t>(bytes.size())) {
    std::string head;
    if (read_exact(api, h, head, 4)) {
      const uint32_t n = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                         (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
      if (!read_exact(api, h, reply, n)) reply.clear();
    }
  }
  api.ipc_close(h);
  return reply;
}

bool status_answers(const Api& api, const std::string& dir, int64_t* opened = nullptr) {
  return request(api, dir, R"({"op":"status"})", nullptr, opened)
             .find(R"("app_version":"1.0.28")") != std::string::npos;
}

// Starts the daemon of dir: 0, or under valgrind also 3 followed by a status that answers.
// Returns the last handle the wait for that status took (0: none).
int64_t start_daemon(const Api& api, const std::string& dir, bool slow, const std::string& what) {
  char err[512] = {};
  const int32_t r = api.start(dir.c_str(), err, sizeof err);
  int64_t last = 0;
  if (slow && r == 3) {
    std::printf("note: %s answered late (3)\n", what.c_str());
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      up = status_answers(api, dir, &last);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    check(up, what + ": no status after result 3");
    return last;
  }
  check(r == 0, what + ": start " + std::to_string(r) + " " + err);
  return last;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

int count_lines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line == text;
  return n;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A listening socket where a daemon of dir would have its control socket.
int listen_as_daemon(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/tolva.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::printf("FAIL listen on %s\n", path.c_str());
  }
  return fd;
}

int bind_udp(int port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("FAIL bind UDP %d\n", port);
  }
  return fd;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Entries of a /proc directory of this process, "." and ".." left out.
int count_entries(const char* path) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

struct Usage {
  int threads = 0;
  int fds = 0;
};

Usage usage() { return Usage{count_entries("/proc/self/task"), count_entries("/proc/self/fd")}; }

// Rounds of start, status and stop in one process: after the second round (the library's own
// runtime exists by then) no round may leave a thread or a descriptor behind.
void cycles(const Api& api, const std::string& dir, bool slow, int rounds) {
  Usage after_second;
  for (int i = 1; i <= rounds; ++i) {
    const std::string round = "round " + std::to_string(i);
    start_daemon(api, dir, slow, round);
    check(status_answers(api, dir), round + ": status");
    check(api.stop() == 0, round + ": stop");
    check(api.running() == 0, round + ": not running after the stop");
    if (i == 2) after_second = usage();
  }
  const Usage last = usage();
  check(last.threads <= after_second.threads,
        "threads after round 2: " + std::to_string(after_second.threads) + ", after round " +
            std::to_string(rounds) + ": " + std::to_string(last.threads));
  check(last.fds <= after_second.fds,
        "descriptors after round 2: " + std::to_string(after_second.fds) + ", after round " +
            std::to_string(rounds) + ": " + std::to_string(last.fds));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::printf("usage: ffi_dlopen_test LIBRARY DATA_DIR OTHER_DIR UDP_PORT\n");
    return 2;
  }
  const Api api = load(argv[1]);
  const std::string dir = argv[2];
  const std::string other = argv[3];
  const int udp_port = std::atoi(argv[4]);
  const bool slow = std::getenv("FFI_TEST_SLOW") != nullptr;
  if (const char* rounds = std::getenv("FFI_TEST_CYCLES")) {
    cycles(api, dir, slow, std::atoi(rounds));
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
  }

  char version[32];
  check(api.version(version, 20) == 19 && std::string(version) == "1.0.28（ed07e3a）",
        "version with 20 bytes");
  check(api.version(version, 19) == -1, "version with 19 bytes");
  check(api.running() == 0 && api.stop() == 1, "nothing runs before a start");
  char err[512] = {};
  check(api.service_ctl(3, err, sizeof err) == -1 &&
            std::string(err) == "不认识的操作 3（1 起、2 停）",
        std::string("service_ctl 3: ") + err);

  api.ipc_set_post(reinterpret_cast<void*>(&record_post));

  // Another daemon answers on a directory: nothing starts there, and no log is set up.
  const std::string served = other + "-served";
  const int served_fd = listen_as_daemon(served);
  check(api.start(served.c_str(), err, sizeof err) == 2, "a directory another daemon serves");
  check(!exists(served + "/tolva.log"), "no log for a directory another daemon serves");
  check(api.running() == 0, "nothing runs after result 2");
  ::close(served_fd);

  // First start.
  // A late start was waited for through handles of its own, which take the first numbers.
  const int64_t taken = start_daemon(api, dir, slow, "first start");
  check(api.running() == 1, "running after the start");
  // Handles count from 1, and a failed open takes no number.
  check(api.ipc_open(nullptr, err, sizeof err) == -1 && std::string(err) == "目录是空指针",
        "open with a null directory");
  const int64_t first = api.ipc_open(dir.c_str(), err, sizeof err);
  check(first == taken + 1, "the first handle is " + std::to_string(first));
  api.ipc_close(first);
  check(status_answers(api, dir), "status over a blocking stream");

  // An event subscription through ports: the write's outcome, the hello, the null at close.
  std::memset(err, 0, sizeof err);
  const int64_t events = api.ipc_open(dir.c_str(), err, sizeof err);
  check(events >= 1, std::string("open for events: ") + err);
  const std::string sub = frame(R"({"op":"events"})");
  check(api.ipc_read_port(events, 5) == 0, "read_port");
  check(api.ipc_write_port(events, reinterpret_cast<const uint8_t*>(sub.data()),
                           static_cast<int64_t>(sub.size()), 6) == 0,
        "write_port");
  check(wait_posts([&] { return !posts.ints[6].empty(); }) &&
            posts.ints[6][0] == static_cast<int64_t>(sub.size()),
        "write outcome posted");
  check(wait_posts(
            [&] { return posts.bytes[5].find(frame(R"({"ev":"hello"})")) != std::string::npos; }),
        "hello posted");
  api.ipc_close(events);
  check(wait_posts([&] { return posts.nulls[5] == 1; }), "null posted at close");

  // A subscription that is still open when the daemon stops.
  std::memset(err, 0, sizeof err);
  const int64_t kept = api.ipc_open(dir.c_str(), err, sizeof err);
  check(kept >= 1, std::string("open for kept events: ") + err);
  check(api.ipc_read_port(kept, 7) == 0 &&
            api.ipc_write(kept, reinterpret_cast<const uint8_t*>(sub.data()),
                          static_cast<int64_t>(sub.size())) == static_cast<int64_t>(sub.size()),
        "kept subscription");
  check(wait_posts(
            [&] { return posts.bytes[7].find(frame(R"({"ev":"hello"})")) != std::string::npos; }),
        "hello on the kept subscription");

  // Second starts while it runs.
  check(api.start((dir + "/").c_str(), err, sizeof err) == 1, "same directory with a slash");
  std::memset(err, 0, sizeof err);
  check(api.start(other.c_str(), err, sizeof err) == -1 &&
            std::string(err) == "这个进程里已经在跑 " + dir + " 的后台",
        std::string("another directory: ") + err);

  check(api.stop() == 0, "first stop");
  check(api.running() == 0, "not running after the stop");
  check(api.stop() == 1, "second stop");
  // The stop ends the kept subscription; closing it afterwards touches nothing of the gone run.
  check(wait_posts([&] { return posts.nulls[7] == 1; }), "the stop ends an open subscription");
  api.ipc_close(kept);

  // Starts that fail leave nothing behind.
  const std::string file = other + "-file";
  { std::ofstream(file) << "x"; }
  std::memset(err, 0, sizeof err);
  check(api.start((file + "/sub").c_str(), err, sizeof err) == -1 &&
            starts_with(err, "建目录 " + file + "/sub："),
        std::string("directory under a file: ") + err);
  std::memset(err, 0, sizeof err);
  check(api.start(other.c_str(), err, sizeof err) == -1 && err[0] != '\0',
        "a directory without tolva.json");
  const int udp = bind_udp(udp_port);
  std::memset(err, 0, sizeof err);
  const std::string bind_failure = "绑 UDP 口 " + std::to_string(udp_port) + "：";
  check(api.start(dir.c_str(), err, sizeof err) == -1 && starts_with(err, bind_failure),
        std::string("a run routine that fails: ") + err);
  check(api.running() == 0 && api.stop() == 1, "no record after a failed start");
  ::close(udp);

  // Start and stop again.
  start_daemon(api, dir, slow, "start after a stop");
  check(status_answers(api, dir), "status after the restart");
  check(api.stop() == 0, "stop after the restart");

  // The application exits: streams close, no new one opens, the daemon still stops.
  start_daemon(api, dir, slow, "third start");
  std::memset(err, 0, sizeof err);
  const int64_t open_stream = api.ipc_open(dir.c_str(), err, sizeof err);
  check(open_stream >= 1, std::string("open before exit: ") + err);
  api.ipc_close_all();
  uint8_t buf[8];
  check(api.ipc_read(open_stream, buf, sizeof buf) == -1, "closed by close_all");
  std::memset(err, 0, sizeof err);
  check(api.ipc_open(dir.c_str(), err, sizeof err) == -1 && std::string(err) == "程序在退出",
        std::string("open after close_all: ") + err);
  check(api.stop() == 0, "stop at exit");
  check(api.stop() == 1, "stop again at exit");

  const std::string log = dir + "/tolva.log";
  const std::string started = "---- tolva-ffi 1.0.28 起来 ----";
  check(first_line(log) == started, "first line of tolva.log: " + first_line(log));
  check(count_lines(log, started) == 1, "one first line for three starts");
  {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    check(text.find("ERROR tolva_ffi: 后台停了：" + bind_failure) != std::string::npos,
          "the failed run routine is logged");
  }

  if (failures == 0) std::printf("ok\n");
  return failures == 0 ? 0 : 1;
}
