// Replacing a file whole: write and fsync a temporary sibling, rename it, fsync the directory.
#include "vq-net/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

#include "vq-net/msg.hpp"

namespace vq {

namespace fs = std::filesystem;

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return msg::os_error(errno);
    }
    if (n == 0) return Error::io(IoKind::write_zero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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

Result<void> write_synced(const fs::path& path, std::string_view bytes, std::uint32_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return msg::os_error(errno);
  // A leftover file keeps its old mode through O_CREAT.
  Result<void> r = ::fchmod(fd, static_cast<mode_t>(mode)) == 0
                       ? write_all(fd, bytes)
                       : Result<void>(msg::os_error(errno));
  if (r && ::fsync(fd) != 0) r = msg::os_error(errno);
  if (::close(fd) != 0 && r) r = msg::os_error(errno);
  return r;
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

boost::system::result<void, ReplaceFailure> replace_file_staged(const fs::path& target,
                                                                std::string_view bytes,
                                                                const ReplaceOptions& options) {
  fs::path tmp = tmp_sibling(target, options.tmp);
  if (Result<void> r = write_synced(tmp, bytes, options.mode); !r) {
    ::unlink(tmp.c_str());
    return ReplaceFailure{ReplaceStage::write, std::move(tmp), r.error()};
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error cause = msg::os_error(errno);
    ::unlink(tmp.c_str());
    return ReplaceFailure{ReplaceStage::rename, std::move(tmp), std::move(cause)};
  }
  if (options.durability == Durability::power_loss) sync_dir(target.parent_path());
  return {};
}

Result<void> replace_file(const fs::path& target, std::string_view bytes,
                          const ReplaceOptions& options) {
  auto r = replace_file_staged(target, bytes, options);
  if (r) return {};
  const ReplaceFailure& f = r.error();
  if (f.stage == ReplaceStage::write) return f.cause.context("写 " + f.tmp.string());
  return f.cause.context("改名到 " + target.string());
}

Result<void> replace_file(const fs::path& target, std::string_view bytes, TmpName name) {
  return replace_file(target, bytes, ReplaceOptions{name});
}

}  // namespace vq
