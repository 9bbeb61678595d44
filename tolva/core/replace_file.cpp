// Replacing a file whole: write and fsync a temporary sibling, rename it, fsync the directory.
#include "tolva/core/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

#include "vq-net/msg.hpp"

namespace tolva {

namespace fs = std::filesystem;
using vq::Error;
using vq::IoKind;
using vq::Result;

namespace {

Error os_error(int err) {
  return vq::msg::io_error(boost::system::error_code(err, boost::system::system_category()));
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error::io(IoKind::write_zero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A new file of mode 0600 with exactly these bytes, on disk when this returns.
Result<void> write_synced(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // A leftover file keeps its old mode through O_CREAT.
  Result<void> r = ::fchmod(fd, 0600) == 0 ? write_all(fd, bytes) : Result<void>(os_error(errno));
  if (r && ::fsync(fd) != 0) r = os_error(errno);
  if (::close(fd) != 0 && r) r = os_error(errno);
  return r;
}

// Makes a finished rename survive a crash; a failure here changes nothing that was promised.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path tmp_sibling(const fs::path& target, TmpName name) {
  fs::path tmp = target;
  if (name == TmpName::extension && tmp.has_extension()) {
    tmp.replace_extension("tmp");
  } else {
    tmp += ".tmp";
  }
  return tmp;
}

Result<void> replace_file(const fs::path& target, std::string_view bytes, TmpName name) {
  const fs::path tmp = tmp_sibling(target, name);
  if (Result<void> r = write_synced(tmp, bytes); !r) {
    ::unlink(tmp.c_str());
    return r.error().context("写 " + tmp.string());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const Error cause = os_error(errno);
    ::unlink(tmp.c_str());
    return cause.context("改名到 " + target.string());
  }
  sync_dir(target.parent_path());
  return {};
}

}  // namespace tolva
