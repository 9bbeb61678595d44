// Context phrases of failed steps and the process log file writer.
#include "tolva/core/errctx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/system/error_code.hpp>

#include "tolva/core/daemon_log.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

std::string context_phrase(Ctx phrase, std::string_view object) {
  const std::string o(object);
  switch (phrase) {
    case Ctx::path:
      return o;
    case Ctx::read:
      return "读 " + o;
    case Ctx::write:
      return "写 " + o;
    case Ctx::rename_to:
      return "改名到 " + o;
    case Ctx::read_config:
      return "读 " + o + "（至少要有 server、server_fp）";
    case Ctx::make_dirs:
      return "建 " + o;
    case Ctx::remove:
      return "删 " + o;
    case Ctx::remove_dir:
      return "删目录 " + o + "（只删空目录）";
    case Ctx::missing:
      return o + " 不在";
    case Ctx::bad_format:
      return o + " 格式不对";
    case Ctx::list:
      return "列 " + o;
    case Ctx::open:
      return "打开 " + o;
    case Ctx::append:
      return "续写 " + o;
    case Ctx::make_dir:
      return "建目录 " + o;
    case Ctx::make_log:
      return "建日志 " + o;
    case Ctx::copy:
      return "拷 " + o;
    case Ctx::run:
      return "跑 " + o;
    case Ctx::start:
      return "起 " + o;
    case Ctx::bind_udp:
      return "绑 UDP 口 " + o;
    case Ctx::listen_local:
      return "本机监听 " + o;
    case Ctx::unresolvable:
      return "解析不了 " + o;
    case Ctx::make_pipe:
      return "建管道 " + o;
    case Ctx::gateway:
      return "连网关 " + o;
  }
  return o;
}

vq::Result<void> write_context(vq::Result<void> r, const std::filesystem::path& path) {
  return with_context(std::move(r), Ctx::write, path.string());
}

vq::Result<void> copy_context(vq::Result<void> r, const std::filesystem::path& path) {
  return with_context(std::move(r), Ctx::copy, path.string());
}

std::string full_text(const vq::Error& e) {
  std::string out = e.message();
  for (const vq::Error* c = e.cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

// ---- log file --------------------------------------------------------------------------------

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      length_(std::exchange(other.length_, 0)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

LogFile open_log_file(const std::filesystem::path& path) {
  LogFile log;
  log.path_ = path;
  log.fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log.fd_ < 0) return log;
  struct stat st {};
  if (::fstat(log.fd_, &st) == 0) log.length_ = static_cast<std::uint64_t>(st.st_size);
  return log;
}

vq::Result<std::size_t> write_log(LogFile& log, std::string_view bytes) {
  if (log.length_ > kLogFileLimit) {
    if (log.fd_ >= 0) ::close(log.fd_);
    log.fd_ = -1;
    // A failed rename leaves the file where it is; the next block tries again.
    static_cast<void>(std::rename(log.path_.c_str(), rotated_log_path(log.path_).c_str()));
    log = open_log_file(log.path_);
  }
  if (log.fd_ < 0) return bytes.size();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(log.fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (done > 0) break;
      return vq::msg::io_error(boost::system::error_code(err, boost::system::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  log.length_ += done;
  return done;
}

}  // namespace tolva
