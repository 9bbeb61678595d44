// Channels to the daemon over the library's streams, and the one-shot exchanges on the pool.
#include "app/core/ipc.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QMetaObject>

#include "app/core/json_qt.hpp"
#include "app/core/native.hpp"
#include "app/core/pool.hpp"

namespace tolva::ui {

namespace {

// A woken reader goes on from the event loop, not inside the call that woke it.
void resumeLater(std::coroutine_handle<> h) {
  if (!h) return;
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(
        app, [h] { h.resume(); }, Qt::QueuedConnection);
  } else {
    h.resume();
  }
}

Json failure(const QString& why) { return Json{{"ok", false}, {"why", js(why)}}; }

QString whatOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

std::string bytesOf(const QByteArray& b) { return std::string(b.constData(), b.size()); }

}  // namespace

Refused::Refused(QString w, std::optional<QString> a)
    : std::runtime_error(w.toStdString()), why(std::move(w)), auth(std::move(a)) {}

// ---- ByteQueue

ByteQueue::~ByteQueue() = default;

void ByteQueue::add(QByteArray chunk) {
  if (chunk.isEmpty()) return;
  count_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  wake();
}

void ByteQueue::end() {
  ended_ = true;
  wake();
}

void ByteQueue::wake() { resumeLater(std::exchange(waiter_, {})); }

QCoro::Task<bool> ByteQueue::need(qint64 n) {
  while (count_ < n) {
    if (ended_) co_return false;
    co_await Wait{*this};
  }
  co_return true;
}

QCoro::Task<std::optional<QByteArray>> ByteQueue::take(qint64 n) {
  if (n <= 0) co_return QByteArray();
  if (!co_await need(n)) co_return std::nullopt;
  QByteArray out;
  out.reserve(static_cast<qsizetype>(n));
  qint64 left = n;
  while (left > 0) {
    const QByteArray& front = chunks_.front();
    const qint64 avail = front.size() - frontUsed_;
    const qint64 part = std::min(avail, left);
    out.append(front.constData() + frontUsed_, static_cast<qsizetype>(part));
    left -= part;
    if (part == avail) {
      chunks_.pop_front();
      frontUsed_ = 0;
    } else {
      frontUsed_ += static_cast<qsizetype>(part);
    }
  }
  count_ -= n;
  co_return out;
}

QCoro::Task<std::optional<QByteArray>> ByteQueue::some(qint64 max) {
  if (!co_await need(1)) co_return std::nullopt;
  max = std::max<qint64>(max, 1);
  QByteArray& front = chunks_.front();
  const qint64 avail = front.size() - frontUsed_;
  QByteArray out;
  if (avail > max) {
    out = front.mid(frontUsed_, static_cast<qsizetype>(max));
    frontUsed_ += static_cast<qsizetype>(max);
  } else {
    // A whole chunk goes out shared, not copied.
    out = frontUsed_ == 0 ? std::move(front) : front.mid(frontUsed_);
    chunks_.pop_front();
    frontUsed_ = 0;
  }
  count_ -= out.size();
  co_return out;
}

// ---- IpcConn

void IpcConn::LaterDelete::operator()(Port* port) const {
  port->close();
  port->deleteLater();
}

IpcConn::IpcConn(Made, qint64 handle) : handle_(handle) {}

IpcConn::~IpcConn() { close(); }

QCoro::Task<std::shared_ptr<IpcConn>> IpcConn::open(QString configDir) {
  struct Opened {
    qint64 handle = -1;
    QString text;
  };
  // Named before the wait: GCC 12 destroys a lambda written inside a co_await twice.
  QFuture<Opened> opening = runBlocking([configDir]() -> Opened {
    try {
      auto [handle, text] = Native::I().open(configDir);
      return {handle, text};
    } catch (const NativeError& e) {
      return {-1, QString::fromUtf8(e.what())};
    }
  });
  const Opened opened = co_await opening;
  if (opened.handle < 0) throw Refused(opened.text, std::nullopt);
  auto conn = std::make_shared<IpcConn>(Made{}, opened.handle);
  conn->startReading();
  co_return conn;
}

void IpcConn::startReading() {
  readPort_.reset(new Port(QStringLiteral("tolva-ipc"), [this](const PostedMessage& m) {
    if (m.kind == PostedMessage::Kind::bytes) {
      queue_.add(m.bytes);
    } else {
      // The library's end of the stream, or a message no reader understands.
      queue_.end();
      readPort_->close();
    }
  }));
  if (!Native::I().readToPort(handle_, *readPort_)) {
    queue_.end();
    readPort_->close();
  }
}

QCoro::Task<std::shared_ptr<IpcConn>> IpcConn::service(QString configDir, QString peer, Json req) {
  std::optional<IpcReq> request;
  try {
    request = openRequest(peer, req);
  } catch (const WireError& e) {
    throw Refused(whatOf(e), std::nullopt);
  }
  auto& opening = std::get<ipc::Open>(*request);
  co_return co_await service(std::move(configDir), std::move(peer), std::move(opening.req));
}

QCoro::Task<std::shared_ptr<IpcConn>> IpcConn::service(QString configDir, QString peer,
                                                       vq::msg::Req req) {
  std::shared_ptr<IpcConn> conn = co_await open(configDir);
  conn->send(ipc::Open{peer.toStdString(), std::move(req)});
  std::optional<Json> reply;
  try {
    reply = co_await conn->msg();
  } catch (const WireError& e) {
    conn->close();
    throw Refused(whatOf(e), std::nullopt);
  }
  if (reply && isTrue(*reply, "ok")) {
    const Json& why = member(*reply, "why");
    if (why.is_string()) conn->why_ = asText(why);
    co_return conn;
  }
  conn->close();
  QString why = reply ? textAt(*reply, "why") : QString();
  if (why.isEmpty()) why = QStringLiteral("后台没回就关了");
  std::optional<QString> auth;
  if (reply && member(*reply, "auth").is_string()) auth = textAt(*reply, "auth");
  throw Refused(why, auth);
}

QCoro::Task<std::optional<QByteArray>> IpcConn::take(qint64 n) {
  auto keep = shared_from_this();
  co_return co_await queue_.take(n);
}

QCoro::Task<std::optional<QByteArray>> IpcConn::some(qint64 max) {
  auto keep = shared_from_this();
  co_return co_await queue_.some(max);
}

QCoro::Task<std::optional<Json>> IpcConn::any(qint64 max) {
  auto keep = shared_from_this();
  std::optional<QByteArray> head = co_await queue_.take(kLengthBytes);
  if (!head) co_return std::nullopt;
  const std::uint32_t length = readBe32(reinterpret_cast<const unsigned char*>(head->constData()));
  if (length > static_cast<std::uint64_t>(max)) throw TooBigError(msgTooBigText(length));
  std::optional<QByteArray> body = co_await queue_.take(length);
  if (!body) co_return std::nullopt;
  co_return readJson(bytesOf(*body));
}

QCoro::Task<std::optional<Json>> IpcConn::msg() {
  auto keep = shared_from_this();
  std::optional<Json> value = co_await any(static_cast<qint64>(kMaxMsgBody));
  if (value && !value->is_object()) throw WireError("消息不是 JSON 对象");
  co_return value;
}

QCoro::Task<std::optional<std::pair<int, QByteArray>>> IpcConn::readFrame() {
  auto keep = shared_from_this();
  std::optional<QByteArray> head = co_await queue_.take(kFrameHeaderBytes);
  if (!head) co_return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(head->constData());
  const std::uint32_t length = readBe32(h + 1);
  if (length > kMaxFramePayload) throw WireError(std::string(kFrameTooBigText));
  std::optional<QByteArray> payload = co_await queue_.take(length);
  if (!payload) co_return std::nullopt;
  co_return std::make_pair(static_cast<int>(h[0]), std::move(*payload));
}

bool IpcConn::write(const QByteArray& bytes) {
  if (closed_) return false;
  return Native::I().write(handle_, bytes);
}

bool IpcConn::send(const Json& map) { return write(Native::encodeMsg(map)); }

bool IpcConn::send(const IpcReq& request) { return write(Native::encodeMsg(request)); }

bool IpcConn::send(const vq::msg::AssistantCommand& command) {
  const std::string frame = messageFrame(command);
  return write(QByteArray(frame.data(), static_cast<qsizetype>(frame.size())));
}

bool IpcConn::frame(int kind, const QByteArray& payload) {
  const std::string f = encodeTypedFrame(static_cast<std::uint8_t>(kind), bytesOf(payload));
  return write(QByteArray(f.data(), static_cast<qsizetype>(f.size())));
}

QCoro::Task<bool> IpcConn::writeAsync(QByteArray bytes) {
  auto keep = shared_from_this();
  if (closed_) co_return false;
  if (!writePort_) {
    writePort_.reset(new Port(QStringLiteral("tolva-ipc-w"), [this](const PostedMessage& m) {
      writeOutcomes_.push_back(m);
      resumeLater(std::exchange(writeWaiter_, {}));
    }));
  }
  if (!Native::I().writeToPort(handle_, bytes, *writePort_)) co_return false;
  struct Wait {
    IpcConn& conn;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { conn.writeWaiter_ = h; }
    void await_resume() const noexcept {}
  };
  while (writeOutcomes_.empty() && !writeEnded_) co_await Wait{*this};
  if (writeOutcomes_.empty()) co_return false;
  const PostedMessage m = writeOutcomes_.front();
  writeOutcomes_.pop_front();
  co_return m.kind == PostedMessage::Kind::int64&& m.number >= 0;
}

QCoro::Task<bool> IpcConn::sendAsync(Json map) {
  auto keep = shared_from_this();
  co_return co_await writeAsync(Native::encodeMsg(map));
}

void IpcConn::close() {
  if (closed_) return;
  closed_ = true;
  try {
    Native::I().close(handle_);
  } catch (const NativeError&) {
    // The channel was opened through the binding, so it exists; nothing else can fail here.
  }
  readPort_.reset();
  queue_.end();
  writeEnded_ = true;
  resumeLater(std::exchange(writeWaiter_, {}));
  writePort_.reset();
}

// ---- one-shot exchanges on the pool

namespace {

// The one-shot exchanges that wait for their daemon, and when each daemon last said anything.
// Its thread ends a wait that passed the deadline by closing the wait's channel, which makes the
// blocking read on the pool thread return at once. Made on first use and never destroyed, like
// the pool whose threads it keeps free.
class ReplyWatch {
 public:
  using Clock = std::chrono::steady_clock;

  static ReplyWatch& I() {
    static ReplyWatch* watch = new ReplyWatch;
    return *watch;
  }

  // A place for one exchange with the daemon of dir; none while that daemon does not answer and
  // another exchange is already trying it.
  std::optional<std::uint64_t> enter(const QString& dir) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      std::thread([this] {
        pthread_setname_np(pthread_self(), "tolva-deadline");
        run();
      }).detach();
    }
    Daemon& d = daemons_[dir];
    bool trying = false;
    if (d.silent) {
      if (d.trying) return std::nullopt;
      d.trying = trying = true;
    }
    const std::uint64_t id = next_++;
    waits_[id] = Wait{dir, -1, Clock::now(), false, trying};
    return id;
  }

  // The exchange waits on this channel from now on.
  void waiting(std::uint64_t id, qint64 handle) {
    std::lock_guard lock(mutex_);
    Wait& w = waits_.at(id);
    w.handle = handle;
    w.since = Clock::now();
    wake_.notify_one();
  }

  // The daemon said something on this exchange's channel.
  void heard(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    Wait& w = waits_.at(id);
    w.since = Clock::now();
    Daemon& d = daemons_[w.dir];
    d.lastHeard = w.since;
    d.silent = false;
  }

  // The exchange is over: whether the deadline ended it.
  bool leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = waits_.find(id);
    const bool ended = it->second.ended;
    if (it->second.trying) daemons_[it->second.dir].trying = false;
    waits_.erase(it);
    return ended;
  }

  void setDeadline(std::chrono::milliseconds deadline) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    wake_.notify_one();
  }

 private:
  struct Daemon {
    std::optional<Clock::time_point> lastHeard;
    bool silent = false;  // a wait passed the deadline, and nothing was heard since
    bool trying = false;  // while silent: the one exchange that goes to it
  };
  struct Wait {
    QString dir;
    qint64 handle = -1;  // until the exchange waits
    Clock::time_point since;
    bool ended = false;
    bool trying = false;
  };

  ReplyWatch() = default;

  // A wait ends once neither its own channel nor any other of its daemon's said anything for the
  // deadline: a slow answer of a daemon that answers others goes on.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::vector<qint64> ending;
      std::optional<Clock::time_point> next;
      for (auto& [id, w] : waits_) {
        if (w.handle < 0 || w.ended) continue;
        Daemon& d = daemons_[w.dir];
        const Clock::time_point from = d.lastHeard ? std::max(w.since, *d.lastHeard) : w.since;
        const Clock::time_point due = from + deadline_;
        if (due <= now) {
          w.ended = true;
          d.silent = true;
          ending.push_back(w.handle);
        } else if (!next || due < *next) {
          next = due;
        }
      }
      if (!ending.empty()) {
        lock.unlock();
        for (qint64 handle : ending) {
          try {
            Native::I().close(handle);
          } catch (const NativeError&) {
            // The exchange opened its channel through the binding, so the binding exists.
          }
        }
        lock.lock();
        continue;
      }
      if (next) {
        wake_.wait_until(lock, *next);
      } else {
        wake_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Wait> waits_;
  std::map<QString, Daemon> daemons_;
  std::uint64_t next_ = 1;
  std::chrono::milliseconds deadline_ = kReplyDeadline;
  bool started_ = false;
};

Json noAnswer() {
  return Json{{"ok", false}, {"why", kNoAnswerText}, {"no_daemon", true}, {"no_answer", true}};
}

// A channel read with the library's blocking read, on a pool thread, under the reply watch.
class BlockingConn {
 public:
  BlockingConn(Native& native, qint64 handle, std::uint64_t watchId)
      : native_(native), handle_(handle), watchId_(watchId) {}
  BlockingConn(const BlockingConn&) = delete;
  BlockingConn& operator=(const BlockingConn&) = delete;
  ~BlockingConn() { native_.close(handle_); }

  // The deadline runs from here: a write that the daemon never takes ends with it too.
  bool send(const IpcReq& request) {
    ReplyWatch::I().waiting(watchId_, handle_);
    return native_.write(handle_, Native::encodeMsg(request));
  }

  std::optional<std::string> take(std::size_t n) {
    while (buf_.size() < n) {
      if (ended_) return std::nullopt;
      std::vector<char> chunk(std::max<std::size_t>(n - buf_.size(), 64 * 1024));
      const qint64 got = native_.read(handle_, chunk.data(), static_cast<qint64>(chunk.size()));
      if (got <= 0) {
        ended_ = true;
      } else {
        ReplyWatch::I().heard(watchId_);
        buf_.append(chunk.data(), static_cast<std::size_t>(got));
      }
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  std::optional<Json> any(std::uint64_t max) {
    std::optional<std::string> head = take(kLengthBytes);
    if (!head) return std::nullopt;
    const std::uint32_t length = readBe32(reinterpret_cast<const unsigned char*>(head->data()));
    if (length > max) throw TooBigError(msgTooBigText(length));
    std::optional<std::string> body = take(length);
    if (!body) return std::nullopt;
    return readJson(*body);
  }

  std::optional<Json> msg() {
    std::optional<Json> value = any(kMaxMsgBody);
    if (value && !value->is_object()) throw WireError("消息不是 JSON 对象");
    return value;
  }

 private:
  Native& native_;
  qint64 handle_;
  std::uint64_t watchId_;
  std::string buf_;
  bool ended_ = false;
};

// Runs one exchange under the reply watch: answered at once while the daemon of configDir does
// not answer and another exchange tries it; an exchange the deadline ended before it was
// complete is answered as no daemon. exchange sets its flag once it has its whole answer.
template <class Exchange>
Json watched(const QString& configDir, Exchange exchange) {
  ReplyWatch& watch = ReplyWatch::I();
  const std::optional<std::uint64_t> id = watch.enter(configDir);
  if (!id) return noAnswer();
  bool complete = false;
  Json answer = exchange(*id, complete);
  const bool ended = watch.leave(*id);
  return ended && !complete ? noAnswer() : answer;
}

Json requestNow(const QString& configDir, const IpcReq& request) {
  return watched(configDir, [&](std::uint64_t watchId, bool& complete) -> Json {
    try {
      Native& native = Native::I();
      auto [handle, text] = native.open(configDir);
      if (handle < 0) return Json{{"ok", false}, {"why", js(text)}, {"no_daemon", true}};
      BlockingConn conn(native, handle, watchId);
      if (!conn.send(request)) return failure(QStringLiteral("写不进本机通道"));
      std::optional<Json> reply = conn.any(kMaxMsgBody);
      if (!reply) return failure(QStringLiteral("后台没回就关了"));
      complete = true;
      if (reply->is_array()) return Json{{"ok", true}, {"list", std::move(*reply)}};
      if (reply->is_object()) return std::move(*reply);
      return failure(QStringLiteral("后台回的不是 JSON 对象：") + asText(*reply));
    } catch (const TooBigError& e) {
      return failure(QStringLiteral("Bad state: ") + whatOf(e));
    } catch (const std::exception& e) {
      return failure(whatOf(e));
    }
  });
}

Json listNow(const QString& configDir, const QString& peer, const QString& path) {
  return watched(configDir, [&](std::uint64_t watchId, bool& complete) -> Json {
    try {
      Native& native = Native::I();
      auto [handle, text] = native.open(configDir);
      if (handle < 0) return failure(text);
      BlockingConn conn(native, handle, watchId);
      conn.send(ipc::Open{peer.toStdString(), vq::msg::req::List{path.toStdString()}});
      std::optional<Json> reply = conn.msg();
      if (!reply) return failure(QStringLiteral("后台没回就关了"));
      if (!isTrue(*reply, "ok")) {
        complete = true;
        return std::move(*reply);
      }
      Json entries = Json::array();
      std::size_t held = 0;
      for (;;) {
        std::optional<Json> m = conn.msg();
        if (!m) return failure(QStringLiteral("没收到结束就断了"));
        const QString t = textAt(*m, "t");
        if (t == "entries") {
          Json& list = (*m)["entries"];
          if (!list.is_array()) continue;
          for (Json& e : list) {
            if (!e.is_object()) continue;
            const Json& name = member(e, "name");
            held += (name.is_string() ? name.get_ref<const std::string&>().size() : 0) +
                    kListEntryShare;
            if (entries.size() == kListMaxEntries || held > kListMaxBytes) {
              // The rest is not read: the channel closes with the connection.
              complete = true;
              return Json{{"ok", true},
                          {"path", path.toStdString()},
                          {"parent", nullptr},
                          {"entries", std::move(entries)},
                          {"more", true}};
            }
            entries.push_back(std::move(e));
          }
        } else if (t == "end") {
          complete = true;
          return Json{{"ok", true},
                      {"path", member(*m, "path")},
                      {"parent", member(*m, "parent")},
                      {"entries", std::move(entries)}};
        } else if (t == "error") {
          complete = true;
          return failure(textAt(*m, "why"));
        }
      }
    } catch (const std::exception& e) {
      return failure(whatOf(e));
    }
  });
}

}  // namespace

IpcReq openRequest(const QString& peer, const Json& req) {
  vq::Result<vq::msg::Req> parsed = vq::rec::from_json<vq::msg::Req>(req.dump());
  if (!parsed) throw WireError(parsed.error().text());
  return ipc::Open{peer.toStdString(), std::move(*parsed)};
}

Json jsonOf(const IpcReq& request) {
  const std::string frame = messageFrame(request);
  return readJson(std::string_view(frame).substr(kLengthBytes));
}

QFuture<Json> ipcRequest(const QString& configDir, const IpcReq& request) {
  return runBlocking([configDir, request] { return requestNow(configDir, request); });
}

QFuture<Json> listDir(const QString& configDir, const QString& peer, const QString& path) {
  return runBlocking([configDir, peer, path] { return listNow(configDir, peer, path); });
}

QFuture<Json> checkService(const QString& configDir, const QString& peer, const Json& req) {
  try {
    return ipcRequest(configDir, openRequest(peer, req));
  } catch (const WireError& e) {
    return QtFuture::makeReadyFuture(failure(whatOf(e)));
  }
}

void setReplyDeadline(std::chrono::milliseconds deadline) { ReplyWatch::I().setDeadline(deadline); }

}  // namespace tolva::ui
