// The copy job and its two workers: the peer's file records and raw bytes over a blocking
// control channel, with the record readers and the part-file names the command line uses.
#include "app/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <QMetaObject>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "app/core/json_qt.hpp"
#include "app/core/native.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"

namespace tolva::ui {

namespace fs = std::filesystem;
namespace fm = vq::msg::file_msg;

namespace {

constexpr std::size_t kChunk = 262144;

// A failure whose text is shown as it is.
class Failed : public std::runtime_error {
 public:
  explicit Failed(const QString& text) : std::runtime_error(text.toStdString()) {}
};

std::string u8(const QString& s) { return s.toStdString(); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// The control channel as the record readers and writers want a stream.
class Chan {
 public:
  Chan(Native& native, qint64 handle) : native_(native), handle_(handle) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() { native_.close(handle_); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    const boost::asio::mutable_buffer b(*boost::asio::buffer_sequence_begin(buffers));
    ec = {};
    if (b.size() == 0) return 0;
    const qint64 got = read(static_cast<char*>(b.data()), b.size());
    if (got < 0) ec = boost::asio::error::connection_aborted;
    if (got == 0) ec = boost::asio::error::eof;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    const boost::asio::const_buffer b(*boost::asio::buffer_sequence_begin(buffers));
    ec = {};
    if (!write(static_cast<const char*>(b.data()), b.size())) {
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    return b.size();
  }

  qint64 read(char* buf, std::size_t cap) {
    return native_.read(handle_, buf, static_cast<qint64>(cap));
  }
  bool write(const char* data, std::size_t n) {
    return native_.write(handle_, QByteArray::fromRawData(data, static_cast<qsizetype>(n)));
  }
  bool send(const Json& map) { return native_.write(handle_, Native::encodeMsg(map)); }
  template <class T>
  bool record(const T& r) {
    return static_cast<bool>(vq::msg::write_msg_sync(*this, vq::msg::FileMsg(r)));
  }

 private:
  Native& native_;
  qint64 handle_;
};

// The next file record; none at the end of the stream.
std::optional<vq::msg::FileMsg> nextRecord(Chan& chan) {
  auto got = vq::msg::read_msg_max_sync<vq::msg::FileMsg>(chan, kMaxMsgBody);
  if (!got) throw Failed(q(got.error().message()));
  return std::move(*got);
}

// Opens the channel and the peer's service; the reply's refusal is posted and gives none.
std::unique_ptr<Chan> openService(const TransferPost& post, const TransferArgs& a,
                                  const char* svc) {
  Native& native = Native::I();
  auto [handle, text] = native.open(a.dir);
  if (handle < 0) {
    post(Json{{"error", js(text)}});
    return nullptr;
  }
  post(Json{{"h", handle}});
  auto chan = std::make_unique<Chan>(native, handle);
  if (!chan->send(Json{{"op", "open"},
                       {"peer", js(a.peer)},
                       {"req", Json{{"svc", svc}, {"path", js(a.remote)}}}})) {
    throw Failed(QStringLiteral("写不进本机通道"));
  }
  auto body = vq::msg::read_msg_body_sync(*chan, kMaxMsgBody);
  if (!body) throw Failed(q(body.error().message()));
  if (!*body) {
    post(Json{{"error", "后台没回就关了"}, {"auth", nullptr}});
    return nullptr;
  }
  const Json reply = parseJson(**body);
  if (!isTrue(reply, "ok")) {
    post(Json{{"error", js(textAt(reply, "why", QStringLiteral("后台没回就关了")))},
              {"auth", member(reply, "auth")}});
    return nullptr;
  }
  return chan;
}

// Backslashes of a peer's or caller's path text are separators here.
std::string slashed(const std::string& s) {
  std::string out = s;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// `rel` through both gates: the copy's own rule and the one gate of every receiver.
void checkRel(const std::string& rel) {
  const QString text = q(rel);
  if (!_safeRel(text) || !vq::msg::safe_relative_path(slashed(rel))) {
    throw Failed(QStringLiteral("不安全的路径：") + text);
  }
}

void checkName(const std::string& name) {
  const QString text = q(name);
  if (!_safeRel(text) || (!name.empty() && !vq::msg::safe_relative_path(
                                               slashed(name), vq::msg::PeerPath::root_name))) {
    throw Failed(QStringLiteral("不安全的名字：") + text);
  }
}

[[noreturn]] void failErrno(const fs::path& path) {
  const int err = errno;
  throw Failed(q(path.native()) + QStringLiteral("：") +
               QString::fromLocal8Bit(std::strerror(err)));
}

bool isDir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Failed(q(dir.native()) + QStringLiteral("：") + q(ec.message()));
}

void writeAll(int fd, const char* data, std::size_t n, const fs::path& path) {
  while (n > 0) {
    const ssize_t k = ::write(fd, data, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      failErrno(path);
    }
    data += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Receives one file of `size` bytes into its temporary file and renames it over target.
void _recvFile(Chan& chan, const fs::path& target, std::uint64_t size, std::int64_t mtime,
               bool resume, _Progress& progress, std::vector<char>& buf) {
  makeDirs(target.parent_path());
  const fs::path tmp = vq::msg::temp_path(target, size, mtime, resume);
  std::uint64_t offset = 0;
  if (resume) {
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= size) {
      offset = static_cast<std::uint64_t>(st.st_size);
    }
    if (!chan.record(fm::Offset{offset})) throw Failed(QStringLiteral("写不进本机通道"));
    progress.bytes += static_cast<std::int64_t>(offset);
  }
  const int fd = ::open(tmp.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : O_APPEND), 0666);
  if (fd < 0) failErrno(tmp);
  try {
    std::uint64_t got = offset;
    while (got < size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - got, kChunk));
      const qint64 n = chan.read(buf.data(), want);
      if (n <= 0) {
        QString text = q(target.filename().native()) + QStringLiteral(" 只收到 ") +
                       QString::number(got) + QStringLiteral(" / ") + QString::number(size) +
                       QStringLiteral(" 字节就断了");
        if (resume) text += QStringLiteral("，再下载一次从这里接着收");
        throw Failed(text);
      }
      writeAll(fd, buf.data(), static_cast<std::size_t>(n), tmp);
      got += static_cast<std::uint64_t>(n);
      progress.bytes += n;
      progress.tick();
    }
  } catch (...) {
    ::close(fd);
    if (!resume) ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) failErrno(tmp);
  if (mtime > 0) {
    timespec times[2]{};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime);
    if (::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0) failErrno(tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) failErrno(target);
}

// The path of a record under the copy's root.
fs::path under(const fs::path& root, const std::string& rel) {
  return rel.empty() ? root : root / fs::path(slashed(rel));
}

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One entry of an upload's walk, its status taken once.
struct Item {
  enum Kind { dir, file, link } kind = file;
  std::string rel;
  fs::path path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string target;
};

std::int64_t mtimeOf(const struct stat& st) {
  const std::int64_t ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::string readLink(const fs::path& p) {
  std::error_code ec;
  fs::path t = fs::read_symlink(p, ec);
  if (ec) throw Failed(q(p.native()) + QStringLiteral("：") + q(ec.message()));
  return t.native();
}

// Every entry below top, each folder's item before its contents; links are not followed.
std::vector<Item> walk(const fs::path& top) {
  std::vector<Item> items;
  std::vector<std::pair<fs::path, std::string>> stack{{top, ""}};
  while (!stack.empty()) {
    auto [folder, rel] = stack.back();
    stack.pop_back();
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) failErrno(folder);
    std::vector<fs::path> entries;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back(folder / n);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const fs::path& p : entries) {
      const std::string last = p.filename().native();
      Item it;
      it.rel = rel.empty() ? last : rel + "/" + last;
      it.path = p;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) failErrno(p);
      it.size = static_cast<std::uint64_t>(st.st_size);
      it.mtime = mtimeOf(st);
      if (S_ISLNK(st.st_mode)) {
        it.kind = Item::link;
        it.target = readLink(p);
      } else if (S_ISDIR(st.st_mode)) {
        it.kind = Item::dir;
        stack.emplace_back(p, it.rel);
      } else if (S_ISREG(st.st_mode)) {
        it.kind = Item::file;
      } else {
        continue;
      }
      items.push_back(std::move(it));
    }
  }
  return items;
}

// Sends one file with the size and time of its walk.
void sendFile(Chan& chan, const fs::path& path, const std::string& rel, std::uint64_t size,
              std::int64_t mtime, const std::optional<std::string>& name, _Progress& progress,
              std::vector<char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failErrno(path);
  try {
    if (!chan.record(fm::File{rel, size, 0, mtime, name, false})) {
      throw Failed(QStringLiteral("写不进本机通道"));
    }
    std::uint64_t left = size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      ssize_t n = ::read(fd, buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failErrno(path);
      if (n == 0) throw Failed(q(path.native()) + QStringLiteral(" 读的时候变短了"));
      if (!chan.write(buf.data(), static_cast<std::size_t>(n))) {
        throw Failed(QStringLiteral("传输断了"));
      }
      left -= static_cast<std::uint64_t>(n);
      progress.bytes += n;
      progress.tick();
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  ++progress.files;
}

// The last non-empty segment of a path split at the given separators; the whole text when none.
QString lastSegment(const QString& path, const QString& seps) {
  QString cur;
  QString last;
  for (const QChar c : path) {
    if (seps.contains(c)) {
      if (!cur.isEmpty()) last = cur;
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.isEmpty()) last = cur;
  return last;
}

}  // namespace

bool _safeRel(const QString& s) {
  if (s.isEmpty()) return true;
  if (s.startsWith('/') || s.startsWith('\\') || s.contains(':')) return false;
  QString cur;
  auto ok = [](const QString& seg) { return !seg.isEmpty() && seg != "." && seg != ".."; };
  for (const QChar c : s) {
    if (c == '/' || c == '\\') {
      if (!ok(cur)) return false;
      cur.clear();
    } else {
      cur += c;
    }
  }
  return ok(cur);
}

void _Progress::tick(bool force) {
  const std::int64_t now = nowMs();
  if (!force && now - last <= 150) return;
  last = now;
  post(Json{{"bytes", bytes}, {"files", files}});
}

void _downloadMain(const TransferPost& post, const TransferArgs& a) {
  std::unique_ptr<Chan> chan = openService(post, a, "get");
  if (!chan) return;
  _Progress progress(post);
  std::vector<char> buf(kChunk);
  const fs::path local(u8(a.local));
  std::optional<fs::path> root;
  for (;;) {
    std::optional<vq::msg::FileMsg> m = nextRecord(*chan);
    if (!m) throw Failed(QStringLiteral("没收到结束就断了"));
    if (std::holds_alternative<fm::End>(*m)) break;
    if (const auto* e = std::get_if<fm::Error>(&*m)) throw Failed(q(e->why));
    std::string rel;
    std::optional<std::string> name;
    std::visit(
        [&](const auto& r) {
          if constexpr (requires { r.rel; }) rel = r.rel;
          if constexpr (requires { r.name; }) name = r.name;
        },
        *m);
    checkRel(rel);
    if (!root) {
      const std::string n = name.value_or("root");
      checkName(n);
      root = (isDir(local) && !n.empty()) ? local / slashed(n) : local;
      if (const auto* f = std::get_if<fm::File>(&*m)) {
        post(Json{{"total", f->size}});
      }
    }
    const fs::path target = under(*root, rel);
    if (std::holds_alternative<fm::Dir>(*m)) {
      makeDirs(target);
    } else if (const auto* f = std::get_if<fm::File>(&*m)) {
      _recvFile(*chan, target, f->size, f->mtime, f->resume, progress, buf);
      ++progress.files;
      progress.tick();
    }
  }
  progress.tick(true);
  post(Json{{"done", true}, {"where", root ? root->native() : local.native()}});
}

void _uploadMain(const TransferPost& post, const TransferArgs& a) {
  const fs::path local(u8(a.local));
  struct stat st {};
  if (::lstat(local.c_str(), &st) != 0) {
    post(Json{{"error", js(a.local + QStringLiteral(" 不存在"))}});
    return;
  }
  std::vector<Item> items;
  if (S_ISDIR(st.st_mode)) items = walk(local);
  std::uint64_t total = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  for (const Item& it : items) {
    if (it.kind == Item::file) total += it.size;
  }
  post(Json{{"total", total}});
  std::unique_ptr<Chan> chan = openService(post, a, "put");
  if (!chan) return;
  _Progress progress(post);
  std::vector<char> buf(kChunk);
  QString top = lastSegment(a.local, QStringLiteral("/"));
  if (top.isEmpty()) top = QStringLiteral("root");
  const std::string name = u8(top);
  auto need = [](bool ok) {
    if (!ok) throw Failed(QStringLiteral("写不进本机通道"));
  };
  if (S_ISREG(st.st_mode)) {
    sendFile(*chan, local, "", static_cast<std::uint64_t>(st.st_size), mtimeOf(st), name, progress,
             buf);
  } else if (S_ISDIR(st.st_mode)) {
    need(chan->record(fm::Dir{"", 0, name}));
    for (const Item& it : items) {
      if (it.kind == Item::dir) {
        need(chan->record(fm::Dir{it.rel, 0, std::nullopt}));
      } else if (it.kind == Item::link) {
        need(chan->record(fm::Link{it.rel, it.target, std::nullopt}));
      } else {
        sendFile(*chan, it.path, it.rel, it.size, it.mtime, std::nullopt, progress, buf);
      }
    }
  } else {
    need(chan->record(fm::Link{"", readLink(local), name}));
  }
  need(chan->record(fm::End{static_cast<std::uint64_t>(progress.files),
                            static_cast<std::uint64_t>(progress.bytes)}));
  progress.tick(true);
  std::optional<vq::msg::FileMsg> last = nextRecord(*chan);
  if (!last) throw Failed(QStringLiteral("对方没回结果就断了"));
  if (const auto* e = std::get_if<fm::Error>(&*last)) {
    throw Failed(QStringLiteral("对方没收完：") + q(e->why));
  }
  post(Json{{"done", true}, {"where", js(a.remote)}});
}

// ---- the job

// The worker's way to its job: cleared when the job goes, so that later posts are dropped.
struct Transfer::Port {
  std::mutex mutex;
  Transfer* job = nullptr;

  void post(Json msg) {
    std::lock_guard lock(mutex);
    if (job == nullptr) return;
    QMetaObject::invokeMethod(
        job, [j = job, m = std::move(msg)] { j->_on(m); }, Qt::QueuedConnection);
  }
};

Transfer::Transfer(QString name, bool upload, QObject* parent)
    : QObject(parent), name_(std::move(name)), upload_(upload), port_(std::make_shared<Port>()) {
  port_->job = this;
}

Transfer::~Transfer() {
  {
    std::lock_guard lock(port_->mutex);
    port_->job = nullptr;
  }
  if (!complete_ && handle_) {
    try {
      Native::I().close(*handle_);
    } catch (const std::exception&) {
      // No binding, so no channel to close.
    }
  }
}

QString Transfer::nameOf(const QString& path) {
  const QString last = lastSegment(path, QStringLiteral("/\\"));
  return last.isEmpty() ? path : last;
}

Transfer* Transfer::download(const QString& dir, const QString& peer, const QString& remote,
                             const QString& local, QObject* parent) {
  return run(new Transfer(nameOf(remote), false, parent), &_downloadMain,
             TransferArgs{dir, peer, remote, local});
}

Transfer* Transfer::uploadPath(const QString& dir, const QString& peer, const QString& local,
                               const QString& remote, QObject* parent) {
  QString name = lastSegment(local, QStringLiteral("/"));
  if (name.isEmpty()) name = local;
  return run(new Transfer(name, true, parent), &_uploadMain,
             TransferArgs{dir, peer, remote, local});
}

Transfer* Transfer::idle(const QString& name, bool upload, QObject* parent) {
  return new Transfer(name, upload, parent);
}

Transfer* Transfer::run(Transfer* job, void (*body)(const TransferPost&, const TransferArgs&),
                        TransferArgs args) {
  std::thread([port = job->port_, body, args = std::move(args)] {
    _runBody(
        body, [&port](Json m) { port->post(std::move(m)); }, args);
  }).detach();
  return job;
}

void Transfer::_runBody(void (*body)(const TransferPost&, const TransferArgs&),
                        const TransferPost& post, const TransferArgs& args) {
  try {
    body(post, args);
  } catch (const std::exception& e) {
    post(Json{{"error", e.what()}});
  } catch (...) {
    post(Json{{"error", "unknown failure"}});
  }
}

void Transfer::cancel() {
  cancelled_ = true;
  if (handle_ && !complete_) {
    try {
      Native::I().close(*handle_);
    } catch (const std::exception&) {
      // No binding, so no channel to close.
    }
  }
  emit changed();
}

void Transfer::_on(const Json& msg) {
  if (!msg.is_object() || complete_) return;
  if (const Json& h = member(msg, "h"); h.is_number_integer()) handle_ = h.get<qint64>();
  if (const Json& b = member(msg, "bytes"); b.is_number_integer()) bytes_ = b.get<qint64>();
  if (const Json& t = member(msg, "total"); t.is_number_integer()) total_ = t.get<qint64>();
  if (const Json& w = member(msg, "where"); w.is_string()) where_ = asText(w);
  if (const Json& e = member(msg, "error"); e.is_string()) {
    if (!error_) error_ = cancelled_ ? QStringLiteral("取消了") : asText(e);
    done_ = true;
  }
  if (isTrue(msg, "done")) done_ = true;
  if (done_ && !finished_) finished_ = QDateTime::currentDateTime();
  const bool ending = done_ && !complete_;
  if (ending) complete_ = true;
  emit changed();
  if (ending) emit ended();
}

}  // namespace tolva::ui
