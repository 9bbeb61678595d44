// The kernel's V4L2 device nodes: open(2), ioctl(2), mmap(2) and poll(2) on /dev/videoN.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "vq-desktop/camera/v4l2.hpp"

namespace vq::desktop {
namespace {

namespace fs = std::filesystem;

// Owns the descriptor it is given: the destructor closes it, so nobody else may. A mapping made by
// map() is not released here and needs its own unmap().
class KernelNode final : public V4l2Node {
 public:
  explicit KernelNode(int fd) : fd_(fd) {}
  ~KernelNode() override { ::close(fd_); }

  // Returns 0 or the errno value itself, not -1. A call cut short by a signal is issued again, so
  // callers do not see EINTR.
  int ioctl(unsigned long request, void* arg) override {
    for (;;) {
      if (::ioctl(fd_, request, arg) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  Result<const std::uint8_t*> map(std::size_t length, std::uint32_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
      // errno is saved first, because building the message may call something that overwrites it.
      const int err = errno;
      return Error::os(err, std::system_category().message(err));
    }
    return static_cast<const std::uint8_t*>(p);
  }

  void unmap(const std::uint8_t* data, std::size_t length) override {
    ::munmap(const_cast<std::uint8_t*>(data), length);
  }

  // Blocks without a timeout, so `wake` is what lets another thread end the wait while the device
  // is silent. It is tested first: if a frame and a wake-up arrive together, the answer is woken.
  Result<Ready> wait(int wake) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) >= 0) break;
      if (errno != EINTR) {
        const int err = errno;
        return Error::os(err, std::system_category().message(err));
      }
    }
    if (fds[1].revents & POLLIN) return Ready::woken;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Ready::error;
    return Ready::readable;
  }

 private:
  int fd_;
};

// The number of a "videoN" name, or -1.
long video_number(const std::string& name) {
  // A bare "video" has to be refused here, since strtol on the empty rest would yield 0 with `end`
  // at the terminator. "video10" gives 10, "video1x" gives -1.
  if (!name.starts_with("video") || name.size() == 5) return -1;
  char* end = nullptr;
  const long n = std::strtol(name.c_str() + 5, &end, 10);
  return *end == '\0' && n >= 0 ? n : -1;
}

class KernelSystem final : public V4l2System {
 public:
  std::vector<std::string> nodes() override {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev", ec)) {
      const std::string name = e.path().filename().string();
      if (const long n = video_number(name); n >= 0) found.emplace_back(n, e.path().string());
    }
    // Sorts by number, so video2 comes before video10; sorting the paths would reverse them.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  // Finds a by-id link that resolves to the same file as `node`, or returns an empty string. With
  // several links the alphabetically first wins, so the answer does not depend on directory order.
  std::string stable_link(const std::string& node) override {
    std::error_code ec;
    const fs::path target = fs::canonical(node, ec);
    if (ec) return {};
    std::vector<std::string> links;
    for (const auto& e : fs::directory_iterator("/dev/v4l/by-id", ec)) {
      std::error_code ec2;
      if (e.is_symlink(ec2) && fs::canonical(e.path(), ec2) == target && !ec2) {
        links.push_back(e.path().string());
      }
    }
    if (links.empty()) return {};
    std::sort(links.begin(), links.end());
    return links.front();
  }

  Result<std::unique_ptr<V4l2Node>> open(const std::string& path) override {
    // O_NONBLOCK keeps ioctls from sleeping, which leaves the waiting to wait(). O_CLOEXEC keeps
    // the camera from staying open in programs this process starts.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return Error::os(err, std::system_category().message(err));
    }
    return std::unique_ptr<V4l2Node>(std::make_unique<KernelNode>(fd));
  }
};

}  // namespace

std::unique_ptr<V4l2System> linux_v4l2_system() { return std::make_unique<KernelSystem>(); }

}  // namespace vq::desktop
