// The single-instance lock and the sending side of the hand-off.
#include "app/window/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/window/handoff.hpp"

namespace tolva::window {

namespace {

using Clock = std::chrono::steady_clock;

// A folder of this user only, not a link.
bool privateDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One try: connect, send, wait up to 3 s for the answer byte.
bool tryHandOff(const std::string& socket, const std::string& message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      writeAll(fd, message)) {
    pollfd p{fd, POLLIN, 0};
    char answer = 0;
    if (::poll(&p, 1, 3000) == 1 && ::recv(fd, &answer, 1, 0) == 1) ok = answer == 1;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> instanceDirAmong(const std::string& runtime, const std::string& temp,
                                            const std::string& data) {
  if (!runtime.empty() && privateDir(runtime)) return runtime;
  // Anyone may take a name under the temporary directory first; only this user's folder counts.
  if (!temp.empty()) {
    const std::string dir = temp + "/tolva-" + std::to_string(::getuid());
    if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && privateDir(dir)) return dir;
  }
  if (!data.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(data).parent_path(), ec);
    if ((::mkdir(data.c_str(), 0700) == 0 || errno == EEXIST) && privateDir(data)) return data;
  }
  return std::nullopt;
}

std::optional<std::string> instanceDir() {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  std::string data;
  if (const std::string config = env("XDG_CONFIG_HOME"); !config.empty()) {
    data = config + "/tolva";
  } else if (const std::string home = env("HOME"); !home.empty()) {
    data = home + "/.config/tolva";
  }
  return instanceDirAmong(env("XDG_RUNTIME_DIR"), ec ? std::string() : temp.string(), data);
}

std::string lockPath(const std::string& dir) {
  return dir + "/" + std::string(kAppId) + ".app.lock";
}
std::string socketPath(const std::string& dir) { return dir + "/" + std::string(kAppId) + ".main"; }

int tryLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  ::close(fd);
  return err == EWOULDBLOCK ? -1 : -2;
}

bool handOffToRunningInstance(const std::string& dir, const std::vector<std::string>& args,
                              int& lockFd) {
  const std::string message = encodeHandOff(args);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const int fd = tryLock(lockPath(dir));
    if (fd >= 0) {
      lockFd = fd;
      return false;
    }
    if (tryHandOff(socketPath(dir), message)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace tolva::window
